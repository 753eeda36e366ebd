#pragma once
// What the program expects of its desktop window shell, free of any toolkit. The Qt shell in
// src/shell implements it; tests implement it with fakes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/expected.hpp"

namespace zoravik::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

enum class WindowEventKind {
  Resized,
  CloseRequested,
  Moved,
  Focused,
  ScaleFactorChanged,
  ThemeChanged,
  FileDrop,
  Destroyed
};

struct WindowEvent {
  WindowEventKind kind;
  PhysicalSize size;  // Resized: the new inner size
  // CloseRequested: tells the shell not to carry out this close.
  std::function<void()> prevent_close;
};

// A window of the shell. Every operation may be called from any thread; the shell forwards it to
// its event-loop thread and answers there.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Status eval(const std::string& script) = 0;
  // Handlers run on the event-loop thread for every event of this window.
  virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;
};

// Shared states keyed by type, one value per type.
class StateMap {
 public:
  // False when a value of this type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool separator = false;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

class AppHandle;

struct TraySpec {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool show_menu_on_left_click = true;
  std::function<void(AppHandle& app, const std::string& item_id)> on_menu_event;
  std::function<void(AppHandle& app, const TrayIconEvent& event)> on_icon_event;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// The running application, shared by handle with every task that needs it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual StateMap& state() = 0;
  virtual rt::Runtime& runtime() = 0;
  // The shell's own resource folder.
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual std::optional<Icon> default_window_icon() const = 0;
  virtual Status build_tray(TraySpec spec) = 0;
  // A desktop notification.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // Emits a page event to every listener (pages and the application).
  virtual Status emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The same with the payload given as JSON text, delivered as written so that key order is
  // kept (nlohmann::json sorts keys). The default parses it and calls emit().
  virtual Status emit_json_text(const std::string& event, const std::string& payload_json) {
    return emit(event, nlohmann::json::parse(payload_json));
  }
  // Listens on the application for a page event; the handler runs on the event-loop thread.
  virtual std::uint32_t listen(const std::string& event,
                               std::function<void(const nlohmann::json& payload)> handler) = 0;
  // Requests the application's exit with this code; the run events follow.
  virtual void exit(int code) = 0;
};

// One page-command call. Replies may be sent from any thread, once.
class Invocation {
 public:
  virtual ~Invocation() = default;
  virtual const std::string& command() const = 0;
  virtual const nlohmann::json& args() const = 0;  // an object keyed by argument name
  virtual std::shared_ptr<AppHandle> app() = 0;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string error) = 0;
  // Replies with one JSON value given as its text, sent as written so that key order is kept
  // (nlohmann::json sorts keys). The default parses it and calls resolve().
  virtual void resolve_json_text(std::string json_text) {
    resolve(nlohmann::json::parse(json_text));
  }

  // The named argument as a string, or the shell's argument error text.
  Result<std::string> string_arg(std::string_view name) const;
  // The shell's error text for a shared state that is not registered.
  std::string missing_state_error(std::string_view argument = "state") const;
};

// The page-command dispatcher: true when it handled (and will answer) the call.
using InvokeHandler = std::function<bool(std::shared_ptr<Invocation>)>;

}  // namespace zoravik::shell
