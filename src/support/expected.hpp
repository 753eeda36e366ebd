/*
 * Holds either a value of T or an error of E in one std::variant, index 0 for the value and index
 * 1 for the error, so has_value() is an index test. A value is built from anything that converts
 * to T, while an error enters only through an Unexpected, which unexpected() builds with the
 * decayed argument type. The void specialization keeps a flag beside a default-constructed error.
 * Result and Status fix the error type to a message string.
 */
#pragma once
// A small std::expected stand-in: the toolchains we build with (g++ 12 in C++20 mode, clang 14 for
// the fuzzers) have no <expected>. Same names and semantics as the C++23 type, for the subset we
// use.
#include <cassert>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zoravik {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

class BadExpectedAccess : public std::logic_error {
 public:
  BadExpectedAccess() : std::logic_error("value() called on an Expected that holds an error") {}
};

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}
  // Excluding Expected itself and Unexpected<E> sends copies to the copy constructor and errors to
  // the constructor below, even when T could be built from them.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Expected(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Any Unexpected<G> is accepted; its error is moved out and must convert to E.
  template <class G>
  Expected(Unexpected<G> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The comma operator runs checked() first, so an error state throws BadExpectedAccess before
  // std::get is reached.
  T& value() & { return checked(), std::get<0>(storage_); }
  const T& value() const& { return checked(), std::get<0>(storage_); }
  T&& value() && { return checked(), std::move(std::get<0>(storage_)); }
  // Unchecked: on an error state std::get throws std::bad_variant_access instead, and the same
  // holds for error() called on a value.
  T& operator*() & { return std::get<0>(storage_); }
  const T& operator*() const& { return std::get<0>(storage_); }
  T&& operator*() && { return std::move(std::get<0>(storage_)); }
  T* operator->() { return &std::get<0>(storage_); }
  const T* operator->() const { return &std::get<0>(storage_); }

  E& error() & { return std::get<1>(storage_); }
  const E& error() const& { return std::get<1>(storage_); }
  E&& error() && { return std::move(std::get<1>(storage_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the value, or converts the fallback to T; e.g. a Result<int> holding an error gives 0
    // for value_or(0).
    return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void checked() const {
    if (!has_value()) throw BadExpectedAccess();
  }
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(std::move(error).error()), has_error_(true) {}

  bool has_value() const { return !has_error_; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (has_error_) throw BadExpectedAccess();
  }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  // Default-constructed while holding success, so E needs a default constructor here.
  E error_{};
  bool has_error_ = false;
};

// The generic error value of the system: a message text and nothing more.
using Error = std::string;
template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

}  // namespace zoravik
