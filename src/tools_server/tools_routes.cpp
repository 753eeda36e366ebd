// The route table wired to the real tools.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "tools/glob_scan.hpp"
#include "tools/read_file.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools_server {

namespace {

// A file this small is read on the loop where it was judged: its bytes cost less than the two
// hand-offs to the blocking pool and back.
constexpr std::uint64_t kReadOnTheLoopBytes = 64 * 1024;

template <class Job>
using JobOutcome = Expected<std::invoke_result_t<Job&>, std::string>;

// Runs a job on this thread; one ending by an exception comes back as its text, as from the pool.
template <class Job>
JobOutcome<Job> run_here(Job& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

// Runs a file tool's job where no other connection waits for it: on the connection's own loop
// while it is alone there, else on the blocking pool.
template <class Job>
asio::awaitable<JobOutcome<Job>> run_file_tool(rt::BlockingPool& blocking,
                                               const LoopTenancy& tenancy, Job& job) {
  if (tenancy.hold_alone()) {
    auto outcome = run_here(job);
    tenancy.release();
    co_return outcome;
  }
  // The job refers to the caller's frame, which waits for it (see run_blocking on what a job may
  // hold).
  co_return co_await rt::run_blocking(blocking, [&job] { return job(); });
}

// read_file: alone on its loop it runs there whole; otherwise the target is judged here (names
// and metadata), a small file read here too, and a larger one read on the blocking pool.
asio::awaitable<Expected<std::string, std::string>> answer_read_file(
    rt::BlockingPool& blocking, const LoopTenancy& tenancy, const tools::ReadFileRequest& request) {
  auto whole = [&request] { return tools::answer_read_file(request); };
  if (tenancy.hold_alone()) {
    auto outcome = run_here(whole);
    tenancy.release();
    co_return outcome;
  }
  std::optional<Expected<tools::JudgedFile, tools::ReadFileResponse>> judged;
  auto judge = [&] {
    judged.emplace(tools::judge_read_file(request));
    return *judged ? std::string() : tools::write_read_file_response(judged->error());
  };
  auto refused = run_here(judge);
  if (!refused || !refused->empty()) co_return refused;
  auto read = [&request, &judged] { return tools::answer_judged_file(request, **judged); };
  if ((*judged)->size <= kReadOnTheLoopBytes) co_return run_here(read);
  co_return co_await rt::run_blocking(blocking, [&read] { return read(); });
}

}  // namespace

std::shared_ptr<const ToolsRouter> build_tools_router(rt::BlockingPool& blocking) {
  return build_tools_router(blocking, tools::rg_settings_of_this_program());
}

std::shared_ptr<const ToolsRouter> build_tools_router(rt::BlockingPool& blocking,
                                                      tools::RgSettings rg_settings) {
  ToolHandlers handlers;
  // The file tools never hold an event loop that serves other connections with work whose length
  // depends on the request: a walk, or a file larger than a few pages, waits on the blocking pool
  // unless its connection has the loop to itself.
  handlers.read_file = [&blocking](tools::ReadFileRequest request,
                                   const LoopTenancy& tenancy) -> asio::awaitable<ToolAnswer> {
    auto written = co_await answer_read_file(blocking, tenancy, request);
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
  handlers.ripgrep_search = [&blocking, rg_settings = std::move(rg_settings)](
                                tools::RipgrepRequest request,
                                const LoopTenancy&) -> asio::awaitable<nlohmann::json> {
    co_return tools::write_ripgrep_response(
        co_await tools::handle_ripgrep_search(std::move(request), blocking, rg_settings));
  };
  return build_tools_router(std::move(handlers));
}

asio::awaitable<void> start_tools_server(rt::Runtime& runtime, asio::ip::tcp::endpoint address,
                                         rt::OneShotReceiver shutdown) {
  co_await start_tools_server(runtime, address, std::move(shutdown),
                              build_tools_router(runtime.blocking_pool()));
}

}  // namespace zoravik::tools_server
