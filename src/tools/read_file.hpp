#pragma once
// The read_file tool: one file under the workspace root, as UTF-8 text or as base64.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/memory_room.hpp"
#include "support/expected.hpp"
#include "tools/requests.hpp"

namespace zoravik::tools {

struct ReadFileResponse {
  bool ok = false;
  std::optional<std::string> content;
  std::optional<std::string> base64;
  std::optional<std::string> error;
};

ReadFileResponse handle_read_file(const ReadFileRequest& request);

// How much more memory this process may take now (platform::memory_room_bytes; tests set another).
using MemoryRoom = std::function<Expected<std::uint64_t, std::error_code>()>;

// Left to the rest of the program whatever a read takes: its stacks, buffers and other requests,
// and the allocator's own slack.
inline constexpr std::uint64_t kMemoryHeadroomBytes = std::uint64_t{32} << 20;

// A read whose bytes and answer stay within this is promised its memory without measuring the
// room: it is of the size the rest of the program takes unasked (a request body may hold 2 MiB),
// the headroom above covers a number of them, and measuring costs more than such a read.
inline constexpr std::uint64_t kUnmeasuredReadBytes = std::uint64_t{1} << 20;

// Memory promised to one read, from its judgement until its answer is written. Every read in
// flight takes its promise from the same room, so together they never promise more than the
// process may take, though the room measured does not yet show what they are about to use.
class MemoryClaim {
 public:
  explicit MemoryClaim(MemoryRoom room) : room_(std::move(room)) {}
  MemoryClaim(MemoryClaim&& other) noexcept;
  MemoryClaim& operator=(MemoryClaim&& other) noexcept;
  MemoryClaim(const MemoryClaim&) = delete;
  MemoryClaim& operator=(const MemoryClaim&) = delete;
  ~MemoryClaim();
  // Raises the promise to `bytes` in all, of which `held` are in memory already (the room
  // measured shows them). The rest must fit in the room beside what other reads were promised,
  // else ENOMEM.
  Expected<void, std::error_code> raise_to(std::uint64_t bytes, std::uint64_t held = 0);

 private:
  MemoryRoom room_;
  std::uint64_t bytes_ = 0;
};

// handle_read_file in its two steps, so a caller can choose where each runs: judging the target
// (the guard, holding it, its kind and size, the memory its answer takes) touches names and
// metadata only; reading it costs its size.
struct JudgedFile {
  platform::FileHandle held;  // the target, held without being opened
  std::uint64_t size = 0;     // what is read of it, however it grows meanwhile
  MemoryClaim claim;
};
// The regular file to read, or the failed response.
Expected<JudgedFile, ReadFileResponse> judge_read_file(
    const ReadFileRequest& request, const MemoryRoom& room = platform::memory_room_bytes);
ReadFileResponse read_judged_file(const ReadFileRequest& request, JudgedFile& file);

// The written answer (as write_read_file_response writes it) of a judged file, and of a request:
// what the service sends. Its memory is promised before it is taken, the answer's true size
// included, so a file whose answer the process cannot hold gets "Cannot allocate memory".
std::string answer_judged_file(const ReadFileRequest& request, JudgedFile& file);
std::string answer_read_file(const ReadFileRequest& request,
                             const MemoryRoom& room = platform::memory_room_bytes);

// The response as the tool envelope writes it (compact, absent fields left out, keys in byte
// order), written straight from its texts: a large file costs its bytes and its answer, nothing
// more.
std::string write_read_file_response(const ReadFileResponse& response);
// The same, taking the base64 text over as the answer's own buffer where it has the room.
std::string write_read_file_response(ReadFileResponse&& response);

// `text` (valid UTF-8) as a JSON string in double quotes, escaped as the envelope escapes it.
void append_json_string(std::string_view text, std::string& out);

}  // namespace zoravik::tools
