#pragma once
// A connection of our own to the X display, opened just before the toolkit starts: a display
// that cannot be reached ends the build at once, and its loss later is noticed even while the
// event loop is blocked (a sidecar's readiness wait), so the program can end through its ordered
// exit instead of waiting for the loop.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/local_socket.hpp"
#include "support/expected.hpp"

struct xcb_connection_t;

namespace zoravik::shell {

class DisplayWatch {
 public:
  // nullopt when the toolkit will not draw on an X display (no DISPLAY, another platform); an
  // error when the display cannot be reached.
  static Result<std::optional<std::unique_ptr<DisplayWatch>>> open();
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  // What runs (once, on the watch's thread) when the display goes; replaces the previous one.
  // A loss that happened already runs it at once.
  void on_lost(std::function<void()> handler);
  bool lost() const;

 private:
  DisplayWatch() = default;
  void fire();

  xcb_connection_t* connection_ = nullptr;
  std::unique_ptr<platform::HangupWatch> hangup_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  bool fired_ = false;
};

}  // namespace zoravik::shell
