/*
 * Tests process starting: run_captured runs a command to its end and returns both output streams
 * and its exit status, while spawn returns a Child whose wait is awaited on an rt::Runtime
 * executor. Most commands are sh scripts built by shell(), and the child_testing helpers poll with
 * eventually and check through process_gone and process_state whether a pid has ended or lingers
 * as a zombie. The cases cover environment, working folder, PATH lookup, standard streams and
 * descriptor inheritance, killing through RunControl or a Child, reaping, kill_on_drop, and
 * children ending with a parent killed hard.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform_process/child_test_support.hpp"
#include "runtime/runtime.hpp"

namespace zoravik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using child_testing::eventually;
using child_testing::process_gone;
using child_testing::process_state;
using child_testing::read_text;
using TempDir = child_testing::ScratchDir;

// The script is one argument after -c, so quoting inside it is left to the shell.
Command shell(std::string script) {
  Command command;
  command.program = "sh";
  command.args = {"-c", std::move(script)};
  return command;
}

TEST(RunCaptured, CollectsBothStreamsAndTheExitCode) {
  // An exit code of 3 must come back as code 3 with no signal.
  auto run = run_captured(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "out");
  EXPECT_EQ(run->stderr_bytes, "err");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.signal.has_value());
}

TEST(RunCaptured, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on stderr first: a reader that drains stdout first would hang.
  auto run = run_captured(
      shell("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; head -c 5 /dev/zero >&2"));
  ASSERT_TRUE(run) << run.error();
  // stderr gets 1000000 bytes, then 5 more after the stdout burst, so 1000005 bytes in all must be
  // read while stdout is drained alongside.
  EXPECT_EQ(run->stderr_bytes.size(), 1000005u);
  EXPECT_EQ(run->stdout_bytes.size(), 700000u);
  EXPECT_EQ(run->status.code, 0);
}

TEST(RunCaptured, ReportsTheTerminatingSignal) {
  // $$ is the shell's own pid, so the shell kills itself with SIGKILL: the status has a signal and
  // no code.
  auto run = run_captured(shell("kill -9 $$"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->status.code.has_value());
  EXPECT_EQ(run->status.signal, SIGKILL);
}

TEST(ProcessSpawn, AddsVariablesOnTopOfTheInheritedEnvironment) {
  ASSERT_EQ(::setenv("ZORAVIK_PROCESS_INHERITED", "from parent", 1), 0);
  ASSERT_EQ(::setenv("ZORAVIK_PROCESS_REPLACED", "old", 1), 0);
  Command command = shell(
      "printf '%s|%s|%s' \"$ZORAVIK_PROCESS_INHERITED\" \"$ZORAVIK_PROCESS_REPLACED\" "
      "\"$ZORAVIK_PROCESS_ADDED\"");
  // The entries apply in order on top of the inherited environment, so the later of the two
  // REPLACED entries wins; a value with a space and an '=' passes through unchanged.
  command.env = {{"ZORAVIK_PROCESS_REPLACED", "first"},
                 {"ZORAVIK_PROCESS_ADDED", "a b=c"},
                 {"ZORAVIK_PROCESS_REPLACED", "later wins"}};
  // The variables are unset before any assertion, so a failure cannot leave them set for later
  // tests.
  auto run = run_captured(command);
  ::unsetenv("ZORAVIK_PROCESS_INHERITED");
  ::unsetenv("ZORAVIK_PROCESS_REPLACED");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "from parent|later wins|a b=c");
}

TEST(ProcessSpawn, StartsInTheWorkingDirectory) {
  TempDir dir;
  // pwd -P prints the path with links resolved, so the expected text uses the canonical form of
  // the temporary folder.
  Command command = shell("pwd -P");
  command.working_dir = dir.path();
  auto run = run_captured(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, fs::canonical(dir.path()).string() + "\n");

  // A missing working folder fails the start itself, with the system's text for ENOENT and its
  // number.
  command.working_dir = dir.path() / "missing";
  auto missing = run_captured(command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ProcessSpawn, ABareNameNotOnPathFailsWithTheSystemText) {
  Command command;
  command.program = "zoravik-no-such-program";
  auto run = run_captured(command);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");

  // spawn must fail with the same text as run_captured.
  rt::Runtime runtime(1, 1);
  auto child = spawn(command, runtime.executor());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ProcessSpawn, LooksABareNameUpInTheChildsPath) {
  TempDir dir;
  const fs::path tool = dir.path() / "zoravik-hello";
  std::ofstream(tool) << "#!/bin/sh\nprintf hello\n";
  // Replacing the permissions makes this copy exactly 0700; the copy in shadow keeps the default
  // mode of a new file, with no execute bits.
  fs::permissions(tool, fs::perms::owner_all);
  // Not executable: skipped, the later folder's copy wins.
  TempDir shadow;
  std::ofstream(shadow.path() / "zoravik-hello") << "#!/bin/sh\nprintf shadow\n";

  Command command;
  command.program = "zoravik-hello";
  // The lookup uses the PATH given to the child, in its order: shadow first, then dir, then the
  // system folders.
  command.env = {{"PATH", shadow.path().string() + ":" + dir.path().string() + ":/usr/bin:/bin"}};
  auto run = run_captured(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "hello");
}

TEST(ProcessSpawn, NullAndInheritedStreams) {
  TempDir dir;
  const fs::path report = dir.path() / "fds";
  // Read while the shell's own streams are untouched; the redirection comes after expansion.
  Command command = shell(
      "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
      "\"$(readlink /proc/$$/fd/2)\" > '" +
      report.string() + "'");
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  command.stdin_mode = Stdio::Null;
  rt::Runtime runtime(1, 1);
  auto child = spawn(command, runtime.executor());
  ASSERT_TRUE(child) << child.error();
  auto status = runtime.run_to_completion_here(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0);
  // All three standard streams of the child must be /dev/null.
  EXPECT_EQ(read_text(report), "/dev/null\n/dev/null\n/dev/null\n");

  // Inherited: the child's stdin is the one we hand it.
  const fs::path input = dir.path() / "input";
  std::ofstream(input) << "piped in";
  // The test's stdin is swapped for the file only around the run and restored afterwards, so later
  // tests keep their own.
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open(input.c_str(), O_RDONLY);
  ::dup2(file, STDIN_FILENO);
  ::close(file);
  // With the default stdin mode the child reads the stdin it inherits, here the file.
  auto run = run_captured(shell("cat"));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "piped in");
}

TEST(ProcessSpawn, CaptureIsOnlyForRunCaptured) {
  Command command = shell("true");
  command.stdout_mode = Stdio::Capture;
  rt::Runtime runtime(1, 1);
  // Capture mode is refused by spawn, which offers no captured output.
  EXPECT_FALSE(spawn(command, runtime.executor()));
}

TEST(ProcessSpawn, TheChildInheritsNoDescriptorBeyondTheStandardStreams) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // $$ expands to the shell's pid, so ls lists the shell's descriptors and not the one it opens
  // itself to read the folder.
  auto run = run_captured(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "0\n1\n2\n");
}

TEST(RunControl, KillFromAnotherThreadEndsTheRun) {
  TempDir dir;
  const fs::path started = dir.path() / "started";
  auto control = std::make_shared<RunControl>();
  std::thread killer([&] {
    // The killer waits for the marker, so the kill comes after "partial" has been written.
    eventually([&] { return fs::exists(started); });
    control->kill();
  });
  auto run = run_captured(shell("printf partial; echo > '" + started.string() + "'; exec sleep 60"),
                          control);
  killer.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.signal, SIGKILL);
  // Output written before the kill is still returned with the signal status.
  EXPECT_EQ(run->stdout_bytes, "partial");
  EXPECT_TRUE(control->killed());
}

TEST(RunControl, AKillBeforeTheStartIsRemembered) {
  auto control = std::make_shared<RunControl>();
  control->kill();
  // The kill recorded before the start must end the child anyway, or the run would last the full
  // 60 seconds.
  auto run = run_captured(shell("exec sleep 60"), control);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.signal, SIGKILL);
}

TEST(RunControl, AGrandchildHoldingThePipesDoesNotKeepAKilledRunAlive) {
  TempDir dir;
  const fs::path grandchild = dir.path() / "grandchild";
  auto control = std::make_shared<RunControl>();
  std::thread killer([&] {
    eventually([&] { return !read_text(grandchild).empty(); });
    control->kill();
  });
  // The pid is written to a .tmp file and moved into place, so the killer never reads a
  // half-written number; the background sleep keeps the pipes open after the shell dies.
  auto run = run_captured(shell("sleep 60 & echo $! > '" + grandchild.string() + ".tmp'; mv '" +
                                grandchild.string() + ".tmp' '" + grandchild.string() + "'; wait"),
                          control);
  killer.join();
  ::kill(std::stoi(read_text(grandchild)), SIGKILL);
  ASSERT_TRUE(run) << run.error();
  // The run must end with the shell's signal although the grandchild still held the pipes, and the
  // test kills that grandchild itself.
  EXPECT_EQ(run->status.signal, SIGKILL);
}

TEST(ChildHandle, KillThenWaitReportsTheSignal) {
  rt::Runtime runtime(2, 1);
  Command command = shell("exec sleep 60");
  auto child = spawn(command, runtime.executor());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->kill());
  auto status = runtime.run_to_completion_here(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_gone(child->pid()));
  // Killing an awaited child is a success and signals nothing.
  EXPECT_TRUE(child->kill());
}

TEST(ChildHandle, WaitingBlocksNoThreadOfTheRunTime) {
  // One worker: if a wait blocked it, the second child's wait could never complete first.
  rt::Runtime runtime(1, 1);
  auto slow = spawn(shell("exec sleep 60"), runtime.executor());
  auto quick = spawn(shell("exit 7"), runtime.executor());
  ASSERT_TRUE(slow && quick);
  // slow's wait is started detached first, then quick's is awaited; on one worker this only
  // finishes if the pending slow wait leaves the thread free.
  auto outcome = runtime.run_to_completion_here([&]() -> rt::asio::awaitable<std::optional<int>> {
    auto executor = co_await rt::asio::this_coro::executor;
    rt::asio::co_spawn(
        executor, [&]() -> rt::asio::awaitable<void> { (void)co_await slow->wait(); },
        rt::asio::detached);
    auto status = co_await quick->wait();
    co_return status ? status->code : std::nullopt;
  }());
  EXPECT_EQ(outcome, 7);
  // slow is killed afterwards so it does not outlive the test.
  ASSERT_TRUE(slow->kill());
}

TEST(ChildHandle, AnExitedChildIsReapedAtOnceAndCountsAsKilled) {
  rt::Runtime runtime(1, 1);
  auto child = spawn(shell("exit 0"), runtime.executor());
  ASSERT_TRUE(child);
  // Reaped while its handle is kept and nobody waits: no zombie is left.
  EXPECT_TRUE(eventually([&] { return process_gone(child->pid()); })) << "left as a zombie";
  // A kill after the child was reaped succeeds, and wait still returns the kept exit code 0.
  EXPECT_TRUE(child->kill());
  auto status = runtime.run_to_completion_here(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(ChildHandle, DroppingAKillOnDropHandleKillsAndReapsTheChild) {
  rt::Runtime runtime(1, 1);
  Command command = shell("exec sleep 60");
  command.kill_on_drop = true;
  pid_t pid = 0;
  {
    auto child = spawn(command, runtime.executor());
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Leaving the scope destroys the handle, which must both kill the child and reap it.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ChildHandle, OverwritingAHandleKillsTheOldChild) {
  rt::Runtime runtime(1, 1);
  Command command = shell("exec sleep 60");
  command.kill_on_drop = true;
  auto first = spawn(command, runtime.executor());
  auto second = spawn(command, runtime.executor());
  ASSERT_TRUE(first && second);
  const pid_t old_pid = first->pid();
  const pid_t new_pid = second->pid();
  *first = std::move(*second);
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
  EXPECT_EQ(first->pid(), new_pid);
  EXPECT_EQ(::kill(new_pid, 0), 0);
}

TEST(ChildHandle, DroppingWithoutKillOnDropLeavesItRunningAndReapsItLater) {
  rt::Runtime runtime(1, 1);
  pid_t pid = 0;
  {
    auto child = spawn(shell("exec sleep 60"), runtime.executor());
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  // Dropping without kill_on_drop leaves the child running and not a zombie; the test then kills
  // it and expects it reaped without any wait.
  EXPECT_NE(process_state(pid), 'Z');
  ::kill(pid, SIGKILL);
  // Reaped in the background: no zombie left behind.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

}  // namespace
}  // namespace zoravik::platform

namespace zoravik::platform {
namespace {

// Ended, as far as anyone can see: gone, or a zombie that only its new parent can still reap.
bool process_ended(pid_t pid) {
  // The zombie case covers a grandchild whose parent was killed, which only its new parent can
  // reap.
  return process_gone(pid) || process_state(pid) == 'Z';
}

TEST(ChildLifetime, AChildOutlivesTheThreadThatSpawnedIt) {
  rt::Runtime runtime(1, 1);
  TempDir dir;
  const fs::path mark = dir.path() / "still-running";
  // The Result is stored in an optional so the thread can fill it in and the test read it after
  // join.
  std::optional<Result<Child>> child;
  std::thread([&] {
    child.emplace(
        spawn(shell("sleep 0.3; : > '" + mark.string() + "'; exec sleep 60"), runtime.executor()));
  }).join();
  ASSERT_TRUE(*child) << (*child).error();
  // The child sleeps 0.3 seconds before marking, past the spawning thread's end, so the mark only
  // appears if it lived on.
  EXPECT_TRUE(eventually([&] { return fs::exists(mark); }))
      << "the child ended with the thread that started it";
  EXPECT_TRUE((**child).kill());
}

TEST(ChildLifetime, AChildDiesWithTheProgramKilledHard) {
  rt::Runtime runtime(1, 1);
  TempDir dir;
  const fs::path report = dir.path() / "child.pid";
  Command command;
  // The helper starts sleep 60 as its own child and renames the pid file into place, so the file
  // appears only with the whole pid in it.
  command.program = ZORAVIK_SPAWN_AND_WAIT;
  command.args = {report.string()};
  command.kill_on_drop = true;
  auto program = spawn(command, runtime.executor());
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  const pid_t grandchild = std::stoi(read_text(report));
  ASSERT_FALSE(process_ended(grandchild));

  // SIGKILL gives the helper no chance to end its child itself; the grandchild must still end.
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }))
      << "the child outlived the program";
  // Kills the grandchild if it survived, so a failure leaves nothing running.
  if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace zoravik::platform
