// The built-in search against `rg -j1` with the same literal query over the same tree, in the
// same run. Prints both times and their ratio.
//
//   search_bench [tree] [query] [rounds]
//
// Without a tree, /usr/include is copied into a temporary folder first (so both read the same
// files from the same file system, warm in the page cache after the first round).
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "tools/builtin_search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLimit = 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::path();
  const std::string query = argc > 2 ? argv[2] : "PTHREAD_MUTEX_ROBUST";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const auto rg = zoravik::platform::find_on_path("rg");
  if (!rg) {
    std::fprintf(stderr, "rg is not on PATH\n");
    return 1;
  }

  fs::path copy;
  if (tree.empty()) {
    copy = fs::temp_directory_path() / ("zoravik-search-bench-" + std::to_string(::getpid()));
    fs::create_directories(copy);
    fs::copy("/usr/include", copy / "include",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    tree = copy / "include";
  }
  tree = fs::canonical(tree);

  const RE2 regex(query);
  zoravik::platform::Command command;
  command.program = *rg;
  command.args = {"-j1",         "--line-number",        "--no-heading", "--color", "never",
                  "--max-count", std::to_string(kLimit), "-e",           query};
  command.working_dir = tree;
  command.stdin_mode = zoravik::platform::Stdio::Null;
  command.stdout_mode = zoravik::platform::Stdio::Capture;
  command.stderr_mode = zoravik::platform::Stdio::Capture;

  std::vector<double> builtin_times, rg_times;
  std::size_t builtin_hits = 0, rg_hits = 0;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the page cache
    auto start = Clock::now();
    const auto response = zoravik::tools::fallback_search(tree, regex, std::nullopt, kLimit);
    const double builtin_seconds = seconds_since(start);
    builtin_hits = response.data->size();

    start = Clock::now();
    const auto run = zoravik::platform::run_captured(command);
    const double rg_seconds = seconds_since(start);
    if (!run) {
      std::fprintf(stderr, "rg failed: %s\n", run.error().c_str());
      return 1;
    }
    rg_hits = static_cast<std::size_t>(
        std::count(run->stdout_bytes.begin(), run->stdout_bytes.end(), '\n'));
    if (round == 0) continue;
    builtin_times.push_back(builtin_seconds);
    rg_times.push_back(rg_seconds);
  }

  const double builtin = median(builtin_times);
  const double reference = median(rg_times);
  std::printf("tree %s, query \"%s\", %d rounds (median)\n", tree.c_str(), query.c_str(), rounds);
  std::printf("built-in search: %8.3f s  (%zu hits)\n", builtin, builtin_hits);
  std::printf("rg -j1:          %8.3f s  (%zu hits)\n", reference, rg_hits);
  std::printf("ratio built-in / rg: %.2f\n", builtin / reference);

  if (!copy.empty()) fs::remove_all(copy);
  return 0;
}
