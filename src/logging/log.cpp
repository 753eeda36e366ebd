/*
 * Sends log events through a process-wide dispatcher, a Filter paired with an spdlog logger, to
 * standard output as "UTC time, level, target: message". The dispatcher starts with the default
 * filter and no colour. install_from_environment swaps in a new one atomically, and callers that
 * already loaded the old one keep it alive through its shared_ptr. While a Capture exists, every
 * event is also recorded, whatever the filter says.
 */
#include "logging/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "logging/filter.hpp"
#include "support/utf8.hpp"

namespace zoravik::log {
namespace {

// Right-aligned level, as "%5l" would be but with our names.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Every name is five characters wide, padded on the left, so the messages line up; trace and any
  // unlisted level print as TRACE.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      default:
        name = "TRACE";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  // Reached only for a value outside the enumerators.
  return spdlog::level::trace;
}

struct Dispatcher {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::shared_ptr<spdlog::logger> make_logger(bool colour) {
  spdlog::sink_ptr sink;
  if (colour) {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // %^ and %$ limit the colour to the level name that the '*' flag prints.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("zoravik", std::move(sink));
  // Letting every level through here leaves all filtering to Filter. flush_on(trace) flushes after
  // each line.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The function-local static is built on first use, so logging works before
// install_from_environment runs.
std::atomic<std::shared_ptr<Dispatcher>>& dispatcher() {
  static std::atomic<std::shared_ptr<Dispatcher>> instance{
      std::make_shared<Dispatcher>(Dispatcher{Filter::default_filter(), make_logger(false)})};
  return instance;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset: a bad DRAV_LOG gives the default filter, and a
  // bad NO_COLOR leaves colour on.
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {
std::atomic<std::shared_ptr<Capture::State>>& capture_slot() {
  static std::atomic<std::shared_ptr<Capture::State>> slot;
  return slot;
}
}  // namespace

void install_from_environment() {
  const auto no_color = env_text("NO_COLOR");
  // Colour is turned off only when NO_COLOR is set and non-empty; an empty NO_COLOR keeps colour.
  const bool colour = !(no_color && !no_color->empty());
  dispatcher().store(std::make_shared<Dispatcher>(
      Dispatcher{Filter::from_env(env_text("DRAV_LOG")), make_logger(colour)}));
}

bool enabled(Level level, std::string_view target) {
  // Reporting everything as enabled while a capture is installed makes emit format messages the
  // filter would reject, so they can be recorded.
  if (capture_slot().load()) return true;
  return dispatcher().load()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The record is stored before the filter check, so filtered-out events still reach the capture.
  if (auto capture = capture_slot().load()) {
    std::lock_guard lock(capture->mutex);
    capture->records.push_back({level, std::string(target), std::string(message)});
  }
  const auto d = dispatcher().load();
  if (!d->filter.enabled(level, target)) return;
  // The output holds "target: message" after the timestamp and the level.
  d->logger->log(to_spdlog(level), "{}: {}", target, message);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

Capture::Capture() : state_(std::make_shared<State>()) {
  // Storing the state replaces any capture already installed; write then holds its own shared_ptr,
  // which keeps the state alive during a push.
  capture_slot().store(state_);
}
Capture::~Capture() {
  // The slot is emptied even if a later Capture has replaced this one.
  capture_slot().store(nullptr);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so callers can read it while writes continue.
  return state_->records;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

}  // namespace zoravik::log
