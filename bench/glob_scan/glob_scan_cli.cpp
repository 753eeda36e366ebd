// Runs one glob_scan request and prints the listed paths, one a line: the benchmark's subject.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/glob_scan.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: glob_scan_cli ROOT PATTERN [LIMIT]\n";
    return 2;
  }
  zoravik::tools::GlobScanRequest request{argv[1], argv[2], 1000};
  if (argc > 3) request.limit = std::strtoull(argv[3], nullptr, 10);
  const auto response = zoravik::tools::handle_glob_scan(request);
  if (!response.ok) {
    std::cerr << *response.error << "\n";
    return 1;
  }
  for (const auto& path : *response.data) std::cout << path << "\n";
  return 0;
}
