#include "tools_server/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "logging/log.hpp"
#include "tools_server/request_target.hpp"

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

bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

bool wants_continue(const RequestHead& head) {
  const auto expect = head[http::field::expect];
  return boost::beast::iequals(expect, "100-continue");
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The parser refuses every version but 1.0 and 1.1 alike; a request line that ends in a
// well-formed version ("HTTP/" digit "." digit) names one we do not speak.
bool names_another_version(const boost::beast::flat_buffer& received) {
  const std::string_view bytes(static_cast<const char*>(received.data().data()),
                               received.data().size());
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
         version[6] == '.' && is_digit(version[7]);
}

// The answer to a request head that could not be read, or nothing when the client went away.
std::optional<Response> answer_unreadable_head(const boost::system::error_code& error,
                                               const boost::beast::flat_buffer& received) {
  if (error == http::error::header_limit) {
    return Response{http::status::request_header_fields_too_large, 11};
  }
  if (error == http::error::bad_version && names_another_version(received)) {
    return Response{http::status::http_version_not_supported, 11};
  }
  if (is_malformed_request(error)) return Response{http::status::bad_request, 11};
  return std::nullopt;
}

}  // namespace

// ---- registry -------------------------------------------------------------------------------

std::size_t ConnectionRegistry::claim_loop() {
  std::lock_guard lock(mutex_);
  // The busiest open loop that still has room, else the quietest open one. One loop always stays
  // open (hold_alone).
  const std::size_t count = open_per_loop_.size();
  std::size_t chosen = count;
  for (std::size_t loop = 0; loop < count; ++loop) {
    if (held_alone_[loop] || open_per_loop_[loop] >= kConnectionsPerLoop) continue;
    if (chosen == count || open_per_loop_[loop] > open_per_loop_[chosen]) chosen = loop;
  }
  if (chosen == count) {
    for (std::size_t loop = 0; loop < count; ++loop) {
      if (held_alone_[loop]) continue;
      if (chosen == count || open_per_loop_[loop] < open_per_loop_[chosen]) chosen = loop;
    }
  }
  if (chosen == count) chosen = 0;  // no loop at all is open: cannot happen, see hold_alone
  ++open_per_loop_[chosen];
  return chosen;
}

bool ConnectionRegistry::hold_alone(std::size_t loop) {
  std::lock_guard lock(mutex_);
  if (open_per_loop_.at(loop) != 1 || held_alone_[loop]) return false;
  const auto held = static_cast<std::size_t>(std::count(held_alone_.begin(), held_alone_.end(), 1));
  if (held + 1 >= held_alone_.size()) return false;  // the last open loop stays open
  held_alone_[loop] = 1;
  return true;
}

void ConnectionRegistry::release_alone(std::size_t loop) {
  std::lock_guard lock(mutex_);
  held_alone_.at(loop) = 0;
}

void ConnectionRegistry::give_back_loop(std::size_t loop) {
  std::lock_guard lock(mutex_);
  --open_per_loop_.at(loop);
}

bool ConnectionRegistry::add(Session& session) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return false;
  sessions_.insert(&session);
  return true;
}

void ConnectionRegistry::remove(Session& session) {
  std::lock_guard lock(mutex_);
  --open_per_loop_.at(session.loop());
  sessions_.erase(&session);
  if (shutting_down_ && sessions_.empty()) all_closed_.try_send(boost::system::error_code{});
}

void ConnectionRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  if (shutting_down_.exchange(true)) return;
  if (sessions_.empty()) all_closed_.try_send(boost::system::error_code{});
  for (Session* session : sessions_) {
    asio::post(session->executor(),
               [self = shared_from_this(), session] { self->notify_shutdown(session); });
  }
}

void ConnectionRegistry::notify_shutdown(Session* session) {
  // A session leaves the set before its frame goes away, and only under this lock.
  std::lock_guard lock(mutex_);
  if (sessions_.contains(session)) session->on_shutdown();
}

asio::awaitable<void> ConnectionRegistry::wait_until_all_closed() {
  co_await all_closed_.async_receive(kNoThrow);
}

// ---- session --------------------------------------------------------------------------------

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const ToolsRouter> router,
                                       std::shared_ptr<ConnectionRegistry> registry,
                                       std::size_t loop) {
  Session session(std::move(socket), std::move(router), std::move(registry), loop);
  co_await session.run();
}

Session::Session(asio::ip::tcp::socket socket, std::shared_ptr<const ToolsRouter> router,
                 std::shared_ptr<ConnectionRegistry> registry, std::size_t loop)
    : socket_(std::move(socket)),
      router_(std::move(router)),
      registry_(std::move(registry)),
      loop_(loop),
      tenancy_(*registry_, loop) {
  registered_ = registry_->add(*this);
  // Writes are tried at once (see write()); reads still wait for the socket as usual.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Session::~Session() {
  registry_->remove(*this);
}

asio::awaitable<void> Session::run() {
  if (registered_) {
    try {
      co_await serve();
    } catch (const std::exception& e) {
      log::error(log::target::kToolsServer, "connection failed: {}", e.what());
    }
  }
  close();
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
    Parser parser;
    // The size check comes after the route and content-type checks, so nothing is refused yet.
    parser.body_limit(boost::none);

    idle_ = true;
    auto [read_error, header_bytes] =
        co_await http::async_read_header(socket_, buffer_, parser, kNoThrow);
    idle_ = false;
    if (read_error) {
      if (auto answer = answer_unreadable_head(read_error, buffer_)) {
        co_await send_and_close(std::move(*answer), true);
      }
      co_return;
    }

    const RequestHead& head = parser.get().base();
    if (!is_unambiguously_addressed(head)) {
      // Whatever follows this request on the connection is left unread.
      co_await send_and_close(Response{http::status::bad_request, 11}, true);
      co_return;
    }
    const bool wants_keep_alive = parser.get().keep_alive();
    const unsigned version = head.version();

    bool body_wanted = false;
    BodyReader read_body = [this, &parser,
                            &body_wanted](std::size_t limit) -> asio::awaitable<BodyRead> {
      body_wanted = true;
      if (const auto length = parser.content_length(); length && *length > limit) {
        co_return BodyRead{BodyRead::Outcome::TooLarge, {}, {}};
      }
      parser.body_limit(limit);
      // A client that waits before sending its body (Expect: 100-continue) is told to go on, now
      // that the body is wanted.
      if (parser.get().version() == 11 && wants_continue(parser.get())) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        const auto continue_error = co_await write(go_on);
        if (continue_error)
          co_return BodyRead{BodyRead::Outcome::Failed, {}, continue_error.message()};
      }
      const auto error = co_await read_rest(parser);
      if (error == http::error::body_limit) co_return BodyRead{BodyRead::Outcome::TooLarge, {}, {}};
      if (error) co_return BodyRead{BodyRead::Outcome::Failed, {}, error.message()};
      co_return BodyRead{BodyRead::Outcome::Received, std::move(parser.get().body()), {}};
    };

    Response response = co_await router_->handle(head, read_body, tenancy_);
    response.version(version);
    bool keep_alive = wants_keep_alive;
    if (keep_alive && !body_wanted && !parser.is_done()) {
      keep_alive = co_await discard_unread_body(parser);
    }
    // A body that was not read whole leaves the connection unusable for a next request.
    keep_alive = keep_alive && parser.is_done() && !registry_->shutting_down();
    response.keep_alive(keep_alive);
    if (!keep_alive) {
      co_await send_and_close(std::move(response), !parser.is_done());
      co_return;
    }
    const auto write_error = co_await write(response);
    if (write_error) co_return;
  }
}

// A body usually arrives together with its head. Reading it at once, rather than through an
// asynchronous read that completes by a trip round the event loop, spares that trip.
asio::awaitable<boost::system::error_code> Session::read_rest(Parser& parser) {
  boost::system::error_code error;
  http::read(socket_, buffer_, parser, error);
  if (would_block(error)) {
    auto [rest_error, bytes] = co_await http::async_read(socket_, buffer_, parser, kNoThrow);
    error = rest_error;
  }
  co_return error;
}

// An answer usually fits in the socket's send buffer. Writing it at once, rather than through an
// asynchronous write whose completion goes round the event loop, spares a pass through the loop
// for every request, which is most of what a lone connection waits for.
template <class Message>
asio::awaitable<boost::system::error_code> Session::write(Message& message) {
  http::serializer<Message::is_request::value, typename Message::body_type> serializer(message);
  boost::system::error_code error;
  while (!error && !serializer.is_done()) http::write_some(socket_, serializer, error);
  if (would_block(error)) {
    auto [rest_error, written] = co_await http::async_write(socket_, serializer, kNoThrow);
    error = rest_error;
  }
  co_return error;
}

asio::awaitable<bool> Session::discard_unread_body(Parser& parser) {
  // Such a client sends its body only once told to go on, which it never was.
  if (wants_continue(parser.get())) co_return false;
  if (const auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
    co_return false;
  }
  parser.body_limit(kMaxBodyBytes);
  const auto error = co_await read_rest(parser);
  parser.get().body().clear();
  co_return !error;
}

asio::awaitable<void> Session::send_and_close(Response response, bool unread_input) {
  response.keep_alive(false);
  if (!response.has_content_length()) response.prepare_payload();
  const auto write_error = co_await write(response);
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
