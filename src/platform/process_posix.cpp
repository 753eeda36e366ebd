// Child processes on POSIX: posix_spawn, a pidfd watched by Asio for the asynchronous wait, and a
// reaper for children whose handle is dropped before they were awaited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zoravik::platform {
namespace {

// Used when neither the command nor the program sets PATH, as execvp does.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
// Polling step of the asynchronous wait where the kernel offers no pidfd.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);
// How often run_captured looks whether a killed child is gone while its pipes stay open.
constexpr int kKilledPollMillis = 50;

std::string errno_text(int error) {
  return os_error_text(std::error_code(error, std::system_category()));
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfd_open sets close-on-exec by itself.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

ExitStatus exit_status_of(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The environment of the child: ours, with the command's variables set on top.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> overrides;
  for (const auto& [name, value] : command.env) overrides[name] = value;
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (overrides.count(std::string(name)) == 0) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::string search_path_of(const Command& command) {
  std::optional<std::string> path;
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") path = value;
  }
  if (path) return *path;
  const char* inherited = std::getenv("PATH");
  return inherited != nullptr ? inherited : kDefaultSearchPath;
}

// A program given without any '/' is looked up in the child's PATH, as the system's exec
// functions do: the first executable regular file wins.
Result<std::filesystem::path> resolve_program(const Command& command) {
  const std::string& program = command.program.native();
  if (program.empty()) return unexpected(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return command.program;
  const std::string search = search_path_of(command);
  int error = ENOENT;
  std::string_view rest(search);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return unexpected(errno_text(error));
}

// Owns a posix_spawn settings object for the length of one spawn.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSettings {
 public:
  SpawnSettings() { Init(&value_); }
  ~SpawnSettings() { Destroy(&value_); }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using SpawnFileActions = SpawnSettings<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                       posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSettings<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

struct Spawned {
  pid_t pid = 0;
  Fd stdout_pipe;  // read ends, when captured
  Fd stderr_pipe;
};

// Starts the child. Every descriptor of ours except the three standard streams is closed in the
// child, so listening sockets and pipes of other threads never leak into it.
Result<Spawned> spawn_process(const Command& command) {
  if (command.stdin_mode == Stdio::Capture) return unexpected(errno_text(EINVAL));
  auto program = resolve_program(command);
  if (!program) return unexpected(std::move(program).error());

  SpawnFileActions actions;
  std::vector<Fd> write_ends;  // closed in the parent once the child has them
  Spawned spawned;
  const std::pair<Stdio, int> streams[] = {{command.stdin_mode, STDIN_FILENO},
                                           {command.stdout_mode, STDOUT_FILENO},
                                           {command.stderr_mode, STDERR_FILENO}};
  for (const auto& [mode, fd] : streams) {
    if (mode == Stdio::Null) {
      ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_RDWR, 0);
    } else if (mode == Stdio::Capture) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(errno_text(errno));
      Fd read_end(ends[0]);
      write_ends.emplace_back(ends[1]);
      // dup2 onto the standard descriptor clears close-on-exec for the child's copy only.
      ::posix_spawn_file_actions_adddup2(actions.get(), ends[1], fd);
      (fd == STDOUT_FILENO ? spawned.stdout_pipe : spawned.stderr_pipe) = std::move(read_end);
    }
  }
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif

  // The child starts with no blocked signals and default dispositions (an ignored SIGPIPE of
  // ours must not become the child's).
  SpawnAttributes attributes;
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arguments;
  arguments.push_back(command.program.native());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto environment = child_environment(command);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int error = ::posix_spawn(&spawned.pid, program->c_str(), actions.get(), attributes.get(),
                                  argv.data(), envp.data());
  if (error != 0) return unexpected(errno_text(error));
  return spawned;
}

// Reaps a child whose handle goes away before its exit was collected, without blocking the
// dropping thread.
void reap_in_background(pid_t pid) {
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit.
  }
}

}  // namespace

struct Child::State {
  pid_t pid = 0;
  Fd pidfd;
  bool kill_on_drop = false;
  std::mutex mutex;
  // Set once the child is reaped; from then on its pid may belong to another process.
  std::optional<Result<ExitStatus>> exit;

  // SIGKILL through the pidfd where there is one: it names this process even if someone else
  // reaped it. Call with the mutex held.
  int send_kill() const {
#ifdef SYS_pidfd_send_signal
    if (pidfd.valid()) {
      return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0));
    }
#endif
    return ::kill(pid, SIGKILL);
  }

  // Collects the exit if the child has ended. Returns whether it has.
  bool try_reap() {
    std::lock_guard lock(mutex);
    if (exit) return true;
    int raw = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    if (result < 0) {
      exit.emplace(unexpected(errno_text(errno)));
    } else {
      exit.emplace(exit_status_of(raw));
    }
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->exit) return;
    if (state_->kill_on_drop) state_->send_kill();
  }
  reap_in_background(state_->pid);
}

pid_t Child::pid() const {
  return state_->pid;
}

Status Child::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->exit) return {};
  if (state_->send_kill() != 0 && errno != ESRCH) return unexpected(errno_text(errno));
  return {};
}

rt::asio::awaitable<Result<ExitStatus>> Child::wait() {
  auto executor = co_await rt::asio::this_coro::executor;
  while (!state_->try_reap()) {
    if (state_->pidfd.valid()) {
      // A pidfd turns readable when the process ends.
      const int watched = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
      if (watched < 0) co_return unexpected(errno_text(errno));
      rt::asio::posix::stream_descriptor descriptor(executor, watched);
      auto [error] = co_await descriptor.async_wait(rt::asio::posix::stream_descriptor::wait_read,
                                                    rt::asio::as_tuple(rt::asio::use_awaitable));
      if (error) co_return unexpected(error.message());
    } else {
      rt::asio::steady_timer timer(executor, kExitPollInterval);
      co_await timer.async_wait(rt::asio::use_awaitable);
    }
  }
  std::lock_guard lock(state_->mutex);
  co_return *state_->exit;
}

Result<Child> spawn(const Command& command, rt::asio::any_io_executor executor) {
  (void)executor;  // the wait runs on the awaiting coroutine's executor
  if (command.stdin_mode == Stdio::Capture || command.stdout_mode == Stdio::Capture ||
      command.stderr_mode == Stdio::Capture) {
    return unexpected(std::string("captured output is only available through run_captured"));
  }
  auto spawned = spawn_process(command);
  if (!spawned) return unexpected(std::move(spawned).error());
  auto state = std::make_unique<Child::State>();
  state->pid = spawned->pid;
  state->pidfd = open_pidfd(spawned->pid);
  state->kill_on_drop = command.kill_on_drop;
  return Child(std::move(state));
}

void RunControl::kill() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool RunControl::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

bool RunControl::attach(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  return killed_;
}

void RunControl::detach() {
  std::lock_guard lock(mutex_);
  pid_ = 0;
}

namespace {

// Reads what a non-blocking pipe holds now. Returns false at end of file.
Result<bool> drain(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      out.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return unexpected(errno_text(errno));
  }
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Both pipes are read in one poll loop, so a child filling one while we wait on the other never
// deadlocks.
Status read_both(Spawned& spawned, std::string& out, std::string& err, const RunControl* control) {
  struct Stream {
    Fd* fd;
    std::string* sink;
  };
  Stream streams[] = {{&spawned.stdout_pipe, &out}, {&spawned.stderr_pipe, &err}};
  for (auto& stream : streams) ::fcntl(stream.fd->get(), F_SETFL, O_NONBLOCK);
  while (streams[0].fd->valid() || streams[1].fd->valid()) {
    pollfd polled[2];
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (stream.fd->valid()) polled[count++] = pollfd{stream.fd->get(), POLLIN, 0};
    }
    const int ready = ::poll(polled, count, control != nullptr ? kKilledPollMillis : -1);
    if (ready < 0 && errno != EINTR) return unexpected(errno_text(errno));
    const bool abandon = control != nullptr && control->killed() && has_exited(spawned.pid);
    for (auto& stream : streams) {
      if (!stream.fd->valid()) continue;
      auto open = drain(stream.fd->get(), *stream.sink);
      if (!open) return unexpected(std::move(open).error());
      if (!*open || abandon) stream.fd->reset();
    }
  }
  return {};
}

ExitStatus reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return exit_status_of(raw);
}

}  // namespace

Result<CapturedRun> run_captured(const Command& command, std::shared_ptr<RunControl> control) {
  Command captured = command;
  captured.stdout_mode = Stdio::Capture;
  captured.stderr_mode = Stdio::Capture;
  auto spawned = spawn_process(captured);
  if (!spawned) return unexpected(std::move(spawned).error());
  const pid_t pid = spawned->pid;
  if (control && control->attach(pid)) ::kill(pid, SIGKILL);

  CapturedRun run;
  const Status read = read_both(*spawned, run.stdout_bytes, run.stderr_bytes, control.get());
  if (!read) ::kill(pid, SIGKILL);
  // Wait for the exit without reaping, so a concurrent kill() never signals a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (control) control->detach();
  run.status = reap(pid);
  if (!read) return unexpected(read.error());
  return run;
}

}  // namespace zoravik::platform
