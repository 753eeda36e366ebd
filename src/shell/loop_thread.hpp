#pragma once
// Runs work on the event-loop thread: directly when already there, otherwise posted to the loop
// while the caller waits for the answer.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>

#include "support/expected.hpp"

namespace zoravik::shell {

inline constexpr std::string_view kLoopGone = "the window shell's event loop has ended";

class LoopThread {
 public:
  // anchor lives on the event-loop thread for as long as the process runs.
  explicit LoopThread(QObject* anchor) : anchor_(anchor) {}

  bool on_loop() const { return QThread::currentThread() == anchor_->thread(); }

  // fn returns a Status or a Result; a loop that drops the work answers with kLoopGone.
  template <class Fn>
  auto call(Fn fn) const -> std::invoke_result_t<Fn> {
    using R = std::invoke_result_t<Fn>;
    if (on_loop()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto shared_fn = std::make_shared<Fn>(std::move(fn));
    const bool posted = QMetaObject::invokeMethod(
        anchor_, [promise, shared_fn] { promise->set_value((*shared_fn)()); },
        Qt::QueuedConnection);
    if (!posted) return unexpected(std::string(kLoopGone));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return unexpected(std::string(kLoopGone));
    }
  }

  // Queues fn on the loop without waiting; false when the loop cannot take it.
  bool post(std::function<void()> fn) const {
    return QMetaObject::invokeMethod(anchor_, std::move(fn), Qt::QueuedConnection);
  }

 private:
  QPointer<QObject> anchor_;
};

}  // namespace zoravik::shell
