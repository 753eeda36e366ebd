// Content search as the service runs it, each side timed against ripgrep doing the same work, in
// the same run, on the same CPUs:
//
//  1. The built-in search: the service's handler (handle_ripgrep_search: query checks, root
//     check, rg lookup, the built-in search on the blocking pool) with rg hidden from it, as when
//     rg is missing, against `rg -j1` in the same root with the same query. The service stops at
//     `limit` hits in all; rg is given `--max-count limit` (a cap per file) and its output pipe is
//     closed once `limit` lines have come, so it stops at its next write. A query with fewer hits
//     than the limit makes both read the whole tree.
//  2. The service's rg engine (the same handler with rg present: rg confined, its whole output
//     captured, `limit` hits parsed) against the same rg command line run directly with its whole
//     output read: what the service adds to rg.
//
// Every query is one the service accepts (the bench refuses to time one it would refuse) with a
// limit it applies (100 when a request names none, 1,000 at most). One round runs both sides back
// to back, in alternating order, and gives one ratio; the tables show the median of the times and
// of the per-round ratios (service / rg), the ratios' interquartile range and their extremes.
// The CPU column is the same ratio of CPU time (user and system, this process against the rg
// child), which a busy machine disturbs less.
//
//   search_bench [--tree DIR] [--rounds N] [--cpus LIST] [--only builtin|rg-engine] [--filter TEXT]
//
// The process pins itself (and so every thread and child) to LIST, such as 6,7 or 4-5; by default
// to the last two CPUs it may use. Without a tree, /usr/include and /usr/share/doc are copied
// into a temporary folder first (so both sides read the same files from the same file system,
// warm in the page cache after the first round).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin_search.hpp"
#include "tools/ripgrep_search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Row {
  const char* name;
  const char* query;
  std::uint64_t limit;
};

// What users ask: identifiers and words, some found more often than the limit (the search stops
// early), some rarely (the whole tree is read).
constexpr Row kBuiltinRows[] = {
    {"identifier", "sigaction", 100},
    {"identifier", "sigaction", 1000},
    {"common word", "return", 100},
    {"common word", "return", 1000},
    {"rare identifier", "PTHREAD_MUTEX_ROBUST", 100},
    {"(?i) identifier", "(?i)pthread_mutex_robust", 100},
    {"(?i) with s and k", "(?i)sigaction", 1000},
    {"alternation", "PTHREAD_MUTEX_ROBUST|SIGSEGV|EPOLLEXCLUSIVE", 1000},
    {"words", "License|Copyright|warranty", 1000},
    {"letters in both cases", "[Ll]icense|[Ww]arranty", 1000},
    {"letters in both cases", "[Pp]thread_mutex_robust", 100},
    {"declaration", "^struct \\w+ \\{", 100},
    {"class, no literal", "[0-9]{5}[a-f]", 100},
    {"regex, no literal", "[a-z]+_[a-z]+\\d{2,4}\\(", 1000},
};

constexpr Row kRgEngineRows[] = {
    {"identifier", "sigaction", 100},
    {"common word", "return", 1000},
    {"(?i) word", "(?i)license", 1000},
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

// Median, quartiles and extremes of a sample.
struct Spread {
  double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const double pos = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(pos);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (pos - static_cast<double>(low)) * (values[high] - values[low]);
  };
  return {at(0.5), at(0.25), at(0.75), values.front(), values.back()};
}

// One side's run: wall-clock and CPU seconds, hits kept.
struct Sample {
  double wall = 0;
  double cpu = 0;
  std::size_t hits = 0;
};

struct Paired {
  std::vector<Sample> a, b;
  std::vector<double> wall_ratio, cpu_ratio;
};

// Runs `a` and `b` once per round, alternating which goes first; round 0 only warms up.
template <class A, class B>
Paired paired_rounds(int rounds, A a, B b) {
  Paired out;
  for (int round = 0; round <= rounds; ++round) {
    Sample sa, sb;
    if (round % 2 == 0) {
      sa = a();
      sb = b();
    } else {
      sb = b();
      sa = a();
    }
    if (round == 0) continue;
    out.a.push_back(sa);
    out.b.push_back(sb);
    out.wall_ratio.push_back(sa.wall / sb.wall);
    out.cpu_ratio.push_back(sa.cpu / sb.cpu);
  }
  return out;
}

void print_row(const Row& row, const Paired& p) {
  std::vector<double> wall_a, wall_b;
  for (const auto& s : p.a) wall_a.push_back(s.wall);
  for (const auto& s : p.b) wall_b.push_back(s.wall);
  const Spread ratio = spread_of(p.wall_ratio);
  std::printf("%-22s %5llu %9.1fms %5zu %9.1fms %5zu %6.2f %5.2f-%-5.2f %5.2f-%-5.2f %6.2f  %s\n",
              row.name, static_cast<unsigned long long>(row.limit), spread_of(wall_a).median * 1e3,
              p.a.back().hits, spread_of(wall_b).median * 1e3, p.b.back().hits, ratio.median,
              ratio.q1, ratio.q3, ratio.min, ratio.max, spread_of(p.cpu_ratio).median, row.query);
}

void print_header(const char* service, const char* reference) {
  std::printf("%-22s %5s %11s %5s %11s %5s %6s %11s %11s %6s\n", "row", "limit", service, "hits",
              reference, "hits", "ratio", "p25-p75", "min-max", "cpu");
}

// The CPUs to pin to: "6,7", "4-5" or a mix.
std::optional<cpu_set_t> parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    const std::size_t dash = part.find('-');
    char* stop = nullptr;
    const long first = std::strtol(part.c_str(), &stop, 10);
    const long last =
        dash == std::string::npos ? first : std::strtol(part.c_str() + dash + 1, &stop, 10);
    if (first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = end + 1;
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(cpu);
  }
  return out;
}

// The last two CPUs this process may use.
cpu_set_t default_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t out;
  CPU_ZERO(&out);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return out;
}

// rg run in `tree` until it has written `limit` lines, then its output pipe is closed: rg ends at
// its next write (SIGPIPE). The child's CPU time counts once it is reaped.
Sample rg_until_limit(const fs::path& rg, const fs::path& tree,
                      const std::vector<std::string>& args, std::uint64_t limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text = {rg.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child starts in the root, as the service starts rg.
  posix_spawn_file_actions_addchdir_np(&actions, tree.c_str());

  const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, rg.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "rg: %s\n", std::strerror(spawned));
    std::exit(1);
  }
  std::array<char, 64 * 1024> buffer;
  std::uint64_t lines = 0;
  while (lines < limit) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Sample sample;
  sample.wall = seconds_since(start);
  sample.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
  sample.hits = static_cast<std::size_t>(std::min(lines, limit));
  // Once its output is closed early, rg may end by the signal or by an error of its own.
  const bool closed_early = lines >= limit;
  if (!closed_early && !(WIFEXITED(status) && WEXITSTATUS(status) <= 1)) {
    std::fprintf(stderr, "rg ended with status %d\n", status);
    std::exit(1);
  }
  return sample;
}

struct Options {
  fs::path tree;
  int rounds = 11;
  std::optional<cpu_set_t> cpus;
  std::string only;
  std::string filter;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", name.c_str());
      std::exit(2);
    }
    const std::string value = argv[++i];
    if (name == "--tree") {
      options.tree = value;
    } else if (name == "--rounds") {
      options.rounds = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--cpus") {
      options.cpus = parse_cpus(value);
      if (!options.cpus) {
        std::fprintf(stderr, "--cpus: not a CPU list: %s\n", value.c_str());
        std::exit(2);
      }
    } else if (name == "--only") {
      options.only = value;
    } else if (name == "--filter") {
      options.filter = value;
    } else {
      std::fprintf(stderr,
                   "usage: search_bench [--tree DIR] [--rounds N] [--cpus LIST] "
                   "[--only builtin|rg-engine] [--filter TEXT]\n");
      std::exit(2);
    }
  }
  return options;
}

bool wanted(const Row& row, const Options& options) {
  return std::string(row.name).find(options.filter) != std::string::npos ||
         std::string(row.query).find(options.filter) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tools = zoravik::tools;
  const Options options = parse_options(argc, argv);
  const cpu_set_t cpus = options.cpus.value_or(default_cpus());
  // Before any thread or child exists: all of them inherit the mask.
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    std::perror("sched_setaffinity");
    return 1;
  }
  const auto rg = zoravik::platform::find_on_path("rg");
  if (!rg) {
    std::fprintf(stderr, "rg is not on PATH\n");
    return 1;
  }

  fs::path tree = options.tree;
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
  std::printf("tree %s; %d paired rounds; both sides pinned to CPUs %s; rg %s\n", tree.c_str(),
              options.rounds, cpu_list(cpus).c_str(), rg->c_str());

  int status = 0;
  zoravik::rt::Runtime runtime(1, 1);
  const auto with_rg = tools::rg_settings_of_this_program();
  // The same program with rg nowhere to be found: the built-in search answers.
  tools::RgSettings without_rg = with_rg;
  without_rg.exe_dir.reset();
  without_rg.search_path.reset();
  const auto through_service = [&](const Row& row, const tools::RgSettings& settings) {
    // The service's own threads and, for its rg engine, its rg child.
    const auto cpu_now = [] { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); };
    const double cpu_start = cpu_now();
    const auto start = Clock::now();
    const auto response = runtime.run_to_completion_here(tools::handle_ripgrep_search(
        tools::RipgrepRequest{tree.string(), row.query, std::nullopt, row.limit},
        runtime.blocking_pool(), settings));
    Sample sample;
    sample.wall = seconds_since(start);
    sample.cpu = cpu_now() - cpu_start;
    if (!response.ok) {
      std::fprintf(stderr, "%s: %s\n", row.query, response.error.value_or("?").c_str());
      std::exit(1);
    }
    sample.hits = response.data->size();
    return std::make_pair(sample, response.engine.value_or(""));
  };

  if (options.only.empty() || options.only == "builtin") {
    std::printf(
        "\nbuilt-in search through the service (rg hidden) against rg -j1 in the same root\n"
        "service: stops at `limit` hits in all; rg -j1: --max-count limit per file, its output\n"
        "closed after `limit` lines\n");
    print_header("service", "rg -j1");
    for (const Row& row : kBuiltinRows) {
      if (!wanted(row, options)) continue;
      if (const auto refusal = tools::check_search_query(row.query)) {
        std::fprintf(stderr, "the service refuses %s: %s\n", row.query, refusal->c_str());
        return 1;
      }
      const std::vector<std::string> args = {
          "-j1",         "--line-number",           "--no-heading", "--null", "--color", "never",
          "--max-count", std::to_string(row.limit), "-e",           row.query};
      const auto times = paired_rounds(
          options.rounds,
          [&] {
            auto [sample, engine] = through_service(row, without_rg);
            if (engine != tools::kBuiltinEngineName) {
              std::fprintf(stderr, "%s: answered by %s\n", row.query, engine.c_str());
              std::exit(1);
            }
            return sample;
          },
          [&] { return rg_until_limit(*rg, tree, args, row.limit); });
      print_row(row, times);
      if (times.a.back().hits != times.b.back().hits) status = 2;
    }
    if (status == 2) {
      std::printf("hit counts differ: rg reads files the built-in search skips, or the reverse\n");
    }
  }

  if (options.only.empty() || options.only == "rg-engine") {
    std::printf(
        "\nthe service's rg engine against the same rg command run directly, its whole output "
        "read\n");
    print_header("service", "rg direct");
    for (const Row& row : kRgEngineRows) {
      if (!wanted(row, options)) continue;
      zoravik::platform::Command direct;
      direct.program = *rg;
      direct.args = {
          "--line-number",           "--no-heading", "--json", "--color", "never", "--max-count",
          std::to_string(row.limit), "-e",           row.query};
      direct.working_dir = tree;
      direct.stdin_mode = zoravik::platform::Stdio::Null;
      const auto times = paired_rounds(
          options.rounds,
          [&] {
            auto [sample, engine] = through_service(row, with_rg);
            if (engine != tools::rg_engine_name()) {
              std::fprintf(stderr, "%s: answered by %s\n", row.query, engine.c_str());
              std::exit(1);
            }
            return sample;
          },
          [&] {
            const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
            const auto start = Clock::now();
            const auto run = zoravik::platform::run_captured(direct);
            Sample sample;
            sample.wall = seconds_since(start);
            sample.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
            if (!run) {
              std::fprintf(stderr, "rg failed: %s\n", run.error().c_str());
              std::exit(1);
            }
            // One JSON record a line; only match records are hits.
            const std::string_view out(run->stdout_bytes.data(), run->stdout_bytes.size());
            for (std::size_t at = out.find("{\"type\":\"match\""); at != std::string_view::npos;
                 at = out.find("{\"type\":\"match\"", at + 1)) {
              ++sample.hits;
            }
            return sample;
          });
      print_row(row, times);
    }
  }

  std::error_code ignored;
  if (!copy.empty()) fs::remove_all(copy, ignored);
  return status;
}
