#include "updater/updater.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "support/utf8.hpp"
#include "updater/compare_versions.hpp"
#include "updater/http_client.hpp"
#include "updater/http_status.hpp"
#include "web_url/web_url.hpp"

#ifndef ZORAVIK_RELEASE_HOST
#define ZORAVIK_RELEASE_HOST "releases.zoravik.app"
#endif

namespace zoravik::updater {
namespace {

namespace asio = boost::asio;

constexpr long kMaxRedirects = 10;
constexpr std::string_view kUserAgentProduct = "zoravik-desktop/";  // then APP_VERSION
constexpr const char* kUpdateUrlVariable = "ZORAVIK_UPDATE_URL";
constexpr std::string_view kBuiltInUrl = "https://" ZORAVIK_RELEASE_HOST "/zoravik/release.json";

constexpr std::string_view kNotificationTitle = "Zoravik 有新版本";
constexpr auto kNotificationBody = "新版本 {} 可用，点击设置页下载";
constexpr std::string_view kUpdateEvent = "zoravik://update-available";
constexpr auto kCheckFailedLog = "检查更新失败: {}";
constexpr auto kRequestFailedLog = "manifest request failed: {}";

constexpr std::string_view kBuilderError = "builder error";
constexpr auto kBuilderErrorForUrl = "builder error for url ({})";
constexpr auto kSendError = "error sending request for url ({})";
constexpr auto kRedirectError = "error following redirect for url ({})";
constexpr auto kClientStatusError = "HTTP status client error ({} {}) for url ({})";
constexpr auto kServerStatusError = "HTTP status server error ({} {}) for url ({})";
constexpr std::string_view kDecodeError = "error decoding response body";

// Addresses that libcurl reports back are shown the way the URL Standard writes them. The text
// ends up in JSON, so whatever a redirect brought in stays valid UTF-8.
std::string display_url(const std::string& address) {
  const auto url = web_url::parse_web_url(address);
  return url ? web_url::href_without_credentials(*url) : utf8::to_lossy(address);
}

std::string failure_text(const HttpFailure& failure) {
  const auto url = display_url(failure.url);
  switch (failure.kind) {
    case HttpFailureKind::Send:
      return fmt::format(kSendError, url);
    case HttpFailureKind::Redirect:
      return fmt::format(kRedirectError, url);
    case HttpFailureKind::Status:
      if (failure.status < 500)
        return fmt::format(kClientStatusError, failure.status,
                           displayed_reason(failure.status, failure.reason), url);
      return fmt::format(kServerStatusError, failure.status,
                         displayed_reason(failure.status, failure.reason), url);
    case HttpFailureKind::Body:
      break;
  }
  return std::string(kDecodeError);
}

// A missing or poisoned shared status is skipped without a word.
template <class Fn>
void update_shared(shell::AppHandle& app, Fn&& fn) {
  if (const auto shared = app.state().try_get<SharedUpdateStatus>())
    shared->status.with(std::forward<Fn>(fn));
}

void announce(shell::AppHandle& app, const UpdateStatus& status) {
  // Both are courtesy: a failure to show or deliver them changes nothing of the check.
  (void)app.notify(std::string(kNotificationTitle),
                   fmt::format(kNotificationBody, status.latest.value_or("")));
  (void)app.emit_json_text(std::string(kUpdateEvent), to_json(status));
}

}  // namespace

std::string release_manifest_url() {
  if (auto value = platform::env_var(kUpdateUrlVariable)) return *value;
  return std::string(kBuiltInUrl);
}

Result<ReleaseManifest> fetch_release_manifest(const UpdateCheckSettings& settings) {
  auto client =
      HttpClient::create({.total_timeout = settings.request_timeout,
                          .user_agent = std::string(kUserAgentProduct) + std::string(APP_VERSION),
                          .max_redirects = kMaxRedirects,
                          .max_body_bytes = kMaxManifestBytes});
  if (!client) return unexpected(std::string(kBuilderError));

  const auto url = web_url::parse_web_url(release_manifest_url());
  if (!url) return unexpected(std::string(kBuilderError));
  if (!url->host || url->host->empty() || (url->scheme != "http" && url->scheme != "https"))
    return unexpected(fmt::format(kBuilderErrorForUrl, web_url::href_without_credentials(*url)));

  auto response = client->get(*url);
  if (!response) {
    // The failure's text is fixed; what caused it goes to the log for whoever looks closer.
    if (!response.error().detail.empty())
      log::debug(log::target::kUpdater, kRequestFailedLog, response.error().detail);
    return unexpected(failure_text(response.error()));
  }
  auto manifest = read_release_manifest(response->body);
  if (!manifest) return unexpected(std::string(kDecodeError));
  return manifest;
}

asio::awaitable<UpdateStatus> check_for_update(std::shared_ptr<shell::AppHandle> app,
                                               UpdateCheckSettings settings) {
  UpdateStatus status;
  status.checking = true;
  update_shared(*app, [](UpdateStatus& shared) { shared.checking = true; });

  auto fetched = co_await rt::run_blocking(app->runtime().blocking_pool(),
                                           [settings] { return fetch_release_manifest(settings); });
  // The blocking pool could not run the transfer at all (it is shutting down): no client was
  // built.
  Result<ReleaseManifest> manifest =
      fetched ? std::move(*fetched)
              : Result<ReleaseManifest>(unexpected(std::string(kBuilderError)));

  status.checking = false;
  if (manifest) {
    status.latest = manifest->version;
    if (compare_versions(APP_VERSION, manifest->version) < 0) {
      status.available = true;
      status.url = manifest->downloadUrl ? manifest->downloadUrl : manifest->portableUrl;
      status.notes = manifest->releaseNotes;
      announce(*app, status);
    }
  } else {
    status.error = manifest.error();
    log::warn(log::target::kUpdater, kCheckFailedLog, manifest.error());
  }

  update_shared(*app, [&status](UpdateStatus& shared) { shared = status; });
  co_return status;
}

asio::awaitable<void> update_check_loop(std::weak_ptr<shell::AppHandle> app,
                                        std::chrono::steady_clock::duration first_delay,
                                        std::chrono::steady_clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  while (true) {
    // The application is held only for the check: the loop's task lives in the application's
    // own run time, and a handle kept across the pause would keep both alive for ever.
    if (auto alive = app.lock()) {
      co_await check_for_update(std::move(alive));
    } else {
      co_return;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zoravik::updater
