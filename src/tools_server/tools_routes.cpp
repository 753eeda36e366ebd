// The route table wired to the real tools.
#include "runtime/runtime.hpp"
#include "tools/glob_scan.hpp"
#include "tools/read_file.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server {

std::shared_ptr<const ToolsRouter> build_tools_router(asio::thread_pool& blocking) {
  ToolHandlers handlers;
  // The file tools wait on the blocking pool too: a long walk or a large file holds a thread of
  // that pool, never the event loop that serves other connections. The jobs refer to the request
  // in this frame, which waits for them (see run_blocking on what a job may hold).
  handlers.read_file = [&blocking](tools::ReadFileRequest request) -> asio::awaitable<ToolAnswer> {
    auto written = co_await rt::run_blocking(blocking, [&request] {
      return tools::write_read_file_response(tools::handle_read_file(request));
    });
    if (!written) {
      tools::ReadFileResponse failed;
      failed.error = std::move(written.error());
      co_return WrittenAnswer{tools::write_read_file_response(failed)};
    }
    co_return WrittenAnswer{std::move(*written)};
  };
  handlers.glob_scan =
      [&blocking](tools::GlobScanRequest request) -> asio::awaitable<nlohmann::json> {
    auto listed = co_await rt::run_blocking(
        blocking, [&request] { return tools::to_json(tools::handle_glob_scan(request)); });
    if (!listed) {
      tools::GlobScanResponse failed;
      failed.error = std::move(listed.error());
      co_return tools::to_json(failed);
    }
    co_return std::move(*listed);
  };
  handlers.ripgrep_search =
      [&blocking](tools::RipgrepRequest request) -> asio::awaitable<nlohmann::json> {
    co_return tools::write_ripgrep_response(
        co_await tools::handle_ripgrep_search(std::move(request), blocking));
  };
  return build_tools_router(std::move(handlers));
}

asio::awaitable<void> start_tools_server(rt::Runtime& runtime, asio::ip::tcp::endpoint address,
                                         rt::OneShotReceiver shutdown) {
  co_await start_tools_server(runtime, address, std::move(shutdown),
                              build_tools_router(runtime.blocking_pool()));
}

}  // namespace zoravik::tools_server
