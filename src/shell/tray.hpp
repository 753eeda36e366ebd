#pragma once
// The tray icon with its menu, built from a TraySpec.
#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

#include "shell_api/shell_api.hpp"

namespace zoravik::shell {

class Tray {
 public:
  // Handlers get the application through app; it outlives the tray.
  static Result<std::unique_ptr<Tray>> build(TraySpec spec, AppHandle& app);
  ~Tray();

  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }

 private:
  Tray() = default;
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  TraySpec spec_;
  AppHandle* app_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// A toolkit icon from RGBA bytes; an error when the bytes do not match the size.
Result<QIcon> icon_from_rgba(const Icon& icon);

}  // namespace zoravik::shell
