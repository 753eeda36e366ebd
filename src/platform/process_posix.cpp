// Child processes on POSIX: fork and exec from one long-lived supervisor thread (so that every
// child can die with the program), a pidfd watched by Asio for the asynchronous wait, and the
// same thread reaping every child as soon as it ends.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "platform/file_handle.hpp"
#include "platform/platform.hpp"
#include "platform/posix_internal.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace zoravik::platform {
namespace {

// Used when neither the command nor the program sets PATH, as execvp does.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
// Polling step of the asynchronous wait where the kernel offers no pidfd.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);
// The least room a captured stream's buffer offers each read.
constexpr std::size_t kCaptureReadBytes = 256 * 1024;
// A captured pipe holds this much, so a fast writer seldom waits for us to wake up.
constexpr int kCapturePipeBytes = 1024 * 1024;
// How often run_captured looks whether a killed child is gone while its pipes stay open.
constexpr int kKilledPollMillis = 50;

std::string errno_text(int error) {
  return os_error_text(std::error_code(error, std::system_category()));
}

FileHandle open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfd_open sets close-on-exec by itself.
  return FileHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return FileHandle();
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

struct Spawned {
  pid_t pid = 0;
  FileHandle stdout_pipe;  // read ends, when captured
  FileHandle stderr_pipe;
};

constexpr int kInheritStream = -2;
constexpr int kNullStream = -1;

// Everything the child needs, prepared before the fork: between fork and exec the child may only
// make async-signal-safe calls, so it allocates nothing and reads only these plain arrays.
struct ExecPlan {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> working_dir;
  // A prepared confinement's descriptors, -1 without one.
  int confinement_rules = -1;
  int confinement_dir = -1;
  // Per standard stream: kInheritStream, kNullStream or a descriptor to put there.
  int streams[3] = {kInheritStream, kInheritStream, kInheritStream};
  pid_t parent = 0;
  // The descriptor limit the program started with, when it raised its own (the child gets that).
  std::optional<struct rlimit> descriptor_limit;
  // The nice value of the thread that asked for the child. The supervisor thread forks every
  // child, so without this a search's rg would not run below the loops as its pool thread does.
  int nice = 0;
};

// In the child: hands errno to the parent through `report` and ends.
[[noreturn]] void report_and_exit(int report) {
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of the fork. On any failure the errno goes to `report` and the child ends.
[[noreturn]] void exec_child(const ExecPlan& plan, int report) {
  const auto fail = [report] { report_and_exit(report); };
  // Default dispositions first (our handlers must never run here), then nothing blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The child dies with us, however we end; a parent already gone before this line is caught by
  // the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != plan.parent) ::_exit(127);

  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target];
    if (source == kInheritStream) continue;
    if (source == kNullStream) {
      source = ::open("/dev/null", O_RDWR);
      if (source < 0) fail();
      if (source == target) continue;
      if (::dup2(source, target) < 0) fail();
      ::close(source);
      continue;
    }
    if (::dup2(source, target) < 0) fail();
  }
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail();
  // Only ever lowers the priority, which needs no privilege; the child runs even if it cannot.
  if (plan.nice > ::getpriority(PRIO_PROCESS, 0)) (void)::setpriority(PRIO_PROCESS, 0, plan.nice);
  if (plan.confinement_rules >= 0 &&
      !apply_child_confinement(plan.confinement_rules, plan.confinement_dir)) {
    fail();
  }
  // No descriptor of ours beyond the standard streams reaches the program.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  // Last, once the raised limit no longer bounds the loop above. Like getrlimit above, setrlimit
  // is a bare system call: safe between fork and exec.
  if (plan.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit) != 0) fail();
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(report);
}

// Forks and execs the plan; returns the pid, or the errno the child reported.
Result<pid_t> fork_exec(const ExecPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(errno_text(errno));
  FileHandle read_end(report[0]);
  FileHandle write_end(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected(errno_text(errno));
  if (pid == 0) exec_child(plan, write_end.get());
  write_end.reset();
  int error = 0;
  ssize_t count;
  do {
    count = ::read(read_end.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return pid;  // the exec closed the report pipe: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return unexpected(errno_text(error));
}

}  // namespace

namespace detail {

// One spawned process, as its handle and the supervisor see it.
struct ProcessRecord {
  pid_t pid = 0;
  FileHandle pidfd;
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

  bool reaped() {
    std::lock_guard lock(mutex);
    return exit.has_value();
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

}  // namespace detail

namespace {

using detail::ProcessRecord;

constexpr std::string_view kNoSupervisor = "cannot start the process supervisor thread";
// Without pidfds the end of a watched child is noticed by polling at this step.
constexpr int kReapPollMillis = 100;

// The one thread that forks every child and reaps the children it watches. The parent-death
// signal follows the thread that forked, not the process, so that thread must live as long as
// the process: it starts at the first spawn and never ends.
class Supervisor {
 public:
  static Result<Supervisor*> get() {
    static Supervisor* const instance = [] {
      auto supervisor = std::make_unique<Supervisor>();
      // Kept until the process ends, on purpose: its thread never stops.
      return supervisor->start() ? supervisor.release() : nullptr;
    }();
    if (instance == nullptr) return unexpected(std::string(kNoSupervisor));
    return instance;
  }

  ~Supervisor() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Forks and execs on the supervisor thread; the caller waits for the outcome.
  Result<pid_t> spawn(const ExecPlan& plan) {
    std::promise<Result<pid_t>> outcome;
    auto future = outcome.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{&plan, &outcome});
    }
    wake();
    return future.get();
  }

  // Reaps the child as soon as it ends, whether or not anyone waits for it.
  void watch(std::shared_ptr<ProcessRecord> record) {
    {
      std::lock_guard lock(mutex_);
      watched_.push_back(std::move(record));
    }
    wake();
  }

 private:
  struct Job {
    const ExecPlan* plan;
    std::promise<Result<pid_t>>* outcome;
  };

  bool start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    // Every signal stays blocked on this thread, so no handler of ours runs there, nor in a
    // child between its fork and its exec.
    auto thread = start_thread_with_signals_blocked([this] { run(); });
    if (!thread) return false;
    thread->detach();
    return true;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    while (true) {
      std::vector<Job> jobs;
      std::vector<std::shared_ptr<ProcessRecord>> watched;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
        watched = watched_;
      }
      for (const Job& job : jobs) job.outcome->set_value(fork_exec(*job.plan));

      bool needs_polling = false;
      polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const auto& record : watched) {
        if (record->try_reap()) continue;
        if (record->pidfd.valid()) {
          polled.push_back(pollfd{record->pidfd.get(), POLLIN, 0});
        } else {
          needs_polling = true;
        }
      }
      {
        std::lock_guard lock(mutex_);
        std::erase_if(watched_, [](const auto& record) { return record->reaped(); });
      }
      if (::poll(polled.data(), polled.size(), needs_polling ? kReapPollMillis : -1) > 0 &&
          (polled[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  int wake_fd_ = -1;
  std::mutex mutex_;
  std::vector<Job> jobs_;
  std::vector<std::shared_ptr<ProcessRecord>> watched_;
};

// Starts the child from the supervisor thread. Every descriptor of ours except the three
// standard streams is closed in the child, so listening sockets and pipes of other threads never
// leak into it.
Result<Spawned> spawn_process(const Command& command) {
  if (command.stdin_mode == Stdio::Capture) return unexpected(errno_text(EINVAL));
  auto program = resolve_program(command);
  if (!program) return unexpected(std::move(program).error());
  auto supervisor = Supervisor::get();
  if (!supervisor) return unexpected(std::move(supervisor).error());

  ExecPlan plan;
  plan.program = program->native();
  std::vector<FileHandle> write_ends;  // closed in the parent once the child has them
  Spawned spawned;
  const Stdio modes[] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (modes[fd] == Stdio::Null) {
      plan.streams[fd] = kNullStream;
    } else if (modes[fd] == Stdio::Capture) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(errno_text(errno));
      FileHandle read_end(ends[0]);
      write_ends.emplace_back(ends[1]);
      // Best effort: the system may hold a pipe to less (a per-user limit).
      (void)::fcntl(ends[0], F_SETPIPE_SZ, kCapturePipeBytes);
      // dup2 onto the standard descriptor clears close-on-exec for the child's copy only.
      plan.streams[fd] = ends[1];
      (fd == STDOUT_FILENO ? spawned.stdout_pipe : spawned.stderr_pipe) = std::move(read_end);
    }
  }
  if (command.confinement) {
    // The command keeps the confinement's descriptors open until the fork is done.
    plan.confinement_rules = command.confinement->rules.get();
    plan.confinement_dir = command.confinement->working_dir.get();
  } else if (command.working_dir) {
    plan.working_dir = command.working_dir->native();
  }

  plan.arguments.push_back(command.program.native());
  plan.arguments.insert(plan.arguments.end(), command.args.begin(), command.args.end());
  for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  plan.environment = child_environment(command);
  for (auto& entry : plan.environment) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.parent = ::getpid();
  plan.descriptor_limit = posix::descriptor_limit_for_children();
  errno = 0;
  const int asking_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  plan.nice = errno == 0 ? asking_nice : 0;

  auto pid = (*supervisor)->spawn(plan);
  if (!pid) return unexpected(std::move(pid).error());
  spawned.pid = *pid;
  return spawned;
}

}  // namespace

struct Child::State {
  std::shared_ptr<ProcessRecord> record;
  bool kill_on_drop = false;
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
  // The supervisor reaps it once it has ended, so dropping a handle leaves no zombie behind.
  std::lock_guard lock(state_->record->mutex);
  if (!state_->record->exit && state_->kill_on_drop) state_->record->send_kill();
}

pid_t Child::pid() const {
  return state_->record->pid;
}

Status Child::kill() {
  auto& record = *state_->record;
  std::lock_guard lock(record.mutex);
  if (record.exit) return {};
  if (record.send_kill() != 0 && errno != ESRCH) return unexpected(errno_text(errno));
  return {};
}

rt::asio::awaitable<Result<ExitStatus>> Child::wait() {
  auto executor = co_await rt::asio::this_coro::executor;
  const std::shared_ptr<ProcessRecord> record = state_->record;
  while (!record->try_reap()) {
    if (record->pidfd.valid()) {
      // A pidfd turns readable when the process ends, and stays so once it is reaped.
      const int watched = ::fcntl(record->pidfd.get(), F_DUPFD_CLOEXEC, 0);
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
  std::lock_guard lock(record->mutex);
  co_return *record->exit;
}

Result<Child> spawn(const Command& command, rt::asio::any_io_executor executor) {
  (void)executor;  // the wait runs on the awaiting coroutine's executor
  if (command.stdin_mode == Stdio::Capture || command.stdout_mode == Stdio::Capture ||
      command.stderr_mode == Stdio::Capture) {
    return unexpected(std::string("captured output is only available through run_captured"));
  }
  auto spawned = spawn_process(command);
  if (!spawned) return unexpected(std::move(spawned).error());
  auto record = std::make_shared<ProcessRecord>();
  record->pid = spawned->pid;
  // Opened before anyone can reap the child, so it names this process and no later one.
  record->pidfd = open_pidfd(spawned->pid);
  auto state = std::make_unique<Child::State>();
  state->record = record;
  state->kill_on_drop = command.kill_on_drop;
  if (auto supervisor = Supervisor::get()) (*supervisor)->watch(std::move(record));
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

// Reads what a non-blocking pipe holds now, straight into `out`. Returns false at end of file.
Result<bool> drain(int fd, CapturedBytes& out) {
  while (true) {
    if (!out.reserve_more(kCaptureReadBytes)) return unexpected(errno_text(ENOMEM));
    const ssize_t count = ::read(fd, out.spare(), out.spare_size());
    if (count > 0) {
      out.commit(static_cast<std::size_t>(count));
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
Status read_both(Spawned& spawned, CapturedBytes& out, CapturedBytes& err,
                 const RunControl* control) {
  struct Stream {
    FileHandle* fd;
    CapturedBytes* sink;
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
