#pragma once
// A one-shot channel without a value. The receiver completes when the sender sends or when the
// sender is dropped without sending.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "runtime/runtime.hpp"

namespace zoravik::rt {

class OneShotSender;
class OneShotReceiver;
std::pair<OneShotSender, OneShotReceiver> oneshot_channel(asio::any_io_executor executor);

namespace detail {
using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Fires the channel; false when it was already fired or the receiver is gone.
  bool send() {
    if (!channel_) return false;
    const bool sent = channel_->try_send(boost::system::error_code{});
    channel_.reset();
    return sent;
  }

 private:
  friend std::pair<OneShotSender, OneShotReceiver> oneshot_channel(asio::any_io_executor);
  explicit OneShotSender(std::shared_ptr<detail::SignalChannel> channel)
      : channel_(std::move(channel)) {}
  void close() {
    if (channel_) {
      channel_->close();
      channel_.reset();
    }
  }
  std::shared_ptr<detail::SignalChannel> channel_;
};

class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  // A receiver that is gone makes a later send() report false.
  ~OneShotReceiver() { close(); }

  // Completes once the sender has sent or is gone.
  asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  friend std::pair<OneShotSender, OneShotReceiver> oneshot_channel(asio::any_io_executor);
  explicit OneShotReceiver(std::shared_ptr<detail::SignalChannel> channel)
      : channel_(std::move(channel)) {}
  void close() {
    if (channel_) {
      channel_->close();
      channel_.reset();
    }
  }
  std::shared_ptr<detail::SignalChannel> channel_;
};

inline std::pair<OneShotSender, OneShotReceiver> oneshot_channel(asio::any_io_executor executor) {
  auto channel = std::make_shared<detail::SignalChannel>(executor, 1);
  return {OneShotSender(channel), OneShotReceiver(channel)};
}

}  // namespace zoravik::rt
