// The route table wired to the real tools.
#include "tools/glob_scan.hpp"
#include "tools/read_file.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server {

std::shared_ptr<const ToolsRouter> build_tools_router(asio::thread_pool& blocking) {
  ToolHandlers handlers;
  // The file tools do their work on the connection's worker.
  handlers.read_file = [](tools::ReadFileRequest request) -> asio::awaitable<ToolAnswer> {
    co_return WrittenAnswer{tools::read_file_answer(request)};
  };
  handlers.glob_scan = [](tools::GlobScanRequest request) -> asio::awaitable<nlohmann::json> {
    co_return tools::to_json(tools::handle_glob_scan(request));
  };
  // The search waits on the blocking pool.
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
