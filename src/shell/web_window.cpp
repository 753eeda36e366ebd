/*
 * WebWindow is a top-level web view set up from window settings. It loads the app content, injects
 * a bridge script and a web channel so the page can reach the Bridge object, and turns the
 * toolkit's close, resize, move, activation and theme events into WindowEvents for its handlers.
 * Scripts asked for during a load are queued and run when that load finishes. WindowHandle passes
 * each of its calls to the loop thread through loop_.call; there a guarded pointer is checked
 * first, so a window that is gone yields an error rather than being touched.
 */
#include "shell/web_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cmath>

#include "shell/app_scheme.hpp"

namespace zoravik::shell {
namespace {

constexpr std::string_view kWindowGone = "the window no longer exists";
constexpr const char* kBridgeObjectName = "zoravik";
constexpr const char* kBridgeScriptName = "zoravik-ipc";

// std::lround rounds halves away from zero: 99.5 gives 100 and -0.5 gives -1.
int logical(double units) {
  return static_cast<int>(std::lround(units));
}

// Injected at document creation, in the main world of the top frame only, so the bridge exists
// before any page script of each new main document runs; the channel is bound to that same world.
void inject_bridge(QWebEnginePage& page, QWebChannel& channel) {
  QWebEngineScript script;
  script.setName(kBridgeScriptName);
  script.setSourceCode(QString::fromStdString(bridge_script()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page.scripts().insert(script);
  page.setWebChannel(&channel, QWebEngineScript::MainWorld);
}

// An explicit position wins over centering. Centering uses the current client size, so it must
// follow the resize: 800 x 600 on an available area of 1920 x 1040 at the origin puts the top-left
// at (560, 220). With no primary screen the window stays where it is.
void place(QWidget& window, const config::WindowSettings& settings) {
  if (settings.position) {
    window.move(logical(settings.position->x), logical(settings.position->y));
    return;
  }
  if (!settings.center) return;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame(QPoint(0, 0), window.size());
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

}  // namespace

// The bridge and channel are parented to this window, so the toolkit deletes them with it.
WebWindow::WebWindow(const config::WindowSettings& settings, QWebEngineProfile* profile,
                     Bridge::InvokeFn on_invoke, std::function<void(WebWindow&)> on_closed)
    : label_(settings.label),
      drops_enabled_(settings.drag_drop_enabled),
      bridge_(new Bridge(std::move(on_invoke), this)),
      channel_(new QWebChannel(this)),
      on_closed_(std::move(on_closed)) {
  auto* page = new QWebEnginePage(profile, this);
  setPage(page);
  // Registered under the name the injected bridge script uses before the page can load anything.
  channel_->registerObject(kBridgeObjectName, bridge_);
  inject_bridge(*page, *channel_);

  setWindowTitle(QString::fromStdString(settings.title));
  // Starts from the current flags and only adds or removes hints, so every other default hint is
  // kept.
  Qt::WindowFlags flags = windowFlags();
  if (!settings.decorations) flags |= Qt::FramelessWindowHint;
  if (settings.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (settings.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  if (!settings.maximizable) flags &= ~Qt::WindowMaximizeButtonHint;
  if (!settings.minimizable) flags &= ~Qt::WindowMinimizeButtonHint;
  if (!settings.closable) flags &= ~Qt::WindowCloseButtonHint;
  setWindowFlags(flags);
  // The page never sees files dropped on the window; the engine's own child widget takes
  // drops unless told otherwise (childEvent).
  setAcceptDrops(drops_enabled_);

  resize(logical(settings.size.width), logical(settings.size.height));
  if (settings.min_size) {
    setMinimumSize(logical(settings.min_size->width), logical(settings.min_size->height));
  }
  if (settings.max_size) {
    setMaximumSize(logical(settings.max_size->width), logical(settings.max_size->height));
  }
  // Fixed at the size left after resize and the min and max limits, so those limits decide the
  // final size.
  if (!settings.resizable) setFixedSize(size());
  place(*this, settings);
  // A native window exists from now on, mapped or not, so outside tools can find it.
  winId();

  // loading_ guards run_script; it is also set by hand below, because a script asked for before
  // loadStarted arrives must still wait.
  QObject::connect(page, &QWebEnginePage::loadStarted, this, [this] { loading_ = true; });
  QObject::connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    loading_ = false;
    // The queue is taken out first, so a script that queues another during this loop does not
    // change the vector being walked. The load's success flag is ignored: queued scripts run even
    // after a failed load.
    auto scripts = std::move(pending_scripts_);
    pending_scripts_.clear();
    for (const auto& script : scripts) this->page()->runJavaScript(script);
  });
  loading_ = true;
  page->load(app_url(settings.content_path));
  // Fullscreen takes precedence over maximized; an invisible window is not shown in either state.
  if (settings.visible) {
    if (settings.fullscreen) {
      showFullScreen();
    } else if (settings.maximized) {
      showMaximized();
    } else {
      show();
    }
  }
}

WebWindow::~WebWindow() {
  // The page must go before the profile it was made with; it is a child, so delete it first.
  delete page();
}

// Queued scripts keep their order and run after the current load ends.
void WebWindow::run_script(const QString& script) {
  if (loading_) {
    pending_scripts_.push_back(script);
    return;
  }
  page()->runJavaScript(script);
}

void WebWindow::add_event_handler(std::function<void(const WindowEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

// Runs on a copy, so handlers added by a handler first see the next event.
void WebWindow::deliver(const WindowEvent& event) {
  // A handler may add handlers; run the ones present now.
  const auto handlers = handlers_;
  for (const auto& handler : handlers) handler(event);
}

// Logical size times the ratio, rounded: width 801 at ratio 1.5 gives 1202.
PhysicalSize WebWindow::physical_inner_size() const {
  const double ratio = devicePixelRatioF();
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(width() * ratio)),
                      static_cast<std::uint32_t>(std::lround(height() * ratio))};
}

// The inverse: 1202 / 1.5 rounds back to 801.
void WebWindow::set_physical_inner_size(PhysicalSize size) {
  const double ratio = devicePixelRatioF();
  resize(static_cast<int>(std::lround(size.width / ratio)),
         static_cast<int>(std::lround(size.height / ratio)));
}

// Handlers run synchronously. Any of them calling prevent_close cancels the close; that callback
// refers to a local flag, so it is only valid during deliver.
void WebWindow::closeEvent(QCloseEvent* event) {
  bool prevented = false;
  deliver(WindowEvent{WindowEventKind::CloseRequested, {}, [&prevented] { prevented = true; }});
  if (prevented) {
    event->ignore();
    return;
  }
  event->accept();
  on_closed_(*this);
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  deliver(WindowEvent{WindowEventKind::Resized, physical_inner_size(), {}});
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  deliver(WindowEvent{WindowEventKind::Moved, {}, {}});
}

// ActivationChange comes both when the window gains focus and when it loses it; each sends
// Focused.
void WebWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) {
    deliver(WindowEvent{WindowEventKind::Focused, {}, {}});
  } else if (event->type() == QEvent::ThemeChange) {
    deliver(WindowEvent{WindowEventKind::ThemeChanged, {}, {}});
  }
}

// Each widget child added while drops are off, the engine's included, gets drops refused and this
// window's filter.
void WebWindow::childEvent(QChildEvent* event) {
  QWebEngineView::childEvent(event);
  if (drops_enabled_ || event->type() != QEvent::ChildAdded) return;
  if (auto* child = qobject_cast<QWidget*>(event->child())) {
    child->setAcceptDrops(false);
    child->installEventFilter(this);
  }
}

// Drag and drop events reaching a filtered child are ignored and consumed, so the engine never
// sees a drop.
bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      event->ignore();
      return true;
    default:
      return QWebEngineView::eventFilter(watched, event);
  }
}

// The guarded pointer is copied into the task and tested on the loop thread; a closed window gives
// the error text, so Fn's result type must accept unexpected.
template <class Fn>
auto WindowHandle::with_window(Fn fn) -> std::invoke_result_t<Fn, WebWindow&> {
  return loop_.call(
      [window = window_, fn = std::move(fn)]() -> std::invoke_result_t<Fn, WebWindow&> {
        if (window.isNull()) return unexpected(std::string(kWindowGone));
        return fn(*window);
      });
}

Status WindowHandle::show() {
  return with_window([](WebWindow& w) -> Status {
    w.show();
    return {};
  });
}

Status WindowHandle::hide() {
  return with_window([](WebWindow& w) -> Status {
    w.hide();
    return {};
  });
}

Status WindowHandle::unminimize() {
  return with_window([](WebWindow& w) -> Status {
    // Only the minimized bit is cleared and Active is added, so a maximized or fullscreen state
    // survives.
    if (w.windowState() & Qt::WindowMinimized) {
      w.setWindowState((w.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    }
    return {};
  });
}

Status WindowHandle::set_focus() {
  return with_window([](WebWindow& w) -> Status {
    w.raise();
    w.activateWindow();
    return {};
  });
}

Result<bool> WindowHandle::is_maximized() {
  return with_window([](WebWindow& w) -> Result<bool> { return w.isMaximized(); });
}

Result<bool> WindowHandle::is_visible() {
  return with_window([](WebWindow& w) -> Result<bool> { return w.isVisible(); });
}

Result<PhysicalSize> WindowHandle::inner_size() {
  return with_window([](WebWindow& w) -> Result<PhysicalSize> { return w.physical_inner_size(); });
}

Status WindowHandle::set_inner_size(PhysicalSize size) {
  return with_window([size](WebWindow& w) -> Status {
    w.set_physical_inner_size(size);
    return {};
  });
}

Status WindowHandle::eval(const std::string& script) {
  // The script is captured by value because the task runs later on the loop thread.
  return with_window([script](WebWindow& w) -> Status {
    w.run_script(QString::fromStdString(script));
    return {};
  });
}

// The result is dropped: if the window is gone, the handler is discarded without notice.
void WindowHandle::on_window_event(std::function<void(const WindowEvent&)> handler) {
  (void)with_window([handler = std::move(handler)](WebWindow& w) -> Status {
    w.add_event_handler(handler);
    return {};
  });
}

}  // namespace zoravik::shell
