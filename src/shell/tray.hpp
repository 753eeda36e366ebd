#pragma once
// The tray icon with its menu, built from a TraySpec.
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

#include "shell_api/shell_api.hpp"

namespace zoravik::shell {

// Qt reports a left click on an X11 tray icon from the icon's press handler; a click counts at
// its release. Only the icon's own window is watched, and only while a press on it is held.
class LeftReleaseWatcher final : public QObject {
 public:
  explicit LeftReleaseWatcher(std::function<void()> on_release);
  // For an activation that arrives now: true when it comes from a left press on the icon's
  // window that is still held, so that on_release runs when that press is released over it.
  // False on hosts that report finished clicks (no icon window of ours, no button held).
  bool defer_to_release();
  // Watches `window` as the icon's (the toolkit makes it when a tray host embeds the icon;
  // the watcher finds it by itself).
  void watch(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void find_icon_window();

  std::function<void()> on_release_;
  QPointer<QWidget> icon_window_;
  bool pressed_ = false;  // a left press on the icon, not yet released, still over it
  bool armed_ = false;    // that press's release completes a click
};

class Tray {
 public:
  // Handlers get the application through app; it outlives the tray.
  static Result<std::unique_ptr<Tray>> build(TraySpec spec, AppHandle& app);
  ~Tray();

  QSystemTrayIcon& icon() { return *icon_; }
  LeftReleaseWatcher& left_release() { return *left_release_; }
  QMenu& menu() { return *menu_; }

 private:
  Tray() = default;
  void on_activated(QSystemTrayIcon::ActivationReason reason);
  void on_left_click();

  TraySpec spec_;
  AppHandle* app_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<LeftReleaseWatcher> left_release_;
};

// A toolkit icon from RGBA bytes; an error when the bytes do not match the size.
Result<QIcon> icon_from_rgba(const Icon& icon);

}  // namespace zoravik::shell
