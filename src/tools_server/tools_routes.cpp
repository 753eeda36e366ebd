// The route table wired to the real tools.
#include "runtime/runtime.hpp"
#include "tools/glob_scan.hpp"
#include "tools/read_file.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server {

namespace {

// Runs a file tool's job where no other connection waits for it: on the connection's own loop
// while it is alone there, else on the blocking pool. A job ending by an exception comes back as
// its text, as from the pool.
template <class Job>
asio::awaitable<Expected<std::invoke_result_t<Job&>, std::string>> run_file_tool(
    asio::thread_pool& blocking, const LoopTenancy& tenancy, Job& job) {
  if (tenancy.hold_alone()) {
    Expected<std::invoke_result_t<Job&>, std::string> outcome = unexpected(std::string());
    try {
      outcome = job();
    } catch (const std::exception& e) {
      outcome = unexpected(std::string(e.what()));
    }
    tenancy.release();
    co_return outcome;
  }
  // The job refers to the request in the caller's frame, which waits for it (see run_blocking on
  // what a job may hold).
  co_return co_await rt::run_blocking(blocking, [&job] { return job(); });
}

}  // namespace

std::shared_ptr<const ToolsRouter> build_tools_router(asio::thread_pool& blocking) {
  ToolHandlers handlers;
  // The file tools never hold an event loop that serves other connections: a long walk or a large
  // file waits on the blocking pool unless its connection has the loop to itself.
  handlers.read_file = [&blocking](tools::ReadFileRequest request,
                                   const LoopTenancy& tenancy) -> asio::awaitable<ToolAnswer> {
    auto job = [&request] {
      return tools::write_read_file_response(tools::handle_read_file(request));
    };
    auto written = co_await run_file_tool(blocking, tenancy, job);
    if (!written) {
      tools::ReadFileResponse failed;
      failed.error = std::move(written.error());
      co_return WrittenAnswer{tools::write_read_file_response(failed)};
    }
    co_return WrittenAnswer{std::move(*written)};
  };
  handlers.glob_scan = [&blocking](tools::GlobScanRequest request,
                                   const LoopTenancy& tenancy) -> asio::awaitable<nlohmann::json> {
    auto job = [&request] { return tools::to_json(tools::handle_glob_scan(request)); };
    auto listed = co_await run_file_tool(blocking, tenancy, job);
    if (!listed) {
      tools::GlobScanResponse failed;
      failed.error = std::move(listed.error());
      co_return tools::to_json(failed);
    }
    co_return std::move(*listed);
  };
  // The search waits on the blocking pool.
  handlers.ripgrep_search = [&blocking](tools::RipgrepRequest request,
                                        const LoopTenancy&) -> asio::awaitable<nlohmann::json> {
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
