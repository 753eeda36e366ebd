#include "shell/tray.hpp"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace zoravik::shell {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
// The toolkit's window for an icon embedded by an X11 tray host.
constexpr std::string_view kIconWindowClass = "QSystemTrayIconSys";
constexpr const char* kWatchedProperty = "zoravikTrayWatched";

// Menu texts are shown as given: '&' would otherwise mark a mnemonic.
QString literal_menu_text(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

LeftReleaseWatcher::LeftReleaseWatcher(std::function<void()> on_release)
    : on_release_(std::move(on_release)) {
  find_icon_window();
}

void LeftReleaseWatcher::find_icon_window() {
  if (icon_window_) return;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (std::string_view(widget->metaObject()->className()) != kIconWindowClass) continue;
    if (widget->property(kWatchedProperty).toBool()) continue;  // another tray's
    watch(widget);
    return;
  }
}

void LeftReleaseWatcher::watch(QWidget* window) {
  if (icon_window_) icon_window_->removeEventFilter(this);
  window->setProperty(kWatchedProperty, true);
  window->installEventFilter(this);
  icon_window_ = window;
  pressed_ = armed_ = false;
}

bool LeftReleaseWatcher::defer_to_release() {
  find_icon_window();
  armed_ = icon_window_ && pressed_;
  return armed_;
}

bool LeftReleaseWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched != icon_window_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      const bool click = std::exchange(armed_, false) &&
                         icon_window_->rect().contains(mouse->position().toPoint());
      pressed_ = false;
      if (click) on_release_();
      return false;
    }
    case QEvent::MouseButtonPress:
      pressed_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
      armed_ = false;
      return false;
    // A pointer that left or an icon that went takes the press with it: its release may never
    // come here.
    case QEvent::Leave:
    case QEvent::Hide:
      pressed_ = armed_ = false;
      return false;
    default:
      return false;
  }
}

Result<QIcon> icon_from_rgba(const Icon& icon) {
  const std::size_t expected = std::size_t{icon.width} * icon.height * kBytesPerPixel;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) {
    return unexpected(fmt::format("invalid icon: {} bytes for {} x {} pixels", icon.rgba.size(),
                                  icon.width, icon.height));
  }
  const QImage view(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                    static_cast<qsizetype>(icon.width * kBytesPerPixel), QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

Result<std::unique_ptr<Tray>> Tray::build(TraySpec spec, AppHandle& app) {
  auto qicon = icon_from_rgba(spec.icon);
  if (!qicon) return unexpected(qicon.error());

  std::unique_ptr<Tray> tray(new Tray());
  tray->spec_ = std::move(spec);
  tray->app_ = &app;
  tray->menu_ = std::make_unique<QMenu>();
  for (const MenuItem& item : tray->spec_.menu) {
    if (item.separator) {
      tray->menu_->addSeparator();
      continue;
    }
    QAction* action = tray->menu_->addAction(literal_menu_text(item.label));
    action->setEnabled(item.enabled);
    // Text after a tab only shows beside the label: no key combination is registered, unless
    // the item asks for one itself.
    action->setShortcut(item.accelerator ? QKeySequence(QString::fromStdString(*item.accelerator))
                                         : QKeySequence());
    action->setShortcutContext(Qt::WidgetShortcut);
    const std::string id = item.id;
    Tray* self = tray.get();
    QObject::connect(action, &QAction::triggered, [self, id] {
      if (self->spec_.on_menu_event) self->spec_.on_menu_event(*self->app_, id);
    });
  }

  tray->icon_ = std::make_unique<QSystemTrayIcon>(*qicon);
  tray->icon_->setToolTip(QString::fromStdString(tray->spec_.tooltip));
  tray->icon_->setContextMenu(tray->menu_.get());
  Tray* self = tray.get();
  QObject::connect(
      tray->icon_.get(), &QSystemTrayIcon::activated,
      [self](QSystemTrayIcon::ActivationReason reason) { self->on_activated(reason); });
  tray->icon_->show();
  // After show(): that is when the toolkit makes the icon's window, if a tray host is there.
  tray->left_release_ = std::make_unique<LeftReleaseWatcher>([self] { self->on_left_click(); });
  return tray;
}

Tray::~Tray() {
  if (icon_) icon_->hide();
}

void Tray::on_left_click() {
  if (spec_.show_menu_on_left_click) menu_->popup(QCursor::pos());
  if (spec_.on_icon_event) {
    spec_.on_icon_event(*app_,
                        {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  }
}

void Tray::on_activated(QSystemTrayIcon::ActivationReason reason) {
  TrayIconEvent event;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      // An X11 tray reports the press; other hosts report a finished click.
      if (!left_release_->defer_to_release()) on_left_click();
      return;
    case QSystemTrayIcon::DoubleClick:
      event = {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up};
      break;
    case QSystemTrayIcon::MiddleClick:
      event = {TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up};
      break;
    default:
      return;  // the context menu opens by itself on a right click
  }
  if (spec_.on_icon_event) spec_.on_icon_event(*app_, event);
}

}  // namespace zoravik::shell
