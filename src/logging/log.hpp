#pragma once
// Structured log lines on standard output: timestamp, level, target, message.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zoravik::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets: the program's own module names.
namespace target {
inline constexpr std::string_view kApp = "zoravik_desktop";
inline constexpr std::string_view kNodeSidecar = "zoravik_desktop::node_sidecar";
inline constexpr std::string_view kToolsServer = "zoravik_desktop::tools_server";
inline constexpr std::string_view kGlobScan = "zoravik_desktop::tools::glob_scan";
inline constexpr std::string_view kRipgrepSearch = "zoravik_desktop::tools::ripgrep_search";
inline constexpr std::string_view kTray = "zoravik_desktop::tray";
inline constexpr std::string_view kUpdater = "zoravik_desktop::updater";
}  // namespace target

// Installs the process-wide dispatcher from DRAV_LOG and NO_COLOR.
void install_from_environment();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (enabled(level, target))
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Debug, target, f, std::forward<Args>(a)...);
}

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// For tests: while alive, every event of every level and target is also handed to the callback
// (regardless of the installed filter). One capture at a time.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // True when some record has exactly this level, target and message.
  bool contains(Level level, std::string_view target, std::string_view message) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zoravik::log
