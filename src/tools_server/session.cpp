#include "tools_server/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <exception>

#include "logging/log.hpp"

namespace zoravik::tools_server {
namespace {

using asio::use_awaitable;
constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

// What a connection that must close reads and throws away before closing, so the client sees
// its answer instead of a reset caused by unread bytes.
constexpr std::size_t kMaxDrainBytes = 4 * kMaxBodyBytes;

bool is_malformed_request(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

bool wants_continue(const RequestHead& head) {
  const auto expect = head[http::field::expect];
  return boost::beast::iequals(expect, "100-continue");
}

}  // namespace

// ---- registry -------------------------------------------------------------------------------

bool ConnectionRegistry::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return false;
  sessions_.emplace(session.get(), session);
  return true;
}

void ConnectionRegistry::remove(const Session* session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
  if (shutting_down_ && sessions_.empty()) all_closed_.try_send(boost::system::error_code{});
}

void ConnectionRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  if (shutting_down_.exchange(true)) return;
  if (sessions_.empty()) all_closed_.try_send(boost::system::error_code{});
  for (auto& [key, weak] : sessions_) {
    if (auto session = weak.lock()) {
      asio::post(session->executor(), [session] { session->on_shutdown(); });
    }
  }
}

asio::awaitable<void> ConnectionRegistry::wait_until_all_closed() {
  co_await all_closed_.async_receive(kNoThrow);
}

// ---- session --------------------------------------------------------------------------------

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  if (!registry_->add(self)) {
    close();
    co_return;
  }
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::error(log::target::kToolsServer, "connection failed: {}", e.what());
  }
  close();
  registry_->remove(this);
}

void Session::on_shutdown() {
  if (idle_) close();
}

void Session::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Session::serve() {
  while (!registry_->shutting_down()) {
    http::request_parser<http::string_body> parser;
    // The size check comes after the route and content-type checks, so nothing is refused yet.
    parser.body_limit(boost::none);

    idle_ = true;
    auto [read_error, header_bytes] =
        co_await http::async_read_header(socket_, buffer_, parser, kNoThrow);
    idle_ = false;
    if (read_error) {
      // A malformed head gets an answer; a client that went away does not.
      if (read_error == http::error::header_limit) {
        co_await send_and_close(Response{http::status::request_header_fields_too_large, 11}, true);
      } else if (is_malformed_request(read_error)) {
        co_await send_and_close(Response{http::status::bad_request, 11}, true);
      }
      co_return;
    }

    const RequestHead& head = parser.get().base();
    if (head.version() != 10 && head.version() != 11) {
      co_await send_and_close(Response{http::status::http_version_not_supported, 11}, true);
      co_return;
    }
    const bool wants_keep_alive = parser.get().keep_alive();
    const unsigned version = head.version();

    BodyReader read_body = [this, &parser](std::size_t limit) -> asio::awaitable<BodyRead> {
      if (const auto length = parser.content_length(); length && *length > limit) {
        co_return BodyRead{BodyRead::Outcome::TooLarge, {}, {}};
      }
      parser.body_limit(limit);
      // A client that waits before sending its body (Expect: 100-continue) is told to go on, now
      // that the body is wanted.
      if (parser.get().version() == 11 && wants_continue(parser.get())) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [continue_error, sent] = co_await http::async_write(socket_, go_on, kNoThrow);
        if (continue_error)
          co_return BodyRead{BodyRead::Outcome::Failed, {}, continue_error.message()};
      }
      auto [error, bytes] = co_await http::async_read(socket_, buffer_, parser, kNoThrow);
      if (error == http::error::body_limit) co_return BodyRead{BodyRead::Outcome::TooLarge, {}, {}};
      if (error) co_return BodyRead{BodyRead::Outcome::Failed, {}, error.message()};
      co_return BodyRead{BodyRead::Outcome::Received, std::move(parser.get().body()), {}};
    };

    Response response = co_await router_->handle(head, read_body);
    response.version(version);
    // A body that was not read leaves the connection unusable for a next request.
    const bool keep_alive = wants_keep_alive && parser.is_done() && !registry_->shutting_down();
    response.keep_alive(keep_alive);
    if (!keep_alive) {
      co_await send_and_close(std::move(response), !parser.is_done());
      co_return;
    }
    auto [write_error, written] = co_await http::async_write(socket_, response, kNoThrow);
    if (write_error) co_return;
  }
}

asio::awaitable<void> Session::send_and_close(Response response, bool unread_input) {
  response.keep_alive(false);
  if (!response.has_content_length()) response.prepare_payload();
  auto [write_error, written] = co_await http::async_write(socket_, response, kNoThrow);
  if (write_error || !unread_input) co_return;
  co_await drain_before_close();
}

asio::awaitable<void> Session::drain_before_close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  idle_ = true;  // nothing more is owed to this client
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (error) break;
    drained += n;
  }
}

}  // namespace zoravik::tools_server
