#pragma once
// Local stream sockets between processes of this user (the single-instance handover), and a
// watch on a connection whose other end may go away. POSIX implementation in
// local_socket_posix.cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_handle.hpp"
#include "platform/private_dir.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

// A socket listening as `entry` of the private folder; a name already there is an error.
Result<FileHandle> listen_local(const PrivateDir& dir, std::string_view entry);

// Connects to the socket `entry` of the private folder without waiting for the listener to
// accept (a listener that is busy still takes the connection into its queue). An error when
// nobody listens there or the queue is full.
Result<FileHandle> connect_local(const PrivateDir& dir, std::string_view entry);

// The effective user id of the process at the other end of a local connection, as the kernel
// recorded it when that process connected or listened.
Result<unsigned> peer_user_id(const FileHandle& connection);
Result<unsigned> peer_user_id(int connection);

// Writes all of `bytes`, giving up when the other end takes none for `timeout`.
Status send_all(const FileHandle& connection, std::string_view bytes,
                std::chrono::milliseconds timeout);

// Reads one line from the other end, without its end; an error when the other end closes the
// connection or resets it first, sends more than `max_bytes` without ending the line, or sends
// nothing for `timeout`.
Result<std::string> receive_line(const FileHandle& connection, std::size_t max_bytes,
                                 std::chrono::milliseconds timeout);

// Calls on_hangup once, on a thread of its own, when the other end of the connection `fd`
// hangs up. Nothing is read from the connection; the watch keeps its own duplicate of the
// descriptor, so its owner may close it meanwhile. Stops when dropped.
class HangupWatch {
 public:
  static Result<std::unique_ptr<HangupWatch>> start(int fd, std::function<void()> on_hangup);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // True once the other end has hung up (also without waiting for the thread).
  bool hung_up() const;

  struct State;

 private:
  explicit HangupWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zoravik::platform
