#pragma once
// A top-level web view window and its toolkit-free handle.
#include <QPointer>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/loop_thread.hpp"
#include "shell_api/shell_api.hpp"

class QWebChannel;
class QWebEngineProfile;

namespace zoravik::shell {

class WebWindow final : public QWebEngineView {
 public:
  // on_closed runs on the loop thread after a close request that nobody prevented.
  WebWindow(const config::WindowSettings& settings, QWebEngineProfile* profile,
            Bridge::InvokeFn on_invoke, std::function<void(WebWindow&)> on_closed);
  ~WebWindow() override;

  const std::string& label() const { return label_; }
  Bridge& bridge() { return *bridge_; }
  void add_event_handler(std::function<void(const WindowEvent&)> handler);
  void deliver(const WindowEvent& event);

  // Runs a script in the page; while a page is still loading it waits for that load to end, so
  // that it runs in the document the window is about to show.
  void run_script(const QString& script);

  PhysicalSize physical_inner_size() const;
  void set_physical_inner_size(PhysicalSize size);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string label_;
  bool drops_enabled_;
  Bridge* bridge_;        // owned by this window
  QWebChannel* channel_;  // owned by this window
  std::function<void(WebWindow&)> on_closed_;
  bool loading_ = false;
  std::vector<QString> pending_scripts_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
};

// The program's handle of a window: every call is answered on the loop thread.
class WindowHandle final : public Window {
 public:
  WindowHandle(std::string label, QPointer<WebWindow> window, LoopThread loop)
      : label_(std::move(label)), window_(std::move(window)), loop_(loop) {}

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Result<PhysicalSize> inner_size() override;
  Status set_inner_size(PhysicalSize size) override;
  Status eval(const std::string& script) override;
  void on_window_event(std::function<void(const WindowEvent&)> handler) override;

 private:
  template <class Fn>
  auto with_window(Fn fn) -> std::invoke_result_t<Fn, WebWindow&>;

  std::string label_;
  QPointer<WebWindow> window_;
  LoopThread loop_;
};

}  // namespace zoravik::shell
