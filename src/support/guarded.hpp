#pragma once
// A value behind a lock that remembers when a holder left by an exception ("poisoned"), so that
// each user can take its own fallback instead of reading a half-written value.
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace zoravik {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn with exclusive access. Returns false (and does not call fn) when the lock is
  // poisoned. An exception leaving fn poisons the lock and propagates.
  template <class Fn>
  bool with(Fn&& fn) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return false;
    run_poisoning(std::forward<Fn>(fn), value_);
    return true;
  }

  // Like with(), but returns fn's result; nullopt when poisoned.
  template <class Fn>
  auto with_result(Fn&& fn) -> std::optional<std::invoke_result_t<Fn, T&>> {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    std::optional<std::invoke_result_t<Fn, T&>> out;
    run_poisoning([&](T& v) { out.emplace(fn(v)); }, value_);
    return out;
  }

  // Shared (read) access; only meaningful with a shared mutex, otherwise exclusive.
  template <class Fn>
  auto read(Fn&& fn) const -> std::optional<std::invoke_result_t<Fn, const T&>> {
    auto lock = lock_shared();
    if (poisoned_) return std::nullopt;
    return fn(value_);
  }

  // Copy of the value, or nullopt when poisoned.
  std::optional<T> get() const {
    return read([](const T& v) { return v; });
  }

  bool poisoned() const {
    auto lock = lock_shared();
    return poisoned_;
  }

 private:
  template <class Fn>
  void run_poisoning(Fn&& fn, T& value) {
    try {
      fn(value);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  auto lock_shared() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      return std::shared_lock(mutex_);
    } else {
      return std::unique_lock(mutex_);
    }
  }

  mutable Mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// Reader-writer flavour.
template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace zoravik
