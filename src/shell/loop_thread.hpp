#pragma once
// Runs work on the event-loop thread: directly when already there, otherwise posted to the loop
// while the caller waits for the answer.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "support/expected.hpp"

namespace zoravik::shell {

inline constexpr std::string_view kLoopGone = "the window shell's event loop has ended";

class LoopThread {
 public:
  // anchor lives on the event-loop thread for as long as the process runs.
  explicit LoopThread(QObject* anchor) : anchor_(anchor), waiting_(std::make_shared<Waiting>()) {}

  bool on_loop() const { return QThread::currentThread() == anchor_->thread(); }

  // fn returns a Status or a Result; a loop that drops the work, or that was closed, answers
  // with kLoopGone.
  template <class Fn>
  auto call(Fn fn) const -> std::invoke_result_t<Fn> {
    using R = std::invoke_result_t<Fn>;
    if (on_loop()) return fn();
    auto pending = std::make_shared<Pending<R>>();
    auto future = pending->promise.get_future();
    const auto id =
        waiting_->add([pending] { pending->answer(unexpected(std::string(kLoopGone))); });
    if (!id) return unexpected(std::string(kLoopGone));
    auto shared_fn = std::make_shared<Fn>(std::move(fn));
    const bool posted = QMetaObject::invokeMethod(
        anchor_,
        [pending, shared_fn, waiting = waiting_, id = *id] {
          if (pending->claim()) pending->promise.set_value((*shared_fn)());
          waiting->remove(id);
        },
        Qt::QueuedConnection);
    if (!posted) {
      waiting_->remove(*id);
      return unexpected(std::string(kLoopGone));
    }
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

  // From here on the loop thread may itself wait for other threads (the exit handling waits for
  // the sidecars' shutdown on the run time): every call still waiting for the loop, and every
  // later one, is answered at once with kLoopGone, so no thread waits for the loop while the
  // loop waits for it.
  void close() const { waiting_->close(); }

 private:
  template <class R>
  struct Pending {
    std::promise<R> promise;
    std::atomic<bool> claimed{false};
    // The first of the loop and close() to get here answers.
    bool claim() { return !claimed.exchange(true); }
    void answer(R value) {
      if (claim()) promise.set_value(std::move(value));
    }
  };

  // The calls waiting for an answer, each with the way to release it.
  class Waiting {
   public:
    std::optional<std::uint64_t> add(std::function<void()> release) {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      const std::uint64_t id = next_id_++;
      releases_.emplace(id, std::move(release));
      return id;
    }
    void remove(std::uint64_t id) {
      std::lock_guard lock(mutex_);
      releases_.erase(id);
    }
    void close() {
      std::map<std::uint64_t, std::function<void()>> released;
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
        released.swap(releases_);
      }
      for (auto& [id, release] : released) release();
    }

   private:
    std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> releases_;
  };

  QPointer<QObject> anchor_;
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace zoravik::shell
