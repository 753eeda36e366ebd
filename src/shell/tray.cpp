#include "shell/tray.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <fmt/format.h>

#include <utility>

namespace zoravik::shell {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// Menu texts are shown as given: '&' would otherwise mark a mnemonic.
QString literal_menu_text(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

LeftReleaseWatcher::LeftReleaseWatcher(std::function<void()> on_release)
    : on_release_(std::move(on_release)) {
  QCoreApplication::instance()->installEventFilter(this);
}

bool LeftReleaseWatcher::defer_to_release() {
  if (!pressed_) return false;
  armed_ = pressed_;
  return true;
}

bool LeftReleaseWatcher::eventFilter(QObject* watched, QEvent* event) {
  // The toolkit's windows see each mouse event before their widgets; the widgets count.
  if (!watched->isWidgetType()) return false;
  const bool press = event->type() == QEvent::MouseButtonPress;
  const bool release = event->type() == QEvent::MouseButtonRelease;
  if (!press && !release) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (press) {
    pressed_ = widget;
    return false;
  }
  const QPointer<QWidget> armed = std::exchange(armed_, nullptr);
  pressed_ = nullptr;
  if (armed == widget && widget->rect().contains(mouse->position().toPoint())) on_release_();
  return false;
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
  tray->left_release_ = std::make_unique<LeftReleaseWatcher>([self] { self->on_left_click(); });
  QObject::connect(
      tray->icon_.get(), &QSystemTrayIcon::activated,
      [self](QSystemTrayIcon::ActivationReason reason) { self->on_activated(reason); });
  tray->icon_->show();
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
