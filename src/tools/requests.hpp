/*
 * Request records for the glob-scan, read-file and ripgrep tools, each filled by its parser from a
 * JSON body; a default set here is what a body without that optional field yields.
 */
#pragma once
// The three tool request records and their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"

namespace zoravik::tools {

struct GlobScanRequest {
  std::string root;
  std::string pattern;
  std::uint64_t limit = 200;
};

struct ReadFileRequest {
  std::string root;
  std::string path;
  bool binary = false;
};

struct RipgrepRequest {
  std::string root;
  std::string query;
  // Set only when the body gives a string.
  std::optional<std::string> glob;
  std::uint64_t limit = 100;
};

Expected<GlobScanRequest, json::ReadError> parse_glob_scan_request(std::string_view body);
Expected<ReadFileRequest, json::ReadError> parse_read_file_request(std::string_view body);
Expected<RipgrepRequest, json::ReadError> parse_ripgrep_request(std::string_view body);

}  // namespace zoravik::tools
