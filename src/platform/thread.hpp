#pragma once
// A thread with a chosen stack size and name, for work that needs more stack than the default;
// a thread that takes no signal; and the priority of threads that do bulk work.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/expected.hpp"

namespace zoravik::platform {

class Thread {
 public:
  // Starts body on a new thread. The name is cut to what the system keeps (15 bytes here). The
  // error is the system's message for the failed creation.
  static Result<Thread> spawn(std::string name, std::size_t stack_size, std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that was not joined yet.
  ~Thread();

  void join();
  bool joinable() const;

 private:
  struct Handle;
  explicit Thread(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Starts body on a new thread with every signal blocked, so that no signal handler ever runs
// there (a watcher that a handler must not interrupt, or the thread that forks children). The
// caller's own signal mask is unchanged. The error is the system's message.
Result<std::thread> start_thread_with_signals_blocked(std::function<void()> body);

// Lowers the calling thread's scheduling priority below that of the process's other threads, for a
// thread that runs bulk work (a walk, a search): however many such threads run at once, the
// threads that answer requests keep their share of the CPU. Only the calling thread changes; it
// cannot be undone without privileges. The error is the system's text.
Status lower_this_thread_priority();

}  // namespace zoravik::platform
