// Two comparisons over the same tree, in the same run, each the median of paired rounds (one
// round runs both sides back to back, in alternating order, and gives one ratio):
//
//  1. The built-in search against `rg -j1`, for several kinds of query. Both get the same cap,
//     high enough that neither reaches it (rg's --max-count caps each file, the built-in search
//     the whole answer), so both search the whole tree and their hit counts can be compared.
//     Both keep every hit in memory: the built-in search as its list of hits (two strings each),
//     rg as formatted lines in a pipe that this process reads whole; neither side's time holds
//     the freeing of what it kept. rg also reports lines that are not valid UTF-8, which the
//     built-in search skips, so a corpus with such lines gives slightly different counts.
//  2. The rg engine of the service (run_ripgrep_search with its checks, the confinement of rg,
//     the capture of rg's whole output and the parse of 1,000 hits) against the same rg command
//     run directly with its output piped into cat, for broad queries.
//
//   search_bench [tree] [rounds] [engines|service] [kind]
//
// The third argument runs only one of the two comparisons, the fourth only the kinds of the first
// whose name holds it (for a profiler).
// Without a tree, /usr/include and /usr/share/doc are copied into a temporary folder first (so
// both sides read the same files from the same file system, warm in the page cache after the
// first round). Pin the whole run to a set of CPUs (taskset): rg and cat inherit the mask, and the
// CPU count printed is the one both sides may use. Beside the wall-clock times, the first table
// prints the CPU times (user and system), which a busy machine disturbs less.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin_search.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools/search_regex.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCap = 10'000'000;
constexpr std::uint64_t kServiceLimit = 1000;

struct Kind {
  const char* name;
  const char* query;
};

constexpr Kind kKinds[] = {
    {"literal, few hits", "sigaction"},
    {"literal, many hits", "return"},
    {"case-insensitive", "(?i)pthread_mutex_robust"},
    {"case-insens., s/k", "(?i)sigaction"},
    {"case-insens., k", "(?i)mkfifoat"},
    {"class", "[0-9]{5}[a-f]"},
    {"alternation", "PTHREAD_MUTEX_ROBUST|SIGSEGV|EPOLLEXCLUSIVE"},
    {"alternation, words", "License|Copyright|warranty"},
    {"alternation, (?i)", "(?i)sigaction|mkfifo"},
    {"no literal", "[a-z]+_[a-z]+\\d{2,}\\("},
};

// Broad queries: rg writes much more than the service keeps.
constexpr Kind kBroadKinds[] = {
    {"literal", "return"},
    {"alternation", "return|include"},
    {"case-insensitive", "(?i)license"},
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

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

zoravik::platform::Command rg_command(const fs::path& rg, const fs::path& tree,
                                      std::vector<std::string> args) {
  zoravik::platform::Command command;
  command.program = rg;
  command.args = std::move(args);
  command.working_dir = tree;
  command.stdin_mode = zoravik::platform::Stdio::Null;
  return command;
}

struct Paired {
  std::vector<double> a, b, ratio;
};

// Runs `a` and `b` once per round, alternating which goes first; round 0 only warms up.
template <class A, class B>
Paired paired_rounds(int rounds, A a, B b) {
  Paired out;
  for (int round = 0; round <= rounds; ++round) {
    double ta = 0, tb = 0;
    if (round % 2 == 0) {
      ta = a();
      tb = b();
    } else {
      tb = b();
      ta = a();
    }
    if (round == 0) continue;
    out.a.push_back(ta);
    out.b.push_back(tb);
    out.ratio.push_back(ta / tb);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::path();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string kind_filter = argc > 4 ? argv[4] : "";
  const auto rg = zoravik::platform::find_on_path("rg");
  if (!rg) {
    std::fprintf(stderr, "rg is not on PATH\n");
    return 1;
  }

  fs::path copy;
  if (tree.empty()) {
    copy = fs::temp_directory_path() / ("zoravik-search-bench-" + std::to_string(::getpid()));
    tree = copy / "corpus";
    fs::create_directories(tree);
    for (const char* source : {"/usr/include", "/usr/share/doc"}) {
      std::error_code ignored;
      fs::copy(source, tree / fs::path(source).filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ignored);
    }
  }
  tree = fs::canonical(tree);
  std::printf("tree %s, %d paired rounds (medians), %d CPUs allowed for both sides\n", tree.c_str(),
              rounds, allowed_cpus());

  std::printf("\nbuilt-in search against rg -j1 (cap %llu for both)\n",
              static_cast<unsigned long long>(kCap));
  std::printf("%-20s %10s %8s %10s %8s %7s %9s %9s %7s\n", "kind", "built-in", "hits", "rg -j1",
              "hits", "ratio", "cpu b-in", "cpu rg", "ratio");
  int status = 0;
  for (const Kind& kind : kKinds) {
    if (only == "service") break;
    if (std::string(kind.name).find(kind_filter) == std::string::npos) continue;
    const auto regex = zoravik::tools::compile_search_regex(kind.query);
    if (!regex) {
      std::fprintf(stderr, "%s: %s\n", kind.query, regex.error().c_str());
      return 1;
    }
    auto command = rg_command(*rg, tree,
                              {"-j1", "--line-number", "--no-heading", "--null", "--color", "never",
                               "--max-count", std::to_string(kCap), "-e", kind.query});
    std::size_t builtin_hits = 0, rg_hits = 0;
    std::vector<double> builtin_cpu, rg_cpu;
    const auto times = paired_rounds(
        rounds,
        [&] {
          const auto start = Clock::now();
          const double cpu_start = cpu_seconds(RUSAGE_THREAD);
          const auto response = zoravik::tools::fallback_search(tree, **regex, std::nullopt, kCap);
          builtin_cpu.push_back(cpu_seconds(RUSAGE_THREAD) - cpu_start);
          builtin_hits = response.data->size();
          return seconds_since(start);
        },
        [&] {
          const auto start = Clock::now();
          const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
          const auto run = zoravik::platform::run_captured(command);
          const double elapsed = seconds_since(start);
          rg_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
          if (!run) {
            std::fprintf(stderr, "rg failed: %s\n", run.error().c_str());
            std::exit(1);
          }
          rg_hits = static_cast<std::size_t>(
              std::count(run->stdout_bytes.begin(), run->stdout_bytes.end(), '\n'));
          return elapsed;
        });
    builtin_cpu.erase(builtin_cpu.begin());  // the warm-up round
    rg_cpu.erase(rg_cpu.begin());
    std::vector<double> cpu_ratio;
    for (std::size_t i = 0; i < builtin_cpu.size(); ++i) {
      cpu_ratio.push_back(builtin_cpu[i] / rg_cpu[i]);
    }
    std::printf("%-20s %9.3fs %8zu %9.3fs %8zu %7.2f %8.3fs %8.3fs %7.2f  %s\n", kind.name,
                median(times.a), builtin_hits, median(times.b), rg_hits, median(times.ratio),
                median(builtin_cpu), median(rg_cpu), median(cpu_ratio), kind.query);
    if (builtin_hits != rg_hits) status = 2;  // the figures compare different work
  }
  if (status != 0) std::printf("hit counts differ: the engines did not do the same work\n");

  std::printf("\nservice (rg engine, limit %llu) against the same rg command piped into cat\n",
              static_cast<unsigned long long>(kServiceLimit));
  std::printf("%-20s %10s %8s %10s %7s\n", "kind", "service", "hits", "rg | cat", "ratio");
  zoravik::rt::Runtime runtime(1, 1);
  const auto rg_settings = zoravik::tools::rg_settings_of_this_program();
  for (const Kind& kind : kBroadKinds) {
    if (only == "engines") break;
    const std::vector<std::string> args = {"--line-number",
                                           "--no-heading",
                                           "--json",
                                           "--color",
                                           "never",
                                           "--max-count",
                                           std::to_string(kServiceLimit),
                                           "-e",
                                           kind.query};
    std::vector<std::string> piped_args = {"-c", "\"$0\" \"$@\" | cat > /dev/null", rg->string()};
    piped_args.insert(piped_args.end(), args.begin(), args.end());
    auto piped = rg_command("sh", tree, piped_args);
    std::size_t service_hits = 0;
    std::string engine;
    const auto times = paired_rounds(
        rounds,
        [&] {
          const auto start = Clock::now();
          const auto response = runtime.run_to_completion_here(zoravik::tools::run_ripgrep_search(
              zoravik::tools::RipgrepRequest{tree.string(), kind.query, std::nullopt,
                                             kServiceLimit},
              kServiceLimit, runtime.blocking_pool(), rg_settings));
          const double elapsed = seconds_since(start);
          service_hits = response.data ? response.data->size() : 0;
          engine = response.engine.value_or(response.error.value_or("?"));
          return elapsed;
        },
        [&] {
          const auto start = Clock::now();
          const auto run = zoravik::platform::run_captured(piped);
          if (!run) {
            std::fprintf(stderr, "rg | cat failed: %s\n", run.error().c_str());
            std::exit(1);
          }
          return seconds_since(start);
        });
    std::printf("%-20s %9.3fs %8zu %9.3fs %7.2f  %s (%s)\n", kind.name, median(times.a),
                service_hits, median(times.b), median(times.ratio), kind.query, engine.c_str());
    if (engine != "rg_exe") status = 3;
  }

  if (!copy.empty()) fs::remove_all(copy);
  return status;
}
