/*
 * Tests the three page commands (set_close_behavior, get_update_status and check_update) as the
 * fake shell invokes them. The fixture points the portable home variable at a temporary folder and
 * registers the update status and close behavior states on the fake app, so handlers find them
 * through the app's state. Most tests go through invoke_handler, which covers the whole path:
 * state lookup, argument parsing, logging, persistence and the reply. Others call
 * dispatch_page_command with an injected UpdateCheck coroutine to control what a check returns.
 * The derived fixture runs the real check against a loopback HTTP server named by
 * ZORAVIK_UPDATE_URL, with proxy variables cleared.
 */
#include "main/page_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "main/config_home.hpp"
#include "main_config/test_env.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAppHandle;
using fakes::make_invocation;
using testing::read_file;

// The text is compared byte for byte: it is the default UpdateStatus with fields in declaration
// order, null for every unset optional, and current as "0.0.3".
constexpr std::string_view kInitialStatusJson =
    R"({"checking":false,"available":false,"current":"0.0.3","latest":null,"url":null,"notes":null,"error":null})";

class PageCommands : public ::testing::Test {
 protected:
  // The constructor body runs after every member is built, so dir already exists here. The home
  // folder under it is not created, so a successful write must create it.
  PageCommands() {
    env.set(kPortableHomeVar, home().string());
    app->state().manage(update_status);
    app->state().manage(close_behavior);
  }
  fs::path home() const { return dir / "home"; }
  // value.get() yields nullopt once a with() callback has thrown (see the poisoned test), and the
  // placeholder makes that case visible in assertions. Before any change the stored value is
  // "tray".
  std::string stored_behavior() { return close_behavior->value.get().value_or("(poisoned)"); }

  testing::ScopedEnv env;
  testing::TempDir dir;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<updater::SharedUpdateStatus> update_status =
      std::make_shared<updater::SharedUpdateStatus>();
  std::shared_ptr<SharedCloseBehavior> close_behavior = std::make_shared<SharedCloseBehavior>();
};

// Keeps only records with the app target, as "LEVEL message", so logs from other targets cannot
// disturb the exact-sequence comparisons.
std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == log::target::kApp)
      out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  }
  return out;
}

TEST_F(PageCommands, SetCloseBehaviorStoresWritesAndRepliesNull) {
  log::Capture capture;
  auto call = make_invocation(app, "set_close_behavior", {{"behavior", "close"}});
  // The reply is read with reply() rather than wait_reply(), so set_close_behavior must have
  // replied before invoke_handler returns.
  ASSERT_TRUE(invoke_handler(call));
  const auto reply = call->reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_TRUE(reply->value.is_null());
  EXPECT_EQ(call->reply_count(), 1u);
  EXPECT_EQ(stored_behavior(), "close");
  // The file holds the value plus a newline, and load_close_behavior reads it back.
  EXPECT_EQ(read_file(home() / "close_behavior.txt"), "close\n");
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"INFO set_close_behavior called with: 'close'",
                                      "INFO close behavior state updated to 'close'",
                                      "INFO close behavior persisted to disk"}));
  EXPECT_EQ(load_close_behavior(), "close");
}

TEST_F(PageCommands, InvalidValuesAreLoggedAndIgnored) {
  // Matching is exact. Changed case, a leading space, a trailing newline, the empty string and
  // near spellings are all rejected: the stored "tray" stays, no file is written, and the reply is
  // still a null success. Each pass gets a fresh capture, so the two log lines are that value's
  // only lines.
  for (const std::string value : {"Close", " tray", "", "tray\n", "closed", "TRAY"}) {
    log::Capture capture;
    auto call = make_invocation(app, "set_close_behavior", {{"behavior", value}});
    ASSERT_TRUE(invoke_handler(call));
    const auto reply = call->reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->resolved);
    EXPECT_TRUE(reply->value.is_null());
    EXPECT_EQ(stored_behavior(), "tray");
    EXPECT_FALSE(fs::exists(home() / "close_behavior.txt"));
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{
                  fmt::format("INFO set_close_behavior called with: '{}'", value),
                  fmt::format("WARN set_close_behavior: invalid value '{}', ignored", value)}));
  }
}

// Absent, misspelled or non-string keys are rejected with the shell's argument error, and nothing
// is logged at all. So argument parsing finishes before the handler's first log line, and the
// handler never runs.
TEST_F(PageCommands, MissingOrNonStringBehaviorGetsTheArgumentError) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::object(),
       "invalid args `behavior` for command `set_close_behavior`: command set_close_behavior "
       "missing required key behavior"},
      {{{"behaviour", "close"}},
       "invalid args `behavior` for command `set_close_behavior`: command set_close_behavior "
       "missing required key behavior"},
      {{{"behavior", 5}},
       "invalid args `behavior` for command `set_close_behavior`: invalid type: integer `5`, "
       "expected a string"},
      {{{"behavior", nullptr}},
       "invalid args `behavior` for command `set_close_behavior`: invalid type: null, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto call = make_invocation(app, "set_close_behavior", c.args);
    ASSERT_TRUE(invoke_handler(call));
    const auto reply = call->reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->resolved);
    EXPECT_EQ(reply->error, c.error);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(fs::exists(home() / "close_behavior.txt"));
  }
}

TEST_F(PageCommands, PoisonedCloseBehaviorStillWritesTheFile) {
  // The throwing callback poisons the shared value. Afterwards the handler skips the state update
  // (no "state updated" line) but still writes the file and resolves.
  EXPECT_THROW(close_behavior->value.with([](std::string&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  log::Capture capture;
  auto call = make_invocation(app, "set_close_behavior", {{"behavior", "close"}});
  ASSERT_TRUE(invoke_handler(call));
  EXPECT_TRUE(call->reply()->resolved);
  EXPECT_EQ(read_file(home() / "close_behavior.txt"), "close\n");
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"INFO set_close_behavior called with: 'close'",
                                      "INFO close behavior persisted to disk"}));
}

TEST_F(PageCommands, UnwritableHomeStillUpdatesTheStateAndRepliesNull) {
  // A regular file at dir/a-file means dir/a-file/home cannot be a folder, so persisting fails.
  // The state is still updated and the reply is null; only the "persisted to disk" line is
  // missing.
  testing::write_file(dir / "a-file", "");
  env.set(kPortableHomeVar, (dir / "a-file" / "home").string());
  log::Capture capture;
  auto call = make_invocation(app, "set_close_behavior", {{"behavior", "close"}});
  ASSERT_TRUE(invoke_handler(call));
  EXPECT_TRUE(call->reply()->resolved);
  EXPECT_EQ(stored_behavior(), "close");
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"INFO set_close_behavior called with: 'close'",
                                      "INFO close behavior state updated to 'close'"}));
}

// bare has no managed state, so both commands reject with the shell's state-not-managed error,
// which names the parameter `state`.
TEST_F(PageCommands, MissingStatesGetTheShellsStateError) {
  auto bare = std::make_shared<FakeAppHandle>();
  auto set = make_invocation(bare, "set_close_behavior", {{"behavior", "close"}});
  ASSERT_TRUE(invoke_handler(set));
  EXPECT_FALSE(set->reply()->resolved);
  EXPECT_EQ(set->reply()->error,
            "state not managed for field `state` on command `set_close_behavior`. You must call "
            "`.manage()` before using this command");
  auto get = make_invocation(bare, "get_update_status");
  ASSERT_TRUE(invoke_handler(get));
  EXPECT_EQ(get->reply()->error,
            "state not managed for field `state` on command `get_update_status`. You must call "
            "`.manage()` before using this command");
}

TEST_F(PageCommands, UpdateStatusBeforeAnyCheckIsTheInitialValueInDeclarationOrder) {
  auto call = make_invocation(app, "get_update_status");
  ASSERT_TRUE(invoke_handler(call));
  const auto reply = call->reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_EQ(reply->json_text, kInitialStatusJson);
}

TEST_F(PageCommands, UpdateStatusIsACopyOfTheSharedValueOrFreshWhenPoisoned) {
  updater::UpdateStatus found;
  found.available = true;
  found.latest = "0.0.4";
  found.url = "https://example.invalid/z.exe";
  found.notes = "line\n\"quoted\" 新版本";
  // with() returns true when its callback runs without throwing. get_update_status returns the
  // stored value, and the reply text equals to_json of it, including the newline, quotes and
  // non-ASCII notes.
  ASSERT_TRUE(update_status->status.with([&](updater::UpdateStatus& s) { s = found; }));
  EXPECT_EQ(get_update_status(*update_status), found);
  auto call = make_invocation(app, "get_update_status");
  ASSERT_TRUE(invoke_handler(call));
  EXPECT_EQ(call->reply()->json_text, updater::to_json(found));

  // Once a callback has thrown, get_update_status gives a default UpdateStatus. The reply then
  // falls back to kInitialStatusJson.
  EXPECT_THROW(update_status->status.with([](updater::UpdateStatus&) { throw 1; }), int);
  EXPECT_EQ(get_update_status(*update_status), updater::UpdateStatus{});
  auto poisoned = make_invocation(app, "get_update_status");
  ASSERT_TRUE(invoke_handler(poisoned));
  EXPECT_EQ(poisoned->reply()->json_text, kInitialStatusJson);
}

TEST_F(PageCommands, OtherNamesAreNotHandledAndGetNoReply) {
  // Names must match exactly. Changed case, a trailing space, the empty name, a plugin command and
  // "check_update" followed by a NUL byte are all unhandled; the length 13 keeps that NUL in the
  // string.
  const std::vector<std::string> names = {"Set_close_behavior",
                                          "SET_CLOSE_BEHAVIOR",
                                          "get_Update_status",
                                          "Check_update",
                                          "set_close_behavior ",
                                          "set_close_behaviour",
                                          "",
                                          "plugin:window|show",
                                          std::string("check_update\0", 13)};
  for (const auto& name : names) {
    log::Capture capture;
    auto call = make_invocation(app, name, {{"behavior", "close"}});
    // For an unhandled name dispatch_page_command returns false, sends no reply and logs nothing.
    // The stored "tray" at the end shows set_close_behavior never ran.
    EXPECT_FALSE(dispatch_page_command(call,
                                       [](auto) -> rt::asio::awaitable<updater::UpdateStatus> {
                                         co_return updater::UpdateStatus{};
                                       }))
        << name;
    EXPECT_EQ(call->reply_count(), 0u);
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_EQ(stored_behavior(), "tray");
}

TEST_F(PageCommands, CheckUpdateRepliesFromItsOwnTask) {
  std::atomic<int> checks{0};
  // The check counts its runs and sets latest to "0.0.4" on the first run and "0.0.5" on the
  // second, so the two replies can be told apart.
  const UpdateCheck check =
      [&checks](
          std::shared_ptr<shell::AppHandle> handle) -> rt::asio::awaitable<updater::UpdateStatus> {
    EXPECT_NE(handle, nullptr);
    updater::UpdateStatus status;
    status.latest = "0.0." + std::to_string(++checks + 3);
    co_return status;
  };
  auto first = make_invocation(app, "check_update");
  auto second = make_invocation(app, "check_update");
  ASSERT_TRUE(dispatch_page_command(first, check));
  ASSERT_TRUE(dispatch_page_command(second, check));
  const auto a = first->wait_reply();
  const auto b = second->wait_reply();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->resolved && b->resolved);
  ASSERT_TRUE(a->json_text && b->json_text);
  EXPECT_NE(*a->json_text, *b->json_text);  // each reply carries the status of its own check
  // Either call may run its check first, so the expected text is rebuilt from each reply's own
  // latest rather than assuming the first call got "0.0.4".
  for (const auto& reply : {*a, *b}) {
    const auto latest = reply.value.at("latest").get<std::string>();
    updater::UpdateStatus expected;
    expected.latest = latest;
    EXPECT_EQ(*reply.json_text, updater::to_json(expected));
  }
  // Two checks for two calls: each call triggered exactly one check and got exactly one reply.
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(first->reply_count(), 1u);
}

TEST_F(PageCommands, CheckUpdateReplyIsValidJsonEvenForBrokenText) {
  const UpdateCheck check = [](auto) -> rt::asio::awaitable<updater::UpdateStatus> {
    updater::UpdateStatus status;
    // Byte 0xFF is not valid UTF-8. The reply still parses because that byte comes back as U+FFFD,
    // whose UTF-8 bytes are EF BF BD, as the assertion below expects.
    status.error = "\xFF not UTF-8";
    co_return status;
  };
  auto call = make_invocation(app, "check_update");
  ASSERT_TRUE(dispatch_page_command(call, check));
  const auto reply = call->wait_reply();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->resolved);  // the fake parses the text: it is valid JSON
  EXPECT_EQ(reply->value.at("error"), "\xEF\xBF\xBD not UTF-8");
}

// A loopback HTTP server that answers `count` requests with one JSON body, then stops.
class ManifestServer {
 public:
  // Binding port 0 lets the system pick a free port, which url() reads back. The thread accepts
  // count connections in turn, reads up to the end of the request headers, and writes the same 200
  // response whatever the path. It stops early if an accept fails.
  ManifestServer(std::string body, int count)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, body = std::move(body), count] {
      for (int i = 0; i < count; ++i) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        boost::asio::streambuf request;
        boost::asio::read_until(socket, request, "\r\n\r\n", ec);
        const std::string response = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        boost::asio::write(socket, boost::asio::buffer(response), ec);
      }
    });
  }
  // join returns only after the thread has served count connections. A test must therefore make
  // exactly that many requests, or the destructor does not return.
  ~ManifestServer() { thread_.join(); }
  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/zoravik/release.json",
                       acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

class PageCommandsWithRealCheck : public PageCommands {
 protected:
  // The proxy variables are unset, and put back by env at teardown, so the real check connects
  // straight to the loopback server rather than through a proxy.
  PageCommandsWithRealCheck() {
    for (const char* proxy :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env.unset(proxy);
    }
  }
};

TEST_F(PageCommandsWithRealCheck, CheckUpdateRepliesWithTheCheckedStatus) {
  // The served version 0.0.4 differs from the current 0.0.3, and the check reports it as
  // available, with downloadUrl and releaseNotes mapped to url and notes.
  ManifestServer server(
      R"({"version":"0.0.4","downloadUrl":"https://example.invalid/z.exe","releaseNotes":"新"})",
      1);
  env.set("ZORAVIK_UPDATE_URL", server.url());
  auto call = make_invocation(app, "check_update");
  ASSERT_TRUE(invoke_handler(call));
  const auto reply = call->wait_reply();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->resolved);
  updater::UpdateStatus expected;
  expected.available = true;
  expected.latest = "0.0.4";
  expected.url = "https://example.invalid/z.exe";
  expected.notes = "新";
  EXPECT_EQ(reply->json_text, updater::to_json(expected));
  // The checked result is also stored in the shared status, which get_update_status returns
  // afterwards.
  EXPECT_EQ(get_update_status(*update_status), expected);
}

TEST_F(PageCommandsWithRealCheck, FailedCheckIsStillASuccessfulReply) {
  // The probe binds a free port and releases it when its scope ends. A connection there is then
  // expected to be refused, so the check fails.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  env.set("ZORAVIK_UPDATE_URL", fmt::format("http://127.0.0.1:{}/release.json", closed_port));
  auto call = make_invocation(app, "check_update");
  ASSERT_TRUE(invoke_handler(call));
  const auto reply = call->wait_reply();
  ASSERT_TRUE(reply);
  // A failed check still resolves: the failure is carried in the status's error string, with
  // checking and available false. The reply equals the stored shared status.
  ASSERT_TRUE(reply->resolved);
  EXPECT_EQ(reply->value.at("checking"), false);
  EXPECT_EQ(reply->value.at("available"), false);
  EXPECT_TRUE(reply->value.at("error").is_string());
  EXPECT_EQ(reply->json_text, updater::to_json(get_update_status(*update_status)));
}

}  // namespace
}  // namespace zoravik::app
