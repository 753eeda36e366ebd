// The tools service with echoing tool handlers, for clients written in other languages: prints
// its port on the first line of standard output, serves until standard input closes.
#include "runtime/runtime.hpp"
#include "serve_until_stdin_closes.hpp"
#include "tools_server/tools_server.hpp"

namespace ts = zoravik::tools_server;
namespace asio = boost::asio;

int main() {
  zoravik::rt::Runtime runtime(2, 1);
  ts::ToolHandlers handlers;
  handlers.read_file = [](zoravik::tools::ReadFileRequest r,
                          const ts::LoopTenancy&) -> asio::awaitable<ts::ToolAnswer> {
    co_return nlohmann::json{{"ok", true}, {"root", r.root}, {"path", r.path}};
  };
  handlers.glob_scan = [](zoravik::tools::GlobScanRequest r,
                          const ts::LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", true}, {"pattern", r.pattern}, {"limit", r.limit}};
  };
  handlers.ripgrep_search = [](zoravik::tools::RipgrepRequest r,
                               const ts::LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", true}, {"query", r.query}, {"truncated", false}};
  };
  return ts::test_program::serve_until_stdin_closes(runtime,
                                                    ts::build_tools_router(std::move(handlers)));
}
