#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/thread.hpp"

namespace zoravik::platform {
namespace {

// The system keeps at most 15 bytes of a thread name (plus the terminating zero).
constexpr std::size_t kMaxThreadNameBytes = 15;

// Ten nice steps weigh a thread about a tenth of one at the process's own level, so a loop that
// wakes among a hundred bulk threads on its core still gets its turn at once and runs long enough
// to answer; bulk work still progresses on a machine busy with other programs.
constexpr int kBulkNiceSteps = 10;
constexpr int kLowestNice = 19;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

struct Thread::Handle {
  pthread_t id{};
  bool joined = false;
};

Thread::Thread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
Thread::~Thread() {
  join();
}

bool Thread::joinable() const {
  return handle_ && !handle_->joined;
}

void Thread::join() {
  if (!joinable()) return;
  pthread_join(handle_->id, nullptr);
  handle_->joined = true;
}

Result<Thread> Thread::spawn(std::string name, std::size_t stack_size, std::function<void()> body) {
  if (name.size() > kMaxThreadNameBytes) name.resize(kMaxThreadNameBytes);
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    return unexpected(os_error_text(std::error_code(rc, std::system_category())));
  }
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (const int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    return unexpected(os_error_text(std::error_code(rc, std::system_category())));
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  auto handle = std::make_unique<Handle>();
  if (const int rc = pthread_create(&handle->id, &attr, thread_main, start.get()); rc != 0) {
    return unexpected(os_error_text(std::error_code(rc, std::system_category())));
  }
  start.release();  // owned by the new thread now
  return Thread(std::move(handle));
}

Result<std::thread> start_thread_with_signals_blocked(std::function<void()> body) {
  // A new thread inherits the mask of the thread that creates it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread;
  std::string error;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    error = os_error_text(e.code());
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!thread.joinable()) return unexpected(std::move(error));
  return thread;
}

Status lower_this_thread_priority() {
  // On Linux the nice value belongs to each thread, named by its thread id (not the process's).
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);
  if (current == -1 && errno != 0) {
    return unexpected(os_error_text(std::error_code(errno, std::system_category())));
  }
  const int lowered = std::min(kLowestNice, current + kBulkNiceSteps);
  if (lowered == current) return {};
  if (::setpriority(PRIO_PROCESS, self, lowered) != 0) {
    return unexpected(os_error_text(std::error_code(errno, std::system_category())));
  }
  return {};
}

}  // namespace zoravik::platform
