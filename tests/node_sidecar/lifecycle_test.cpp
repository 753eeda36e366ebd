#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "logging/log.hpp"
#include "node_sidecar/node_sidecar.hpp"
#include "platform/platform.hpp"
#include "platform_process/child_test_support.hpp"
#include "runtime/runtime.hpp"

namespace zoravik::node_sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using child_testing::EnvOverride;
using child_testing::eventually;
using child_testing::process_gone;
using child_testing::read_text;
using child_testing::ScratchDir;
using child_testing::write_text;
using log::Level;
using log::target::kNodeSidecar;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Generous: a loaded machine may take a while to start Node.
constexpr auto kStartDeadline = 30s;
// Short: for children that never listen.
constexpr auto kShortDeadline = 700ms;

// Writes the child's environment, script and arguments, pid and output targets beside the script,
// then runs `then` (which may use `port`).
std::string reporting_script(const std::string& report_name, const std::string& port_expr,
                             const std::string& then) {
  // The report goes to a temporary name and is then renamed, so env.txt appears whole or not at
  // all. Reading /proc/self/fd/1 and fd/2 shows where the child's output streams point. The server
  // closes each connection as soon as it is accepted, which is all a readiness probe needs. `then`
  // decides when listen() runs.
  return R"(const fs = require('fs'), net = require('net'), path = require('path');
const port = )" +
         port_expr +
         R"(;
const lines = Object.entries(process.env).map(([k, v]) => k + '=' + v);
lines.push('ARGV=' + process.argv.slice(1).join(' '), 'PID=' + process.pid,
           'STDOUT=' + fs.readlinkSync('/proc/self/fd/1'), 'STDERR=' + fs.readlinkSync('/proc/self/fd/2'));
const report = path.join(__dirname, ')" +
         report_name + R"(');
fs.writeFileSync(report + '.tmp', lines.join('\n'));
fs.renameSync(report + '.tmp', report);
const listen = () => net.createServer((s) => s.destroy()).listen(port, '127.0.0.1');
)" + then +
         "\n";
}

const std::string kListenNow = "listen();";
// Listening 600 ms after start means at least the first readiness probe is refused, so the wait
// has to retry.
const std::string kListenLater = "setTimeout(listen, 600);";
const std::string kNeverListen = "setInterval(() => {}, 1000);";

// Each line is split at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, and a repeated key keeps its last value. A missing file reads as empty text and gives
// an empty map.
std::map<std::string, std::string> read_report(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_text(path));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Port 0 lets the system pick a free loopback port. The acceptor closes on return, so the port is
// only free at that moment and another listener may take it later. HeldPort covers the cases where
// a port must stay unlistened.
std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A port on which nothing can listen while it is held: bound here and never listening, so a
// connection to it is refused whatever else runs on the machine meanwhile (a port that was only
// free a moment ago may be taken by a listener of another test).
class HeldPort {
 public:
  // The socket is bound but listen is never called. Connections to the port are therefore refused
  // for as long as the object lives, and no other socket can bind it meanwhile.
  HeldPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
};

// The module's lines down to INFO (each failed attempt is a DEBUG line of its own).
std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    // Debug lines are dropped, so the number of lines checked stays fixed however many probe
    // attempts a start needed.
    if (record.target == kNodeSidecar && record.level != log::Level::Debug) {
      out.push_back(record.message);
    }
  }
  return out;
}

class SidecarTest : public ::testing::Test {
 protected:
  // Each test gets its own resource folder and two ports that were free at construction. They are
  // not held, so a test that needs a guaranteed refusal swaps in never_listened_port().
  SidecarTest() {
    manager.resource_dir = resources.path();
    manager.next_port = free_port();
    manager.ai_port = free_port();
  }

  // A std::list builds each HeldPort in place, so no HeldPort has to be moved and earlier ones
  // stay bound until the fixture is destroyed.
  std::uint16_t never_listened_port() { return held_ports_.emplace_back().port(); }

  // These are the folders the start functions look in, as the logged command lines in the first
  // test show.
  fs::path web_dir() const { return resources.path() / "web" / "packages" / "web"; }
  fs::path ai_dir() const { return resources.path() / "node-sidecar"; }

  // The web server takes its port from the PORT variable. The AI service below is an executable
  // script that takes its port as its first argument. Each writes env.txt in its own folder.
  void write_web_server(const std::string& then) {
    write_text(web_dir() / "server.js",
               reporting_script("env.txt", "Number(process.env.PORT)", then));
  }
  void write_ai_service(const std::string& then) {
    // The executable flag adds owner permissions, so the file can be run directly through its
    // shebang line.
    write_text(
        ai_dir() / "zoravik-ai",
        "#!/usr/bin/env node\n" + reporting_script("env.txt", "Number(process.argv[2])", then),
        true);
  }
  std::map<std::string, std::string> web_report() const {
    return read_report(web_dir() / "env.txt");
  }
  std::map<std::string, std::string> ai_report() const { return read_report(ai_dir() / "env.txt"); }

  // A child of our own in a slot, as a start that ran before would leave it.
  platform::Child placeholder_child(const std::string& script = "exec sleep 60") {
    // A /bin/sh child spawned the same way as a sidecar, so it can be stored in the manager's
    // slots. The default `exec sleep 60` keeps one process alive for the whole test, while scripts
    // such as "exit 3" end at once.
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.kill_on_drop = true;
    auto child = platform::spawn(command, runtime.executor());
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  Status start_next(std::chrono::steady_clock::duration deadline = kStartDeadline) {
    // Each helper runs one manager coroutine to its end on this thread and returns its result, so
    // test bodies read sequentially.
    return runtime.run_to_completion_here(start_next_sidecar(manager, deadline));
  }
  Status start_ai(std::chrono::steady_clock::duration deadline = kStartDeadline) {
    return runtime.run_to_completion_here(start_ai_sidecar(manager, deadline));
  }
  void shutdown() { runtime.run_to_completion_here(shutdown_sidecars(manager)); }

  // Both children running and ready; their pids.
  std::pair<pid_t, pid_t> start_both() {
    write_web_server(kListenNow);
    write_ai_service(kListenNow);
    const auto web = start_next();
    const auto ai = start_ai();
    // A failure throws instead of asserting, because gtest's ASSERT macros can only be used in
    // functions returning void.
    if (!web || !ai || !manager.node_child || !manager.ai_child) {
      throw std::runtime_error("the sidecars did not start");
    }
    return {manager.node_child->pid(), manager.ai_child->pid()};
  }

  std::list<HeldPort> held_ports_;
  ScratchDir resources;
  rt::Runtime runtime{2, 1};
  SidecarManager manager;  // after the run time: its children go first
};

TEST_F(SidecarTest, EachChildSeesItsVariablesOnTopOfTheInheritedEnvironment) {
  // The real node is linked into node-runtime so the manager's own runtime path is used. Tests
  // without this link log a plain "node" instead, which is looked up on PATH.
  const auto node = platform::find_on_path("node");
  ASSERT_TRUE(node) << "these tests need node on PATH";
  fs::create_directories(resources.path() / "node-runtime");
  fs::create_symlink(*node, resources.path() / "node-runtime" / "node");
  write_web_server(kListenNow);
  write_ai_service(kListenNow);
  // The bind value must show up as the URL. ZORAVIK_AI_PORT is preset to "1" so the check below
  // proves the manager overwrites it. PORT is removed so any PORT in the report can only come from
  // the manager.
  EnvOverride bind("ZORAVIK_DRAV_BIND", "127.0.0.1:4555");
  EnvOverride home("ZORAVIK_APPDATA_HOME", "/zoravik-home");
  EnvOverride published_ai_port("ZORAVIK_AI_PORT", "1");
  EnvOverride port("PORT", std::nullopt);
  log::Capture capture;

  ASSERT_TRUE(start_next()) << "web-interface server did not start";
  ASSERT_TRUE(start_ai()) << "AI service did not start";

  const auto web = web_report();
  EXPECT_EQ(web.at("PORT"), std::to_string(manager.next_port));
  EXPECT_EQ(web.at("ZORAVIK_ENV"), "prod");
  EXPECT_EQ(web.at("ZORAVIK_DRAV_URL"), "http://127.0.0.1:4555");
  EXPECT_EQ(web.at("ZORAVIK_APPDATA_HOME"), "/zoravik-home");
  EXPECT_EQ(web.at("ZORAVIK_DRAV_BIND"), "127.0.0.1:4555");
  // ARGV is the argument list after the runtime itself. For the web server that is only the script
  // path; for the AI service it is the script path and then the port.
  EXPECT_EQ(web.at("ARGV"), (web_dir() / "server.js").string());
  EXPECT_EQ(web.at("STDOUT"), "/dev/null");
  EXPECT_EQ(web.at("STDERR"), "/dev/null");

  const auto ai = ai_report();
  EXPECT_EQ(ai.at("ZORAVIK_AI_PORT"), std::to_string(manager.ai_port));
  EXPECT_EQ(ai.at("ZORAVIK_ENV"), "prod");
  EXPECT_EQ(ai.at("ZORAVIK_APPDATA_HOME"), "/zoravik-home");
  EXPECT_EQ(ai.at("ARGV"),
            (ai_dir() / "zoravik-ai").string() + " " + std::to_string(manager.ai_port));
  // The AI child gets neither PORT nor ZORAVIK_DRAV_URL, so each child's added variables stay its
  // own.
  EXPECT_EQ(ai.count("PORT"), 0u);
  EXPECT_EQ(ai.count("ZORAVIK_DRAV_URL"), 0u);
  EXPECT_EQ(ai.at("STDOUT"), "/dev/null");

  ASSERT_TRUE(manager.node_child && manager.ai_child);
  EXPECT_EQ(std::to_string(manager.node_child->pid()), web.at("PID"));
  EXPECT_EQ(std::to_string(manager.ai_child->pid()), ai.at("PID"));

  const auto next = std::to_string(manager.next_port);
  const auto ai_port = std::to_string(manager.ai_port);
  const auto lines = messages(capture);
  // Six lines: a command line, a spawn line and a ready line for each child. The regexes accept
  // any positive attempt count and either unit, since timing varies.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "Prod next_command: node=" + (resources.path() / "node-runtime/node").string() +
                " server_js=" + (web_dir() / "server.js").string());
  EXPECT_EQ(lines[1], "Node sidecar (Next) spawned in Prod mode, waiting for port " + next);
  EXPECT_THAT(lines[2], MatchesRegex("Next\\.js is ready on port " + next +
                                     " after [1-9][0-9]* attempts \\([0-9.]+(s|ms)\\)"));
  EXPECT_EQ(lines[3],
            "Prod ai_command: exe=" + (ai_dir() / "zoravik-ai").string() + " port=" + ai_port);
  EXPECT_EQ(lines[4], "AI sidecar spawned, waiting for port " + ai_port);
  EXPECT_THAT(lines[5], MatchesRegex("AI sidecar is ready on port " + ai_port +
                                     " after [1-9][0-9]* attempts \\([0-9.]+(s|ms)\\)"));
}

TEST_F(SidecarTest, AnInvalidBindValueFallsBackToTheDefaultToolsPort) {
  write_web_server(kListenNow);
  EnvOverride bind("ZORAVIK_DRAV_BIND", "127.0.0.1:not-a-port");
  ASSERT_TRUE(start_next());
  // "not-a-port" is not a socket address and is not a number, so the default tools port is used,
  // as in the formatting table.
  EXPECT_EQ(web_report().at("ZORAVIK_DRAV_URL"), "http://127.0.0.1:4312");
}

TEST_F(SidecarTest, WaitsForAChildThatListensLate) {
  write_web_server(kListenLater);
  log::Capture capture;
  ASSERT_TRUE(start_next());
  const auto lines = messages(capture);
  ASSERT_EQ(lines.size(), 3u);
  std::smatch attempts;
  // The attempt count in the ready line must be at least 2, because the first probe falls inside
  // the 600 ms before the script listens.
  ASSERT_TRUE(std::regex_search(lines[2], attempts, std::regex("after ([0-9]+) attempts")));
  EXPECT_GE(std::stoi(attempts[1]), 2);
  // Signal 0 only checks that the pid exists, which confirms the child is left running after a
  // successful start.
  EXPECT_EQ(::kill(manager.node_child->pid(), 0), 0);
}

TEST_F(SidecarTest, AChildThatNeverListensIsKilledAndTheErrorCountsTheAttempts) {
  // A stand-in runtime that never listens and says who it is.
  manager.next_port = never_listened_port();
  const auto pid_file = resources.path() / "pid";
  write_text(resources.path() / "node-runtime" / "node",
             "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", true);
  log::Capture capture;
  const auto result = start_next(kShortDeadline);
  ASSERT_FALSE(result);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      result.error(), match,
      std::regex("Next\\.js did not become ready on port " + std::to_string(manager.next_port) +
                 " within 700ms \\(([0-9]+) attempts\\)")))
      << result.error();
  // With a 700 ms deadline, the wait must still have retried at least once before giving up.
  EXPECT_GE(std::stoi(match[1]), 2);
  // A failed start leaves the slot empty rather than holding the killed child.
  EXPECT_FALSE(manager.node_child.has_value());
  const pid_t pid = std::stoi(read_text(pid_file));
  // Killed and awaited before the start returned: not even a zombie is left.
  EXPECT_TRUE(process_gone(pid));
  // No line beyond the command and the spawn line.
  EXPECT_EQ(messages(capture).size(), 2u);
}

TEST_F(SidecarTest, AnAiServiceThatNeverListensFailsItsStart) {
  // A shell stand-in: it says who it is at once, well within the deadline, then never listens.
  manager.ai_port = never_listened_port();
  const auto pid_file = resources.path() / "ai.pid";
  write_text(ai_dir() / "zoravik-ai",
             "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", true);
  const auto result = start_ai(kShortDeadline);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), MatchesRegex("AI sidecar did not become ready on port " +
                                           std::to_string(manager.ai_port) +
                                           " within 700ms \\([0-9]+ attempts\\)"));
  EXPECT_FALSE(manager.ai_child.has_value());
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty()) << "the AI service never started";
  EXPECT_TRUE(process_gone(std::stoi(pid)));
}

TEST_F(SidecarTest, AMissingAiServiceIsNoError) {
  log::Capture capture;
  EXPECT_TRUE(start_ai());
  EXPECT_FALSE(manager.ai_child.has_value());
  // A missing executable makes the start succeed without spawning. Exactly one record is written,
  // at Warn, naming the expected path.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, Level::Warn);
  EXPECT_EQ(capture.records()[0].message,
            "AI sidecar exe not found: " + (ai_dir() / "zoravik-ai").string());
}

TEST_F(SidecarTest, ASpawnFailureReturnsTheSystemErrorAndLeavesTheRecordAlone) {
  // Started before PATH names nothing, so that it finds its own sleep.
  manager.node_child = placeholder_child();
  const pid_t kept = manager.node_child->pid();
  ScratchDir empty_path;
  // With PATH pointing at an empty folder, the bare "node" name finds no program. The spawn fails
  // with the system's message and errno 2 in the text.
  EnvOverride path("PATH", empty_path.path().string());
  log::Capture capture;

  const auto result = start_next();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  // The child already in the slot is kept and still alive, so a failed spawn does not disturb the
  // record.
  ASSERT_TRUE(manager.node_child.has_value());
  EXPECT_EQ(manager.node_child->pid(), kept);
  EXPECT_EQ(::kill(kept, 0), 0);
  // Only the command line is logged; no spawn line follows a failed spawn.
  EXPECT_THAT(messages(capture), ElementsAre("Prod next_command: node=node server_js=" +
                                             (web_dir() / "server.js").string()));
}

TEST_F(SidecarTest, AnAiServiceThatCannotBeExecutedIsASpawnError) {
  // Written without the executable flag, so executing it fails with errno 13 instead of running
  // anything.
  write_text(ai_dir() / "zoravik-ai", "not a program");  // no execute permission
  const auto result = start_ai();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(manager.ai_child.has_value());
}

TEST_F(SidecarTest, AStartReplacesAndKillsAChildAlreadyInTheRecord) {
  write_web_server(kListenNow);
  manager.node_child = placeholder_child();
  const pid_t old_pid = manager.node_child->pid();
  ASSERT_TRUE(start_next());
  EXPECT_NE(manager.node_child->pid(), old_pid);
  // Polling is used, so the test does not require the old child to be gone before the start
  // returns.
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
}

TEST_F(SidecarTest, ShutdownKillsBothChildrenInOrder) {
  const auto [web, ai] = start_both();
  log::Capture capture;
  shutdown();
  EXPECT_THAT(messages(capture), ElementsAre("Shutting down Node sidecar...", "Node sidecar killed",
                                             "Shutting down AI sidecar...", "AI sidecar killed"));
  // Shutdown writes no record at any other level.
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, Level::Info);
  EXPECT_FALSE(manager.node_child.has_value());
  EXPECT_FALSE(manager.ai_child.has_value());
  // Awaited: both are gone by the time the shutdown returns.
  EXPECT_TRUE(process_gone(web));
  EXPECT_TRUE(process_gone(ai));
}

TEST_F(SidecarTest, ShutdownWithOnlyTheWebServerWritesItsTwoLines) {
  write_web_server(kListenNow);
  ASSERT_TRUE(start_next());
  ASSERT_TRUE(start_ai());  // zoravik-ai missing
  log::Capture capture;
  shutdown();
  EXPECT_THAT(messages(capture),
              ElementsAre("Shutting down Node sidecar...", "Node sidecar killed"));
}

TEST_F(SidecarTest, ShutdownWithNoChildrenWritesNothing) {
  log::Capture capture;
  shutdown();
  // With both slots empty, shutdown has nothing to kill and logs nothing.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(SidecarTest, ShutdownOfAChildThatAlreadyExitedCountsAsKilled) {
  manager.ai_child = placeholder_child("exit 3");
  const pid_t pid = manager.ai_child->pid();
  // The test waits until the pid no longer exists at all before shutting down, and the manager
  // still reports the child as killed.
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
  log::Capture capture;
  shutdown();
  EXPECT_THAT(messages(capture), ElementsAre("Shutting down AI sidecar...", "AI sidecar killed"));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(SidecarTest, AFailureWithTheFirstChildIsLoggedAndTheSecondStillStops) {
  {
    // With SIGCHLD ignored the system discards the exit of a child that ends, so collecting
    // it fails.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    manager.node_child = placeholder_child("exit 0");
    const pid_t web = manager.node_child->pid();
    const bool ended = eventually([&] { return process_gone(web); });
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_TRUE(ended);
  }
  manager.ai_child = placeholder_child();
  const pid_t ai = manager.ai_child->pid();
  log::Capture capture;
  shutdown();
  // The failure to collect the first child is logged at Warn, and the second child is still
  // stopped. Both slots end up empty.
  EXPECT_THAT(messages(capture),
              ElementsAre("Shutting down Node sidecar...",
                          "Failed to kill Node sidecar: No child processes (os error 10)",
                          "Shutting down AI sidecar...", "AI sidecar killed"));
  EXPECT_EQ(capture.records().at(1).level, Level::Warn);
  EXPECT_FALSE(manager.node_child.has_value());
  EXPECT_FALSE(manager.ai_child.has_value());
  EXPECT_TRUE(process_gone(ai));
}

TEST_F(SidecarTest, DroppingTheRecordLeavesNoChildRunning) {
  const auto [web, ai] = start_both();
  { SidecarManager dropped = std::move(manager); }
  EXPECT_TRUE(eventually([&] { return process_gone(web) && process_gone(ai); }));
}

TEST(WaitForPort, APortAlreadyListenedOnIsReadyAtTheFirstAttempt) {
  rt::Runtime runtime(2, 1);
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  log::Capture capture;
  // A port that is already listening needs exactly one attempt. The elapsed time may then be small
  // enough to print in µs.
  EXPECT_TRUE(runtime.run_to_completion_here(wait_for_port("Probe", port, kShortDeadline)));
  const auto lines = messages(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("Probe is ready on port " + std::to_string(port) +
                                     " after 1 attempts \\([0-9.]+(s|ms|µs)\\)"));
}

// Shorter than the pause after a failed attempt.
constexpr auto kDeadlineInsideThePause = 100ms;

TEST(WaitForPort, TheAttemptAfterAPauseRunsPastTheDeadlineAndItsSuccessCounts) {
  const auto port = free_port();
  rt::Runtime runtime(2, 1);
  log::Capture capture;
  std::atomic<bool> started{false};
  // The wait is spawned onto the runtime with a future, so this thread is free to open the
  // listener while the wait is in its pause.
  auto waited = rt::asio::co_spawn(
      runtime.io(),
      [](std::uint16_t port, std::atomic<bool>& started) -> rt::asio::awaitable<Status> {
        started = true;
        co_return co_await wait_for_port("Probe", port, kDeadlineInsideThePause);
      }(port, started),
      rt::asio::use_future);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The first attempt is refused at once; the listener comes during the pause after it, which
  // outlasts the deadline.
  ASSERT_TRUE(eventually([&] {
    return capture.contains(log::Level::Debug, log::target::kNodeSidecar,
                            "Probe not ready on port " + std::to_string(port) + " at attempt 1");
  }));
  boost::asio::io_context io;
  // Binds the very port free_port released, so the second attempt finds a listener.
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  const Status result = waited.get();
  ASSERT_TRUE(result) << result.error();
  const auto lines = messages(capture);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lines[0], match,
                                std::regex("after ([0-9]+) attempts \\(([0-9.]+)(s|ms)\\)")))
      << lines[0];
  // The second attempt succeeds, and the elapsed time is at least the 100 ms deadline. That shows
  // the attempt after the pause ran even though the deadline had passed, and its success counts.
  // An "s" value is scaled to ms: "0.15s" gives 150.
  EXPECT_EQ(match[1], "2");
  const double elapsed_ms = std::stod(match[2]) * (match[3] == "s" ? 1000.0 : 1.0);
  const std::chrono::duration<double, std::milli> deadline = kDeadlineInsideThePause;
  EXPECT_GE(elapsed_ms, deadline.count());
}

TEST(WaitForPort, AStopRequestEndsAWaitThatWouldRunLong) {
  const HeldPort nobody_listens;
  const auto port = nobody_listens.port();
  rt::Runtime runtime(2, 1);
  std::stop_source stop;
  // The stop is requested before the wait begins. With READY_DEADLINE and a port nobody listens
  // on, the wait would otherwise run long; the error must be stopped_text.
  stop.request_stop();
  const auto result = runtime.run_to_completion_here(
      wait_for_port("Probe", port, READY_DEADLINE, stop.get_token()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), stopped_text("Probe", port));
}

TEST_F(SidecarTest, AStopDuringTheWaitKillsTheChildAndFailsTheStart) {
  const auto pid_file = resources.path() / "pid";
  write_text(resources.path() / "node-runtime" / "node",
             "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", true);
  std::stop_source stop;
  auto started = rt::asio::co_spawn(runtime.io(),
                                    start_next_sidecar(manager, READY_DEADLINE, stop.get_token()),
                                    rt::asio::use_future);
  // Waiting for the pid file puts the stop after the spawn, while the start is inside its
  // readiness wait.
  ASSERT_TRUE(eventually([&] { return !read_text(pid_file).empty(); }));
  stop.request_stop();
  const Status result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), stopped_text("Next.js", manager.next_port));
  EXPECT_FALSE(manager.node_child.has_value());
  EXPECT_TRUE(process_gone(std::stoi(read_text(pid_file))));
}

TEST(WaitForPort, AListenerOnlyOnIpv6LoopbackIsNeverReady) {
  boost::asio::io_context io;
  tcp::acceptor listener(io);
  boost::system::error_code error;
  listener.open(tcp::v6(), error);
  // v6_only keeps the listener off IPv4. Any setup failure skips the test instead of failing it.
  if (!error) listener.set_option(boost::asio::ip::v6_only(true), error);
  if (!error) listener.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), error);
  if (!error) listener.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  const auto port = listener.local_endpoint().port();
  rt::Runtime runtime(2, 1);
  // Only an IPv6 listener exists, so every probe within the 300 ms deadline fails to reach it.
  const auto result = runtime.run_to_completion_here(wait_for_port("Probe", port, 300ms));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              MatchesRegex("Probe did not become ready on port " + std::to_string(port) +
                           " within 300ms \\([0-9]+ attempts\\)"));
}

}  // namespace
}  // namespace zoravik::node_sidecar
