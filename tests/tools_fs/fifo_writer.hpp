#pragma once
// A thread that opens a FIFO for writing and so waits inside that open until some reader opens
// the FIFO: a read that opens it, even for an instant, releases the writer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zoravik::testing {

class WaitingFifoWriter {
 public:
  // Writes `line` once released. Returns once the writer waits inside its open.
  WaitingFifoWriter(std::filesystem::path fifo, std::string line)
      : thread_([this, fifo, line = std::move(line)] {
          // A reader that comes and goes before the line is written must not end the process.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
          left_open_ = true;
          if (fd < 0) return;
          [[maybe_unused]] const auto wrote = ::write(fd, line.data(), line.size());
          ::close(fd);
        }) {
    while (!waiting_in_open()) std::this_thread::yield();
  }
  ~WaitingFifoWriter() { join(); }
  WaitingFifoWriter(const WaitingFifoWriter&) = delete;
  WaitingFifoWriter& operator=(const WaitingFifoWriter&) = delete;

  // The writer is still inside its open (the first field of its syscall file names the call),
  // and never left it.
  bool still_waiting() const { return !left_open_ && waiting_in_open(); }

  // Once something has released it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool waiting_in_open() const {
    if (tid_ == 0) return false;
    std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    long number = -1;
    return static_cast<bool>(syscall_file >> number) && (number == SYS_openat
#ifdef SYS_open
                                                         || number == SYS_open
#endif
                                                        );
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> left_open_{false};
  std::thread thread_;
};

}  // namespace zoravik::testing
