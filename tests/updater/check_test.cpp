// The update check against a real HTTP server on loopback (manifest_server.js).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "test_support.hpp"
#include "updater/http_client.hpp"
#include "updater/updater.hpp"

namespace zoravik::updater {
namespace {

namespace asio = boost::asio;
using test_support::query_escape;

constexpr std::string_view kTitle = "Zoravik 有新版本";
constexpr std::string_view kEvent = "zoravik://update-available";

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test_support::NodeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { app_->state().manage(shared_); }

  static std::string url(const std::string& path) { return server_->url(path); }

  // The address of a fixed answer of the server.
  static std::string answer(const std::string& body, int status = 200,
                            const std::string& reason = "OK",
                            const std::string& type = "application/json") {
    return url("/respond?status=" + std::to_string(status) + "&reason=" + query_escape(reason) +
               "&type=" + query_escape(type) + "&body=" + query_escape(body));
  }

  UpdateStatus check(const std::string& address, UpdateCheckSettings settings = {}) {
    test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", address);
    return app_->runtime().run_to_completion_here(check_for_update(app_, settings));
  }

  UpdateStatus shared() const { return shared_->status.get().value(); }

  // A plain GET to the test server outside of any check.
  static std::string fetch(const std::string& address) {
    auto client = HttpClient::create({std::chrono::seconds(5), "test", 10});
    auto response = client->get(*web_url::parse_web_url(address));
    return response ? response->body : "";
  }

  static inline test_support::NodeServer* server_ = nullptr;
  test_support::NoProxyEnv no_proxy_;
  std::shared_ptr<fakes::FakeAppHandle> app_ = std::make_shared<fakes::FakeAppHandle>();
  std::shared_ptr<SharedUpdateStatus> shared_ = std::make_shared<SharedUpdateStatus>();
};

UpdateStatus failed(std::string error) {
  UpdateStatus s;
  s.error = std::move(error);
  return s;
}

TEST_F(UpdateCheck, NewerReleaseIsStoredNotifiedAndEmitted) {
  const auto status =
      check(answer(R"({"version":"0.0.4","downloadUrl":"https://d.example/z.msi",)"
                   R"("portableUrl":"https://d.example/z.zip","releaseNotes":"修复\n\"引号\""})"));

  UpdateStatus expected;
  expected.available = true;
  expected.latest = "0.0.4";
  expected.url = "https://d.example/z.msi";
  expected.notes = "修复\n\"引号\"";
  EXPECT_EQ(status, expected);
  EXPECT_EQ(shared(), expected);

  const auto notes = app_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kTitle);
  EXPECT_EQ(notes[0].second, "新版本 0.0.4 可用，点击设置页下载");

  const auto events = app_->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kEvent);
  EXPECT_EQ(events[0].payload, nlohmann::json::parse(to_json(expected)));
  EXPECT_EQ(events[0].payload["checking"], false);
  EXPECT_TRUE(events[0].payload["error"].is_null());
}

TEST_F(UpdateCheck, DownloadAddressChoice) {
  struct Case {
    std::string manifest;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"version":"0.0.4","portableUrl":"https://d.example/z.zip"})", "https://d.example/z.zip"},
      {R"({"version":"0.0.4","downloadUrl":null,"portableUrl":"p"})", "p"},
      {R"({"version":"0.0.4","downloadUrl":"","portableUrl":"p"})", ""},
      {R"({"version":"0.0.4"})", std::nullopt},
  };
  std::size_t announced = 0;
  for (const auto& c : cases) {
    const auto status = check(answer(c.manifest));
    EXPECT_TRUE(status.available) << c.manifest;
    EXPECT_EQ(status.url, c.url) << c.manifest;
    EXPECT_EQ(status.notes, std::nullopt);
    ++announced;
    EXPECT_EQ(app_->notifications().size(), announced) << c.manifest;
    EXPECT_EQ(app_->emitted().size(), announced) << c.manifest;
  }
}

TEST_F(UpdateCheck, VersionsThatAreNotNewer) {
  struct Case {
    std::string version;
    bool available;
  };
  const Case cases[] = {
      {"0.0.3", false},
      {"0.0.3-rc.1", false},
      {"0.0.2", false},
      {"v0.0.4", false},
      {"1.0", false},
      {"", false},
      {"0.0.3+build.7", true},  // a rebuild counts as
                                // newer
      {"1.0.0", true},
  };
  for (const auto& c : cases) {
    app_->calls().clear();
    const auto before = app_->notifications().size();
    const auto status = check(answer(nlohmann::json{
        {"version", c.version},
        {"downloadUrl", "u"},
        {"releaseNotes", "n"}}.dump()));
    EXPECT_EQ(status.available, c.available) << c.version;
    EXPECT_EQ(status.latest, c.version);  // shown unchanged, parsed or not
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_FALSE(status.checking);
    if (!c.available) {
      EXPECT_EQ(status.url, std::nullopt) << c.version;
      EXPECT_EQ(status.notes, std::nullopt) << c.version;
      EXPECT_EQ(app_->notifications().size(), before) << c.version;
      EXPECT_EQ(app_->calls().count(std::string("emit ") + std::string(kEvent)), 0u);
    }
    EXPECT_EQ(shared(), status);
  }
}

TEST_F(UpdateCheck, HttpStatusFailures) {
  struct Case {
    int status;
    std::string reason;
    std::string text;  // before " for url (...)"
  };
  const Case cases[] = {
      {404, "Not Found", "HTTP status client error (404 Not Found)"},
      {404, "", "HTTP status client error (404 Not Found)"},
      {404, "Gone Fishing", "HTTP status client error (404 Gone Fishing)"},
      {400, "Bad Request", "HTTP status client error (400 Bad Request)"},
      {503, "Service Unavailable", "HTTP status server error (503 Service Unavailable)"},
      {500, "Kaputt", "HTTP status server error (500 Kaputt)"},
      {599, "", "HTTP status server error (599 <unknown status code>)"},
      {499, "", "HTTP status client error (499 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const auto address = answer(R"({"version":"0.0.4"})", c.status, c.reason);
    const auto expected_text = c.text + " for url (" + address + ")";
    const auto status = check(address);
    EXPECT_EQ(status, failed(expected_text));
    EXPECT_EQ(shared(), failed(expected_text));
    EXPECT_TRUE(
        capture.contains(log::Level::Warn, log::target::kUpdater, "检查更新失败: " + expected_text))
        << expected_text;
  }
  EXPECT_TRUE(app_->notifications().empty());
  EXPECT_TRUE(app_->emitted().empty());
}

TEST_F(UpdateCheck, StatusTextNamesTheAddressAfterRedirects) {
  const auto target = answer("", 404, "Not Found");
  const auto start = url("/redirect?to=" + query_escape(target));
  EXPECT_EQ(check(start).error,
            "HTTP status client error (404 Not Found) for url (" + target + ")");
  // A redirect to a good manifest is simply followed.
  EXPECT_EQ(check(url("/redirect?status=301&to=" + query_escape(answer(R"({"version":"0.0.4"})"))))
                .latest,
            "0.0.4");
}

TEST_F(UpdateCheck, RedirectToAnotherSchemeIsNotFollowed) {
  const auto start = url("/redirect?to=" + query_escape("ftp://127.0.0.1:1/release.json"));
  const auto status = check(start);
  EXPECT_EQ(status, failed("error sending request for url (ftp://127.0.0.1:1/release.json)"));
}

TEST_F(UpdateCheck, BodiesThatAreNotAManifest) {
  const std::string cases[] = {
      "<!DOCTYPE html><html><body>Moved</body></html>",
      "",
      R"({"version":4})",
      R"({"version":"0.0.4"} trailing)",
      "\xEF\xBB\xBF{\"version\":\"0.0.4\"}",
  };
  for (const auto& body : cases) {
    log::Capture capture;
    EXPECT_EQ(check(answer(body, 200, "OK", "text/html")), failed("error decoding response body"))
        << body;
    EXPECT_TRUE(capture.contains(log::Level::Warn, log::target::kUpdater,
                                 "检查更新失败: error decoding response body"));
  }
  // 204 and an unfollowed 3xx go on to the body.
  EXPECT_EQ(check(answer("", 204, "No Content")).error, "error decoding response body");
  EXPECT_EQ(check(answer("", 302, "Found")).error, "error decoding response body");
}

// The request limit is the check's own, whatever the server does: the answers below come well
// within the program's 5 seconds but after the short limit these tests pass.
constexpr UpdateCheckSettings kShortLimit{.request_timeout = std::chrono::milliseconds(300)};
constexpr std::string_view kLaterThanTheShortLimit = "2000";

TEST_F(UpdateCheck, ServerThatDoesNotAnswerInTimeFailsWithTheSendingText) {
  const auto address = url("/hang?answer_after=" + std::string(kLaterThanTheShortLimit));
  EXPECT_EQ(check(address, kShortLimit), failed("error sending request for url (" + address + ")"));
}

TEST_F(UpdateCheck, BodyNotCompleteInTimeFailsWithTheDecodingText) {
  EXPECT_EQ(check(url("/partial?rest_after=" + std::string(kLaterThanTheShortLimit)), kShortLimit),
            failed("error decoding response body"));
}

TEST(UpdateCheckSettings, TheProgramsRequestLimitIsFiveSeconds) {
  EXPECT_EQ(UpdateCheckSettings{}.request_timeout, std::chrono::seconds(5));
}

TEST_F(UpdateCheck, RedirectLoop) {
  // The eleventh redirect is refused, at the address that sent it.
  EXPECT_EQ(check(url("/loop/0")),
            failed("error following redirect for url (" + url("/loop/10") + ")"));
}

TEST_F(UpdateCheck, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  const auto address = "http://127.0.0.1:" + std::to_string(port) + "/zoravik/release.json";
  EXPECT_EQ(check(address), failed("error sending request for url (" + address + ")"));
}

TEST_F(UpdateCheck, UntrustedCertificateIsRefused) {
  test_support::NodeServer tls_server(test_support::NodeServer::Tls::SelfSigned);
  const auto address = tls_server.url("/respond?body=" + query_escape(R"({"version":"0.0.4"})"));
  EXPECT_EQ(check(address), failed("error sending request for url (" + address + ")"));
  EXPECT_TRUE(app_->notifications().empty());
}

TEST_F(UpdateCheck, CredentialsStayWithTheirHost) {
  // A redirect to another host name must not carry the Authorization header along.
  const auto elsewhere = "http://localhost:" + server_->port() + "/echo";
  const auto status = check("http://user:password@127.0.0.1:" + server_->port() +
                            "/redirect?to=" + query_escape(elsewhere));
  ASSERT_TRUE(status.notes.has_value()) << status.error.value_or("");
  EXPECT_FALSE(nlohmann::json::parse(*status.notes)["headers"].contains("authorization"));
}

TEST_F(UpdateCheck, AddressesRefusedWithoutTraffic) {
  const auto port = server_->port();
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"", "builder error"},
      {"   ", "builder error"},
      {"not a url", "builder error"},
      {"http://", "builder error"},
      {"http://[::1/", "builder error"},
      {"ftp://127.0.0.1:" + port + "/zoravik/release.json",
       "builder error for url (ftp://127.0.0.1:" + port + "/zoravik/release.json)"},
      {"FTP://User:Secret@127.0.0.1:" + port,
       "builder error for url (ftp://127.0.0.1:" + port + "/)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
      {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
  };
  const auto before = std::stoi(fetch(url("/connections")));
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(check(c.address), failed(c.error)) << c.address;
    EXPECT_TRUE(
        capture.contains(log::Level::Warn, log::target::kUpdater, "检查更新失败: " + c.error));
  }
  // The only connection since is the one asking.
  EXPECT_EQ(std::stoi(fetch(url("/connections"))), before + 1);
}

TEST_F(UpdateCheck, AddressIsCleanedAndNormalised) {
  const auto tail = "/respond?status=404&reason=";
  const auto status = check("  \tHTTP://127.0.0.1:" + server_->port() + tail + "\n ");
  EXPECT_EQ(status.error, "HTTP status client error (404 Not Found) for url (http://127.0.0.1:" +
                              server_->port() + tail + ")");
}

TEST_F(UpdateCheck, RequestHeadersAndCredentials) {
  struct Case {
    std::string credentials;
    std::string authorization;
  };
  const Case cases[] = {
      {"", ""},
      {"user:password@", "Basic dXNlcjpwYXNzd29yZA=="},
      {"us%40er:p%3Ass@", "Basic dXNAZXI6cDpzcw=="},  // "us@er:p:ss"
      {"user@", "Basic dXNlcjo="},                    // "user:"
  };
  for (const auto& c : cases) {
    const auto status = check("http://" + c.credentials + "127.0.0.1:" + server_->port() + "/echo");
    ASSERT_TRUE(status.notes.has_value()) << status.error.value_or("");
    const auto seen = nlohmann::json::parse(*status.notes);
    EXPECT_EQ(seen["line"], "GET /echo HTTP/1.1");
    const auto& headers = seen["headers"];
    EXPECT_EQ(headers["user-agent"], "zoravik-desktop/0.0.3");
    EXPECT_EQ(headers["accept"], "*/*");
    EXPECT_FALSE(headers.contains("accept-encoding"));
    EXPECT_FALSE(headers.contains("te"));
    if (c.authorization.empty())
      EXPECT_FALSE(headers.contains("authorization"));
    else
      EXPECT_EQ(headers["authorization"], c.authorization);
  }
}

TEST_F(UpdateCheck, CredentialsNeverReachTheTexts) {
  log::Capture capture;
  const auto status = check("http://user:secret@127.0.0.1:" + server_->port() +
                            "/respond?status=404&reason=Not%20Found");
  ASSERT_TRUE(status.error.has_value());
  EXPECT_EQ(status.error->find("secret"), std::string::npos) << *status.error;
  EXPECT_EQ(status.error->find("user"), std::string::npos) << *status.error;
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
}

TEST_F(UpdateCheck, FailureAfterSuccessClearsTheEarlierResult) {
  check(answer(R"({"version":"0.0.4","downloadUrl":"u","releaseNotes":"n"})"));
  ASSERT_TRUE(shared().available);
  const auto address = answer("", 503, "Service Unavailable");
  check(address);
  EXPECT_EQ(shared(),
            failed("HTTP status server error (503 Service Unavailable) for url (" + address + ")"));
}

TEST_F(UpdateCheck, PreviousResultStaysVisibleWhileChecking) {
  check(answer(R"({"version":"0.0.4","downloadUrl":"u"})"));
  const auto previous = shared();

  test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", url("/gate"));
  auto running = asio::co_spawn(app_->runtime().io(), check_for_update(app_), asio::use_future);
  ASSERT_TRUE(test_support::wait_until([&] { return shared().checking; }));
  auto during = previous;
  during.checking = true;
  EXPECT_EQ(shared(), during);

  fetch(url("/release?body=" + query_escape(R"({"version":"0.0.3"})")));
  const auto status = running.get();
  UpdateStatus expected;
  expected.latest = "0.0.3";
  EXPECT_EQ(status, expected);
  EXPECT_EQ(shared(), expected);
}

TEST_F(UpdateCheck, OverlappingChecksEachKeepTheirOwnResult) {
  test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", url("/sequence"));
  auto first = asio::co_spawn(app_->runtime().io(), check_for_update(app_), asio::use_future);
  auto second = asio::co_spawn(app_->runtime().io(), check_for_update(app_), asio::use_future);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.latest && b.latest);
  EXPECT_NE(*a.latest, *b.latest);
  EXPECT_TRUE(a.available && b.available);
  EXPECT_TRUE(shared() == a || shared() == b);
  EXPECT_EQ(app_->notifications().size(), 2u);
  EXPECT_EQ(app_->emitted().size(), 2u);
}

TEST_F(UpdateCheck, NotificationAndEventFailuresAreIgnored) {
  app_->fail("notify", "no notification daemon");
  app_->fail("emit", "no page");
  log::Capture capture;
  const auto status = check(answer(R"({"version":"0.0.4"})"));
  EXPECT_TRUE(status.available);
  EXPECT_EQ(shared(), status);
  EXPECT_EQ(app_->calls().count("notify " + std::string(kTitle)), 1u);
  EXPECT_EQ(app_->calls().count("emit " + std::string(kEvent)), 1u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(UpdateCheck, PoisonedOrMissingSharedStatusIsSkipped) {
  try {
    shared_->status.with([](UpdateStatus&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shared_->status.poisoned());
  EXPECT_TRUE(check(answer(R"({"version":"0.0.4"})")).available);
  EXPECT_EQ(app_->notifications().size(), 1u);

  auto bare = std::make_shared<fakes::FakeAppHandle>();
  test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", answer(R"({"version":"0.0.4"})"));
  EXPECT_TRUE(bare->runtime().run_to_completion_here(check_for_update(bare)).available);
  EXPECT_EQ(bare->notifications().size(), 1u);
}

TEST_F(UpdateCheck, LoopWaitsThenChecksAgainAfterEachPause) {
  test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", url("/sequence"));
  constexpr auto kFirstDelay = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  app_->runtime().spawn(update_check_loop(app_, kFirstDelay, std::chrono::milliseconds(50)));

  // Three different results mean three checks; the first came no earlier than the delay.
  std::set<std::string> seen;
  std::optional<std::chrono::steady_clock::duration> first_result;
  const auto limit = started + std::chrono::seconds(15);
  while (seen.size() < 3 && std::chrono::steady_clock::now() < limit) {
    if (const auto latest = shared().latest) {
      if (!first_result) first_result = std::chrono::steady_clock::now() - started;
      seen.insert(*latest);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop the loop while the address still points at the test server: a check that read the
  // restored environment would go to the built-in release host.
  app_->runtime().shutdown();
  EXPECT_GE(seen.size(), 3u);
  ASSERT_TRUE(first_result.has_value());
  EXPECT_GE(*first_result, kFirstDelay);
}

TEST(UpdateLoop, DoesNotKeepTheApplicationAlive) {
  auto app = std::make_shared<fakes::FakeAppHandle>();
  const std::weak_ptr<fakes::FakeAppHandle> watched = app;
  // Waiting for its first check: the loop's task sits in the application's own run time.
  app->runtime().spawn(update_check_loop(app, std::chrono::hours(1)));
  app.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(ReleaseManifestUrl, EnvironmentOrBuiltIn) {
  {
    test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", std::nullopt);
    EXPECT_EQ(release_manifest_url(), "https://" ZORAVIK_RELEASE_HOST "/zoravik/release.json");
  }
  {
    test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", "\xFF\xFE");  // not Unicode
    EXPECT_EQ(release_manifest_url(), "https://" ZORAVIK_RELEASE_HOST "/zoravik/release.json");
  }
  for (const std::string value : {"", "  http://x/ ", "not a url"}) {
    test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", value);
    EXPECT_EQ(release_manifest_url(), value);  // unchanged, unchecked
  }
}

}  // namespace
}  // namespace zoravik::updater
