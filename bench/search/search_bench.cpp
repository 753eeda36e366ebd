// The built-in search against `rg -j1` over the same tree, in the same run, for six kinds of
// query. Prints both times, the hits each found and their ratio per kind.
//
//   search_bench [tree] [rounds]
//
// Without a tree, /usr/include is copied into a temporary folder first (so both read the same
// files from the same file system, warm in the page cache after the first round). The query is
// compiled as the tool compiles it. Both engines get the same cap, high enough that neither
// reaches it (rg's --max-count caps each file, the built-in search the whole answer), so both
// search the whole tree and their hit counts can be compared. Beside the wall-clock times it
// prints the CPU times (user and system) of both, which a busy machine disturbs less.
#include <sys/resource.h>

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
#include "tools/search_regex.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCap = 10'000'000;

struct Kind {
  const char* name;
  const char* query;
};

constexpr Kind kKinds[] = {
    {"literal, few hits", "PTHREAD_MUTEX_ROBUST"},
    {"literal, many hits", "return"},
    {"case-insensitive", "(?i)pthread_mutex_robust"},
    {"class", "[0-9]{5}[a-f]"},
    {"alternation", "PTHREAD_MUTEX_ROBUST|SIGSEGV|EPOLLEXCLUSIVE"},
    {"no literal", "[a-z]+_[a-z]+\\d{2,}\\("},
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::path();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  std::printf("tree %s, %d rounds (median), cap %llu for both\n", tree.c_str(), rounds,
              static_cast<unsigned long long>(kCap));
  std::printf("%-20s %10s %8s %10s %8s %7s %9s %9s %7s\n", "kind", "built-in", "hits", "rg -j1",
              "hits", "ratio", "cpu b-in", "cpu rg", "ratio");

  int status = 0;
  for (const Kind& kind : kKinds) {
    const auto regex = zoravik::tools::compile_search_regex(kind.query);
    if (!regex) {
      std::fprintf(stderr, "%s: %s\n", kind.query, regex.error().c_str());
      return 1;
    }
    zoravik::platform::Command command;
    command.program = *rg;
    command.args = {"-j1",         "--line-number",      "--no-heading", "--color", "never",
                    "--max-count", std::to_string(kCap), "-e",           kind.query};
    command.working_dir = tree;
    command.stdin_mode = zoravik::platform::Stdio::Null;
    command.stdout_mode = zoravik::platform::Stdio::Capture;
    command.stderr_mode = zoravik::platform::Stdio::Capture;

    std::vector<double> builtin_times, rg_times, builtin_cpu, rg_cpu;
    std::size_t builtin_hits = 0, rg_hits = 0;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms the page cache
      auto start = Clock::now();
      double cpu_start = cpu_seconds(RUSAGE_THREAD);
      const auto response = zoravik::tools::fallback_search(tree, **regex, std::nullopt, kCap);
      const double builtin_seconds = seconds_since(start);
      const double builtin_cpu_seconds = cpu_seconds(RUSAGE_THREAD) - cpu_start;
      builtin_hits = response.data->size();

      start = Clock::now();
      cpu_start = cpu_seconds(RUSAGE_CHILDREN);
      const auto run = zoravik::platform::run_captured(command);
      const double rg_seconds = seconds_since(start);
      const double rg_cpu_seconds = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
      if (!run) {
        std::fprintf(stderr, "rg failed: %s\n", run.error().c_str());
        return 1;
      }
      rg_hits = static_cast<std::size_t>(
          std::count(run->stdout_bytes.begin(), run->stdout_bytes.end(), '\n'));
      if (round == 0) continue;
      builtin_times.push_back(builtin_seconds);
      rg_times.push_back(rg_seconds);
      builtin_cpu.push_back(builtin_cpu_seconds);
      rg_cpu.push_back(rg_cpu_seconds);
    }
    const double builtin = median(builtin_times);
    const double reference = median(rg_times);
    const double cpu = median(builtin_cpu);
    const double cpu_reference = median(rg_cpu);
    std::printf("%-20s %9.3fs %8zu %9.3fs %8zu %7.2f %8.3fs %8.3fs %7.2f  %s\n", kind.name, builtin,
                builtin_hits, reference, rg_hits, builtin / reference, cpu, cpu_reference,
                cpu / cpu_reference, kind.query);
    if (builtin_hits != rg_hits) status = 2;  // the figures compare different work
  }
  if (status != 0) std::printf("hit counts differ: the engines did not do the same work\n");

  if (!copy.empty()) fs::remove_all(copy);
  return status;
}
