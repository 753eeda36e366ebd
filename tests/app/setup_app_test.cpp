// The set-up hook against the fake shell with the real example sidecars, the real tools service
// and real unzip.
#include "main/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "main/run_events.hpp"
#include "main/shared_states.hpp"
#include "node_sidecar/node_sidecar.hpp"
#include "test_support.hpp"
#include "tools_server/tools_server.hpp"
#include "updater/update_status.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeAppHandle;
using fakes::FakeWindow;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
const auto alive = testing::process_alive;

// True when a TCP connection to the loopback address on this port succeeds. It is used to see
// whether the tools service is listening.
bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// A 32 by 32 RGBA image: 32 * 32 * 4 = 4096 bytes, every one 0xff.
shell::Icon icon() {
  return {32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xff)};
}

class SetupAppTest : public ::testing::Test {
 protected:
  // The per-user home goes under the temporary folder, the example sidecars are told where to dump
  // their environment, and the tools service gets a port found free. The example resources are
  // copied rather than used in place because zip_web and the unpack step change them.
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    env.set("ZORAVIK_EXAMPLE_ENV_DIR", env_dir.string());
    env.set("ZORAVIK_UPDATE_URL", "http://127.0.0.1:9/zoravik/release.json");
    env.set("ZORAVIK_DRAV_PORT", std::to_string(tools_port));
    app->set_default_window_icon(icon());
    app->state().manage(std::make_shared<updater::SharedUpdateStatus>());
    app->state().manage(close_behavior);
    fs::copy(fs::path(ZORAVIK_SOURCE_DIR) / "examples" / "resources", resources,
             fs::copy_options::recursive);
    app->set_resource_dir(resources);
    fs::create_directories(env_dir);
  }
  void TearDown() override {
    // Stop what the hook started, as the exit would.
    on_run_event(*app, shell::RunEvent::Exit);
    // The application goes with the fixture: nothing the hook started holds it beyond its own
    // run time, whose shutdown ends the tasks still waiting there (the update loop).
  }

  // Replaces resources/web with a web.zip of it.
  void zip_web() {
    // The cd makes the archive hold paths relative to web, so unpacking into resources/web gives
    // back the same layout. Removing web afterwards forces the hook to unpack.
    const std::string command = "cd '" + (resources / "web").string() + "' && zip -qr '" +
                                (resources / "web.zip").string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(resources / "web");
  }
  // Reads the JSON that the sidecar named which wrote into env_dir; the tests use its env, argv
  // and pid keys.
  nlohmann::json dump(const std::string& which) const {
    std::ifstream in(env_dir / (which + ".env.json"));
    return nlohmann::json::parse(in);
  }
  // Only the messages logged under the app target, kept in log order.
  std::vector<std::string> messages(const log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.target == log::target::kApp) out.push_back(r.message);
    return out;
  }

  TempDir dir;
  fs::path resources = dir.path() / "shell-resources";
  fs::path env_dir = dir.path() / "env";
  // The test executable has no "portable" folder beside it: the per-user home is used.
  std::uint16_t tools_port = pick_free_port();
  ScopedEnv env;
  std::shared_ptr<SharedCloseBehavior> close_behavior = std::make_shared<SharedCloseBehavior>();
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeWindow> window = app->add_window("main");
  // Short delays keep the show fallback and the resize save within test time; the program's own
  // values are checked at the end.
  SetupOptions options{.show_fallback_delay = 50ms, .resize_save_delay = 1ms};
};

// Runs the whole hook with web packed as web.zip and close_behavior.txt already in the per-user
// home. It then checks, in turn, the log, shared state, environment, window and exit.
TEST_F(SetupAppTest, BringsTheSystemUpInOrder) {
  zip_web();
  const fs::path home = dir.path() / "xdg" / "Zoravik";
  fs::create_directories(home);
  testing::write_file(home / "close_behavior.txt", "close\n");
  log::Capture capture;
  auto result = setup_app(app, options);
  ASSERT_TRUE(result) << result.error();

  // The log lines, in order.
  const auto lines = messages(capture);
  const std::string res = resources.string();
  const std::vector<std::string> expected = {
      "Zoravik (Plan A) starting up",
      "Config home: appdata (" + home.string() + ")",
      "Close behavior initialized: close",
      "resource_dir = " + res,
      "exe_dir = " + fs::canonical("/proc/self/exe").parent_path().string(),
      "using the window shell's resource_dir as real resource dir",
      "web_dir=" + res + "/web exists=false",
      "web_zip=" + res + "/web.zip exists=true",
      "resources/web 不存在，解压 web.zip 到 resources/web/ ...",
      "web.zip 解压完成",
  };
  // The expected lines must appear as a subsequence: other lines may come between them, but the
  // order may not change. For example, if the unpack line came before the web_zip line, next would
  // stop at the unpack entry, and the failure message would name it.
  std::size_t next = 0;
  for (const auto& line : lines)
    if (next < expected.size() && line == expected[next]) ++next;
  ASSERT_EQ(next, expected.size()) << "missing or out of order: " << expected[next];
  std::smatch m;
  std::vector<std::string> ports;
  // The web port comes from the Next.js line and the AI port from the AI sidecar line. The checks
  // below assume the Next.js line is logged first, so ports[0] is the web port and ports[1] the AI
  // port.
  for (const auto& line : lines) {
    if (std::regex_match(line, m, std::regex(R"(Next\.js port: (\d+))"))) ports.push_back(m[1]);
    if (std::regex_match(line, m, std::regex(R"(AI sidecar port: (\d+))"))) ports.push_back(m[1]);
  }
  ASSERT_EQ(ports.size(), 2u);
  const std::string url = "http://127.0.0.1:" + ports[0];
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "sidecar exe expected at " + res + "/node-sidecar/zoravik-ai"),
            lines.end());
  // The navigation message is the last app line the hook logs.
  EXPECT_EQ(lines.back(), "Setting webview URL to " + url);

  // Shared state and environment.
  EXPECT_EQ(close_behavior->value.get(), "close");
  // After a successful unpack, the archive itself is gone.
  EXPECT_FALSE(fs::exists(resources / "web.zip"));
  EXPECT_EQ(std::getenv("ZORAVIK_APPDATA_HOME"), home.string());
  EXPECT_EQ(std::getenv("ZORAVIK_DRAV_BIND"), "127.0.0.1:" + std::to_string(tools_port));
  EXPECT_EQ(std::getenv("ZORAVIK_AI_PORT"), ports[1]);
  EXPECT_EQ(dump("web")["env"]["PORT"], ports[0]);
  EXPECT_EQ(dump("ai")["argv"], nlohmann::json::array({ports[1]}));
  EXPECT_EQ(dump("ai")["env"]["ZORAVIK_DRAV_BIND"], "127.0.0.1:" + std::to_string(tools_port));
  EXPECT_TRUE(app->tray());
  EXPECT_EQ(window->handler_count(), 1u);
  EXPECT_TRUE(app->state().try_get<tools_server::ToolsServerShutdown>());
  EXPECT_TRUE(app->state().try_get<node_sidecar::SidecarManagerSlot>());
  // Polled, since the tools service need not be accepting by the time the hook returns.
  EXPECT_TRUE(eventually([&] { return accepts(tools_port); }));

  // Navigation, then the window stays hidden until "app-ready" or the fallback.
  EXPECT_EQ(window->scripts(), std::vector<std::string>{"window.location.replace('" + url + "')"});
  // With a 50 ms fallback, the window is shown once without app-ready. The app-ready event then
  // shows it again and focuses it: two shows and one focus in all.
  EXPECT_TRUE(eventually([&] { return window->calls().count("show") == 1; })) << "no fallback";
  app->deliver("app-ready", nullptr);
  EXPECT_EQ(window->calls().count("show"), 2u);
  EXPECT_EQ(window->calls().count("set_focus"), 1u);

  // The exit stops the tools service and both sidecars.
  const pid_t web_pid = dump("web")["pid"];
  const pid_t ai_pid = dump("ai")["pid"];
  on_run_event(*app, shell::RunEvent::Exit);
  EXPECT_FALSE(alive(web_pid));
  EXPECT_FALSE(alive(ai_pid));
  // The sidecars are checked right after Exit, but the tools port only eventually, since the
  // service is stopped through its one-shot sender.
  EXPECT_TRUE(eventually([&] { return !accepts(tools_port); }));
}

// The copied resources already hold a web folder, so the junk web.zip is never opened and stays in
// place.
TEST_F(SetupAppTest, ExistingWebFolderIsNotUnpacked) {
  testing::write_file(resources / "web.zip", "never read");
  log::Capture capture;
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp,
                               "using the window shell's resource_dir as real resource dir"));
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp,
                               "web_dir=" + resources.string() + "/web exists=true"));
  EXPECT_FALSE(capture.contains(log::Level::Info, log::target::kApp,
                                "resources/web 不存在，解压 web.zip 到 resources/web/ ..."));
  EXPECT_TRUE(fs::exists(resources / "web.zip"));
}

// A tray failure becomes the hook's error before the tools service is put in the state or starts
// listening.
TEST_F(SetupAppTest, TrayFailureEndsTheHookBeforeAnythingStarts) {
  app->fail("build_tray", "no tray");
  auto result = setup_app(app, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray");
  EXPECT_FALSE(app->state().try_get<tools_server::ToolsServerShutdown>());
  EXPECT_FALSE(accepts(tools_port));
}

TEST_F(SetupAppTest, ResourceDirFailureIsReturned) {
  app->fail("resource_dir", "no resource folder");
  auto result = setup_app(app, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no resource folder");
}

// A web.zip that is not an archive makes unzip fail. The hook returns a message with the exit code
// and starts no sidecar, as the missing web dump shows.
TEST_F(SetupAppTest, UnpackFailureIsReturned) {
  testing::write_file(resources / "web.zip", "broken");
  fs::remove_all(resources / "web");
  auto result = setup_app(app, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "web.zip 解压失败，退出码: Some(9)");
  EXPECT_FALSE(fs::exists(env_dir / "web.env.json")) << "a sidecar started after the failure";
}

// Eval fails after both sidecars have started, since their dumps exist. The hook must then kill
// them and leave no sidecar slot in the state.
TEST_F(SetupAppTest, NavigationFailureKillsTheStartedSidecars) {
  window->fail("eval", "page gone");
  auto result = setup_app(app, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "page gone");
  const pid_t web_pid = dump("web")["pid"];
  const pid_t ai_pid = dump("ai")["pid"];
  EXPECT_TRUE(eventually([&] { return !alive(web_pid) && !alive(ai_pid); }));
  EXPECT_FALSE(app->state().try_get<node_sidecar::SidecarManagerSlot>());
}

// With PATH pointing at a folder that does not exist, the sidecar's program cannot be found. The
// spawn error text is passed through, and no navigation script runs.
TEST_F(SetupAppTest, MissingNodeEndsTheHookWithTheSpawnError) {
  env.set("PATH", (dir.path() / "no-bin").string());
  auto result = setup_app(app, options);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
  EXPECT_TRUE(window->scripts().empty());
}

// The tests above pass short delays; these are the ones the program runs with.
TEST(SetupOptions, TheProgramsDelays) {
  // SetupOptions{} holds the delays the program runs with: 15 s before the fallback show and 600
  // ms before a resize is saved.
  EXPECT_EQ(SetupOptions{}.show_fallback_delay, 15s);
  EXPECT_EQ(SetupOptions{}.resize_save_delay, 600ms);
}

}  // namespace
}  // namespace zoravik::app
