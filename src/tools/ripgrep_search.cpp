#include "tools/ripgrep_search.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "platform/confine.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/decimal.hpp"
#include "support/utf8.hpp"
#include "tools/builtin_search.hpp"
#include "tools/path_guard.hpp"
#include "tools/rg_search_reads.hpp"
#include "tools/search_glob.hpp"
#include "tools/search_regex.hpp"

// Asio frees its coroutine frames with the operator delete that matches its own operator new;
// g++ 12 misreads the pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zoravik::tools {
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMinLimit = 1;
constexpr std::uint64_t kMaxLimit = 1000;
constexpr std::uint64_t kLimitOutOfRange = 200;

constexpr std::size_t kMaxQueryChars = 500;
constexpr std::uint64_t kMaxRepetition = 1000;

// Groups holding a quantifier that are quantified again, and runs of quantifiers: the shapes that
// backtracking engines take exponential time on.
constexpr std::array<std::string_view, 5> kNestedQuantifierPatterns = {
    R"(\([^)]*[+*?][^)]*\)[+*?])", R"(\([^)]*\)\{[0-9]+,[0-9]*\})", R"([+*]{2,})",
    R"(\([^)]*[+*][^)]*\)\+)",     R"(\([^)]*[+*][^)]*\)\*)",
};
// Group 1 the count, group 2 the upper bound after a comma. \p{Nd} is the Unicode reading of \d:
// digits that are not ASCII take part in a match but never read as a number.
constexpr std::string_view kRepetitionPattern = R"(\{(\p{Nd}+)(?:,(\p{Nd}*))?\})";

constexpr std::string_view kEmptyQuery = "query 不能为空";
constexpr std::string_view kQueryTooLong = "正则过长（>500 字符），可能引发性能问题";
constexpr std::string_view kNestedQuantifier =
    "检测到灾难性正则模式（嵌套量词），可能引发 ReDoS 攻击：{}";
constexpr std::string_view kRepetitionTooLarge = "重复次数过大（>1000），可能引发性能问题：{}";

constexpr std::string_view kRgNotFound = "rg.exe 未找到";
constexpr std::string_view kRgTimedOut = "rg 超时（>30s）";
constexpr std::string_view kRgTaskFailed = "rg spawn 失败: {}";
constexpr std::string_view kRgRunFailed = "rg 执行失败: {}";
constexpr std::string_view kRgExitError = "rg 退出码 {}: {}";
constexpr std::string_view kNulInArgument = "nul byte found in provided data";
constexpr std::string_view kRgUnconfined = "rg 无法限制在根目录内: {}";
constexpr std::string_view kFallbackLog = "rg.exe 不可用，回退纯 Drav：{}";

constexpr std::string_view kRegexCompileFailed = "正则编译失败: {}";
constexpr std::string_view kBuiltinTaskFailed = "任务执行失败: {}";

constexpr std::string_view kRgEngineName = "rg_exe";
constexpr std::string_view kRgProgram = "rg";

re2::StringPiece piece(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_plus_decimal<std::uint64_t>(text);
}

bool has_nested_quantifier(std::string_view query) {
  for (const auto pattern : kNestedQuantifierPatterns) {
    const RE2 regex(piece(pattern), quiet_regex_options());
    if (RE2::PartialMatch(piece(query), regex)) return true;
  }
  return false;
}

bool has_large_repetition(std::string_view query) {
  const RE2 regex(piece(kRepetitionPattern), quiet_regex_options());
  const re2::StringPiece text = piece(query);
  std::array<re2::StringPiece, 3> groups;
  std::size_t position = 0;
  while (position < text.size() &&
         regex.Match(text, position, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
    const std::uint64_t count =
        parse_u64(std::string_view(groups[1].data(), groups[1].size())).value_or(0);
    std::optional<std::uint64_t> tested = count;
    if (groups[2].data() != nullptr) {
      tested = parse_u64(std::string_view(groups[2].data(), groups[2].size()));
    }
    if (!tested || *tested > kMaxRepetition) return true;
    position = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return false;
}

// What a job on the blocking pool reports back: its value, or the text of the exception that
// ended it.
template <class T>
struct PoolOutcome {
  std::optional<T> value;
  std::string failure;
};

// Runs the job on the pool while the caller waits without blocking its thread; nullopt when
// `timeout` runs out first (the job keeps running; its result is dropped when it comes).
// The job is held by a shared pointer and handed over by a plain handler, not captured by a
// coroutine lambda: g++ 12 destroys such captures twice.
template <class Job>
asio::awaitable<std::optional<PoolOutcome<std::invoke_result_t<Job&>>>> run_on_pool(
    rt::BlockingPool& pool, Job job, std::optional<std::chrono::milliseconds> timeout) {
  using T = std::invoke_result_t<Job&>;
  using Outcome = PoolOutcome<T>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::shared_ptr<Outcome>)>;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto shared_job = std::make_shared<Job>(std::move(job));
  pool.post([channel, shared_job] {
    auto outcome = std::make_shared<Outcome>();
    try {
      outcome->value.emplace((*shared_job)());
    } catch (const std::exception& e) {
      outcome->failure = e.what();
    } catch (...) {
      outcome->failure = "unknown failure";
    }
    channel->try_send(boost::system::error_code{}, std::move(outcome));
  });
  if (!timeout) {
    auto outcome = co_await channel->async_receive(asio::use_awaitable);
    co_return std::move(*outcome);
  }
  asio::steady_timer timer(executor, *timeout);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (channel->async_receive(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(*std::get<0>(first));
}

Result<std::shared_ptr<const platform::ChildConfinement>> confine_rg(
    const std::filesystem::path& canonical_root, const std::filesystem::path& program,
    const RgSettings& settings) {
  if (settings.landlock_abi < 1) return unexpected(std::string("the kernel offers no Landlock"));
  auto root = platform::open_canonical_directory(canonical_root, platform::OpenIntent::Lookup);
  if (!root) return unexpected(platform::os_error_text(root.error()));
  platform::ConfinedReads reads;
  reads.folder = &*root;
  reads.program = program;
  reads.files = rg_reads_beyond_root(canonical_root, settings.config_path);
  return platform::confine_child_reads(reads, settings.landlock_abi);
}

}  // namespace

std::uint64_t effective_search_limit(std::uint64_t requested) {
  return requested >= kMinLimit && requested <= kMaxLimit ? requested : kLimitOutOfRange;
}

RgSettings rg_settings_of_this_program() {
  RgSettings settings;
  settings.exe_dir = platform::exe_dir_if_known();
  settings.search_path = platform::env_var("PATH");
  if (auto config = platform::env_var("RIPGREP_CONFIG_PATH"); config && !config->empty()) {
    settings.config_path = std::filesystem::path(*config);
  }
  settings.landlock_abi = platform::landlock_abi();
  return settings;
}

asio::awaitable<RipgrepResponse> handle_ripgrep_search(RipgrepRequest request,
                                                       rt::BlockingPool& blocking,
                                                       const RgSettings& settings) {
  const std::uint64_t limit = effective_search_limit(request.limit);
  co_return co_await run_ripgrep_search(std::move(request), limit, blocking, settings);
}

std::optional<std::string> check_search_query(std::string_view query) {
  if (utf8::trim(query).empty()) return std::string(kEmptyQuery);
  if (utf8::count_chars(query) > kMaxQueryChars) return std::string(kQueryTooLong);
  if (has_nested_quantifier(query)) return fmt::format(fmt::runtime(kNestedQuantifier), query);
  if (has_large_repetition(query)) return fmt::format(fmt::runtime(kRepetitionTooLarge), query);
  return std::nullopt;
}

asio::awaitable<RipgrepResponse> run_ripgrep_search(RipgrepRequest request, std::uint64_t limit,
                                                    rt::BlockingPool& blocking,
                                                    const RgSettings& settings,
                                                    std::chrono::milliseconds rg_timeout) {
  if (auto refusal = check_search_query(request.query)) co_return search_failure(*refusal);
  auto root = resolve_in_workspace(request.root, ".");
  if (!root) co_return search_failure(format_path_guard_error(root.error()));
  auto rg = co_await search_with_rg(*root, request.query, request.glob, limit, blocking, settings,
                                    rg_timeout);
  if (rg) co_return std::move(*rg);
  log::debug(log::target::kRipgrepSearch, kFallbackLog, rg.error());
  co_return co_await search_builtin(*root, std::move(request.query), std::move(request.glob), limit,
                                    blocking);
}

Expected<std::filesystem::path, std::string> locate_rg(const RgSettings& settings) {
  const std::string program = std::string(kRgProgram) + std::string(platform::kExeSuffix);
  if (const auto& dir = settings.exe_dir) {
    for (const auto& candidate :
         {*dir / program, *dir / "sidecar" / program, *dir / "resources" / program}) {
      std::error_code ignored;
      if (std::filesystem::is_regular_file(candidate, ignored)) return candidate;
    }
  }
  if (settings.search_path) {
    if (auto found = platform::find_on_path(program, *settings.search_path)) return *found;
  }
  return unexpected(std::string(kRgNotFound));
}

asio::awaitable<Expected<RipgrepResponse, std::string>> search_with_rg(
    std::filesystem::path canonical_root, std::string query, std::optional<std::string> glob,
    std::uint64_t limit, rt::BlockingPool& blocking, const RgSettings& settings,
    std::chrono::milliseconds timeout) {
  auto program = locate_rg(settings);
  if (!program) co_return unexpected(std::move(program.error()));
  // An argument ends at its first NUL on the way to the child, so rg would search for less than
  // was asked: refuse to start it, as the system does for such an argument.
  if (query.find('\0') != std::string::npos || (glob && glob->find('\0') != std::string::npos)) {
    co_return unexpected(fmt::format(fmt::runtime(kRgRunFailed), kNulInArgument));
  }
  platform::Command command;
  command.program = std::move(*program);
  // JSON records: a Linux name may hold ':' and line ends, and rg writes warnings among its
  // results (a binary file stopped after a match), which its plain output cannot tell apart.
  command.args = {"--line-number", "--no-heading",        "--json", "--color",       "never",
                  "--max-count",   std::to_string(limit), "-e",     std::move(query)};
  if (glob) {
    command.args.push_back("--glob");
    command.args.push_back(std::move(*glob));
  }
  // rg reads the configuration the settings name, and no other that the environment may name.
  command.env = {{"RIPGREP_CONFIG_PATH", settings.config_path.value_or("").native()}};
  command.working_dir = canonical_root;
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Capture;
  command.stderr_mode = platform::Stdio::Capture;

  auto control = std::make_shared<platform::RunControl>();
  // The confinement is prepared on the pool too: it opens files, and once per rg program asks
  // the loader which libraries rg needs.
  auto job = [command = std::move(command), control, root = std::move(canonical_root),
              settings]() -> Expected<platform::CapturedRun, std::string> {
    // rg opens what it lists by name, so a folder swapped for a link meanwhile would lead it
    // outside the root: the kernel keeps it beneath the root, decided on the root's descriptor.
    // Where the kernel cannot, rg is not run at all and the built-in search answers.
    auto confinement = confine_rg(root, command.program, settings);
    if (!confinement) {
      return unexpected(fmt::format(fmt::runtime(kRgUnconfined), confinement.error()));
    }
    platform::Command confined = command;
    confined.confinement = std::move(*confinement);
    auto run = platform::run_captured(confined, control);
    if (!run) return unexpected(fmt::format(fmt::runtime(kRgRunFailed), run.error()));
    return std::move(*run);
  };
  auto outcome = co_await run_on_pool(blocking, std::move(job), timeout);
  if (!outcome) {
    // We end rg rather than leave it running: nobody would ever read its output.
    control->kill();
    co_return unexpected(std::string(kRgTimedOut));
  }
  if (!outcome->value) {
    co_return unexpected(fmt::format(fmt::runtime(kRgTaskFailed), outcome->failure));
  }
  if (!*outcome->value) co_return unexpected(std::move(outcome->value->error()));
  const platform::CapturedRun& run = **outcome->value;
  if (run.status.code == 0) co_return parse_rg_output(run.stdout_bytes, limit);
  if (run.status.code == 1) co_return search_success({}, false, rg_engine_name());
  const std::string stderr_text = utf8::to_lossy(run.stderr_bytes);
  co_return unexpected(format_rg_exit_error(run.status.code, utf8::trim(stderr_text)));
}

std::string format_rg_exit_error(std::optional<int> code, std::string_view stderr_text) {
  const std::string shown = code ? fmt::format("Some({})", *code) : std::string("None");
  return fmt::format(fmt::runtime(kRgExitError), shown, stderr_text);
}

std::string rg_engine_name() {
  return std::string(kRgEngineName);
}

asio::awaitable<RipgrepResponse> search_builtin(std::filesystem::path canonical_root,
                                                std::string query, std::optional<std::string> glob,
                                                std::uint64_t limit, rt::BlockingPool& blocking) {
  auto compiled = compile_search_regex(query);
  if (!compiled) {
    co_return search_failure(fmt::format(fmt::runtime(kRegexCompileFailed), compiled.error()));
  }
  std::shared_ptr<const RE2> regex = std::move(*compiled);
  // A glob that does not compile means no filter.
  std::optional<SearchGlob> matcher;
  if (glob) matcher = SearchGlob::compile(*glob);
  auto job = [root = std::move(canonical_root), regex, matcher = std::move(matcher), limit] {
    return fallback_search(root, *regex, matcher, limit);
  };
  auto outcome = co_await run_on_pool(blocking, std::move(job), std::nullopt);
  if (!outcome->value) {
    co_return search_failure(fmt::format(fmt::runtime(kBuiltinTaskFailed), outcome->failure));
  }
  co_return std::move(*outcome->value);
}

}  // namespace zoravik::tools
