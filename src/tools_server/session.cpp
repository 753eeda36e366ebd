#include "tools_server/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "logging/log.hpp"
#include "tools_server/request_framing.hpp"
#include "tools_server/request_target.hpp"

namespace zoravik::tools_server {
namespace {

using asio::use_awaitable;
constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

// What a connection that must close reads and throws away before closing, so the client sees
// its answer instead of a reset caused by unread bytes.
constexpr std::size_t kMaxDrainBytes = 4 * kMaxBodyBytes;
// The first read of a request waiting for its first byte; the buffer grows from there as needed.
constexpr std::size_t kFirstReadBytes = 1024;
// The buffer holds a chunk's size line or the trailer whole, and finds no end within its bound.
constexpr std::string_view kChunkFramingTooLong = "chunk header or trailer longer than 65536 bytes";
static_assert(kMaxBufferedBytes == 65536, "kChunkFramingTooLong names the bound");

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

// The parser refuses every version but 1.0 and 1.1 alike; a well-formed request line (method,
// target and version, one space apart) whose version reads "HTTP/" digit "." digit names one we
// do not speak. A line with more parts (a space inside the target) is malformed instead.
bool names_another_version(const boost::beast::flat_buffer& received) {
  const std::string_view bytes(static_cast<const char*>(received.data().data()),
                               received.data().size());
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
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
      tenancy_(*registry_, loop),
      watch_timer_(socket_.get_executor()) {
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
    using namespace asio::experimental::awaitable_operators;
    co_await (serve_then_end_watch() && watch());
  }
  close();
}

asio::awaitable<void> Session::serve_then_end_watch() {
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::error(log::target::kToolsServer, "connection failed: {}", e.what());
  }
  served_ = true;
  watch_timer_.cancel();
}

void Session::enter(Phase phase) {
  phase_ = phase;
  phase_since_ = Clock::now();
}

std::optional<Session::Clock::time_point> Session::deadline() const {
  const ConnectionTimeouts& timeouts = registry_->timeouts();
  switch (phase_) {
    case Phase::Idle:
      return phase_since_ + timeouts.idle_timeout;
    case Phase::Receiving:
    case Phase::Sending:
      return phase_since_ + timeouts.transfer_timeout;
    case Phase::Working:
      return std::nullopt;
  }
  return std::nullopt;
}

// Runs beside serve() on the same loop, so it sees the phase between serve()'s steps. It wakes at
// least once per the shorter limit: every phase entered since then ends no earlier than that.
asio::awaitable<void> Session::watch() {
  const ConnectionTimeouts& timeouts = registry_->timeouts();
  const auto check_every = std::min(timeouts.idle_timeout, timeouts.transfer_timeout);
  while (!served_) {
    const auto now = Clock::now();
    const auto due = deadline();
    if (due && *due <= now) {
      close();  // serve()'s pending read or write ends with an error, and serve() with it
      co_return;
    }
    watch_timer_.expires_at(due ? std::min(*due, now + check_every) : now + check_every);
    co_await watch_timer_.async_wait(kNoThrow);
  }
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
    const auto read_error = co_await read_head(parser);
    idle_ = false;
    if (read_error) {
      if (auto answer = answer_unreadable_head(read_error, buffer_)) {
        co_await send_and_close(std::move(*answer), true);
      }
      co_return;
    }

    const RequestHead& head = parser.get().base();
    // Whatever follows a request whose body's end is in doubt is left unread.
    if (const auto refusal = framing_refusal(head)) {
      co_await send_and_close(Response{*refusal, 11}, true);
      co_return;
    }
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
      enter(Phase::Working);
      if (error == http::error::body_limit) co_return BodyRead{BodyRead::Outcome::TooLarge, {}, {}};
      if (error == http::error::buffer_overflow) {
        co_return BodyRead{BodyRead::Outcome::Failed, {}, std::string(kChunkFramingTooLong)};
      }
      if (error) co_return BodyRead{BodyRead::Outcome::Failed, {}, error.message()};
      co_return BodyRead{BodyRead::Outcome::Received, std::move(parser.get().body()), {}};
    };

    enter(Phase::Working);
    Response response = co_await router_->handle(head, read_body, tenancy_);
    response.version(version);
    bool keep_alive = wants_keep_alive;
    if (!body_wanted && !parser.is_done()) {
      // A body that turns out not to be one (its framing broken, or without an end within the
      // buffer's bound) makes the whole request malformed: refused instead of answered.
      const Discarded discarded =
          keep_alive ? co_await discard_unread_body(parser) : Discarded::Kept;
      if (discarded == Discarded::Malformed) {
        co_await send_and_close(Response{http::status::bad_request, version}, true);
        co_return;
      }
      keep_alive = discarded == Discarded::Skipped;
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

asio::awaitable<boost::system::error_code> Session::read_head(Parser& parser) {
  parser.header_limit(kMaxHeaderBytes);
  if (buffer_.size() == 0) {
    enter(Phase::Idle);
    auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kFirstReadBytes), kNoThrow);
    if (error) co_return error;
    buffer_.commit(n);
  }
  // The rest of the head usually came with its first byte: read at once, as read_rest() does.
  enter(Phase::Receiving);
  boost::system::error_code error;
  http::read_header(socket_, buffer_, parser, error);
  if (would_block(error)) {
    auto [rest_error, bytes] = co_await http::async_read_header(socket_, buffer_, parser, kNoThrow);
    error = rest_error;
  }
  co_return error;
}

// A body usually arrives together with its head. Reading it at once, rather than through an
// asynchronous read that completes by a trip round the event loop, spares that trip.
asio::awaitable<boost::system::error_code> Session::read_rest(Parser& parser) {
  enter(Phase::Receiving);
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
// for every request, which is most of what a lone connection waits for. The rest is written as
// the client takes it: each step that moves bytes renews the time the client has for the next.
template <class Message>
asio::awaitable<boost::system::error_code> Session::write(Message& message) {
  const Phase before = phase_;
  enter(Phase::Sending);
  http::serializer<Message::is_request::value, typename Message::body_type> serializer(message);
  boost::system::error_code error;
  while (!error && !serializer.is_done()) http::write_some(socket_, serializer, error);
  if (would_block(error)) {
    error = {};
    while (!error && !serializer.is_done()) {
      auto [step_error, written] = co_await http::async_write_some(socket_, serializer, kNoThrow);
      error = step_error;
      enter(Phase::Sending);
    }
  }
  enter(before);
  co_return error;
}

asio::awaitable<Session::Discarded> Session::discard_unread_body(Parser& parser) {
  // Such a client sends its body only once told to go on, which it never was.
  if (wants_continue(parser.get())) co_return Discarded::Kept;
  if (const auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
    co_return Discarded::Kept;
  }
  parser.body_limit(kMaxBodyBytes);
  const auto error = co_await read_rest(parser);
  enter(Phase::Working);
  parser.get().body().clear();
  if (!error) co_return Discarded::Skipped;
  if (error == http::error::body_limit) co_return Discarded::Kept;
  // Broken framing, or a size line or trailer without an end within the buffer's bound.
  if (is_malformed_request(error)) co_return Discarded::Malformed;
  co_return Discarded::Kept;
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
  // The watch ends a client that neither sends nor closes.
  enter(Phase::Sending);
  while (drained < kMaxDrainBytes) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (error) break;
    drained += n;
  }
}

}  // namespace zoravik::tools_server
