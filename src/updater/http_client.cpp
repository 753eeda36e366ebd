#include "updater/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>

#include "platform/platform.hpp"

namespace zoravik::updater {

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto value = platform::env_var(name); value && !value->empty()) return value;
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    auto n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

using Clock = std::chrono::steady_clock;

// The head of the latest response (interim, redirect or final).
struct ResponseHead {
  int status = 0;
  std::string reason;
  bool complete = false;
  bool has_location = false;
};

// What the callbacks saw of the transfer, and the bounds they hold it to.
struct Transfer {
  Clock::time_point deadline;
  std::size_t max_body_bytes = 0;

  ResponseHead head;
  bool status_failure = false;
  std::string body;
  std::string refused;  // why the transfer was stopped by us, empty when it was not

  // A complete head that curl will not follow: what comes next is this response's body.
  bool in_final_body() const {
    return head.complete && !(head.status >= 300 && head.status < 400 && head.has_location);
  }
  bool past_deadline() const { return Clock::now() >= deadline; }
};

// Header values are lists separated by commas, with optional white space around each item.
std::string_view trim_list_item(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() &&
         (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' || item.back() == '\n'))
    item.remove_suffix(1);
  return item;
}

// The request asks for no transfer coding, so chunked framing is the only one taken. libcurl
// would unpack gzip or deflate whatever was asked, and a small body can unpack to gigabytes.
bool only_chunked(std::string_view codings) {
  while (true) {
    const auto comma = codings.find(',');
    const auto item = trim_list_item(codings.substr(0, comma));
    if (!item.empty() && !(item.size() == 7 && starts_with_ignoring_case(item, "chunked")))
      return false;
    if (comma == std::string_view::npos) return true;
    codings.remove_prefix(comma + 1);
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": a new response head (interim, redirect or final).
    t.head = ResponseHead{};
    const auto code_at = line.find(' ');
    if (code_at != std::string_view::npos && line.size() >= code_at + 4) {
      const auto code = line.substr(code_at + 1, 3);
      t.head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      auto reason = line.substr(std::min(line.size(), code_at + 5));
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
        reason.remove_suffix(1);
      t.head.reason = std::string(reason);
    }
  } else if (line == "\r\n" || line == "\n") {
    t.head.complete = true;
    if (t.head.status >= 400 && t.head.status <= 599) {
      t.status_failure = true;
      return 0;  // stops the transfer: the body of an error status is not wanted
    }
  } else if (starts_with_ignoring_case(line, "location:")) {
    t.head.has_location = true;
  } else if (constexpr std::string_view kCoding = "transfer-encoding:";
             starts_with_ignoring_case(line, kCoding) &&
             !only_chunked(line.substr(kCoding.size()))) {
    t.refused = "a transfer coding that was not asked for (" +
                std::string(trim_list_item(line.substr(kCoding.size()))) + ")";
    return 0;
  }
  if (t.past_deadline()) return 0;
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > t.max_body_bytes - t.body.size()) {
    t.refused = "a body of more than " + std::to_string(t.max_body_bytes) + " bytes";
    return 0;
  }
  // libcurl checks its time-out between reads; one read can still hand over a lot.
  if (t.past_deadline()) return 0;
  t.body.append(data, length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->past_deadline() ? 1 : 0;
}

std::string effective_url(CURL* curl, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return fallback;
  return url;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& header) { list = curl_slist_append(list, header.c_str()); }
};

}  // namespace

std::optional<std::string> proxy_for_scheme(std::string_view scheme) {
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = first_env({"http_proxy", "HTTP_PROXY"});
  if (scheme == "https") proxy = first_env({"https_proxy", "HTTPS_PROXY"});
  if (!proxy) proxy = first_env({"all_proxy", "ALL_PROXY"});
  return proxy;
}

std::optional<std::string> no_proxy_list() {
  return first_env({"no_proxy", "NO_PROXY"});
}

std::optional<HttpClient> HttpClient::create(HttpClientSettings settings) {
  init_curl_once();
  auto handle = std::make_shared<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return std::nullopt;
  return HttpClient(std::move(settings), std::move(handle));
}

Expected<HttpResponse, HttpFailure> HttpClient::get(const web_url::WebUrl& url) {
  CURL* curl = handle_->curl;
  const std::string address = web_url::href_without_credentials(url);
  Transfer transfer;
  transfer.deadline = Clock::now() + settings_.total_timeout;
  transfer.max_body_bytes = settings_.max_body_bytes;

  HeaderList headers;
  headers.add("Accept: */*");
  if (!url.username.empty() || !url.password.empty()) {
    headers.add("Authorization: Basic " + base64(web_url::percent_decode(url.username) + ':' +
                                                 web_url::percent_decode(url.password)));
  }
  // libcurl reads only the lower-case http_proxy (a guard for CGI programs, where HTTP_PROXY
  // can come from a request header); a desktop program honours both spellings, so the proxy is
  // chosen here and libcurl's own look-up is switched off.
  const auto proxy = proxy_for_scheme(url.scheme);
  const auto no_proxy = no_proxy_list();

  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // No TE and no Accept-Encoding header: nothing compressed is asked for.
  curl_easy_setopt(curl, CURLOPT_TRANSFER_ENCODING, 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));

  const CURLcode code = curl_easy_perform(curl);
  // The options point into locals of this call.
  const auto fetched_url = effective_url(curl, address);
  curl_easy_reset(curl);

  if (transfer.status_failure)
    return unexpected(HttpFailure{HttpFailureKind::Status, fetched_url, transfer.head.status,
                                  transfer.head.reason});
  if (code == CURLE_TOO_MANY_REDIRECTS)
    return unexpected(HttpFailure{HttpFailureKind::Redirect, fetched_url, 0, {}});
  if (!transfer.refused.empty())
    return unexpected(HttpFailure{HttpFailureKind::Body, fetched_url, 0, {}, transfer.refused});
  if (code != CURLE_OK) {
    const auto kind = transfer.in_final_body() ? HttpFailureKind::Body : HttpFailureKind::Send;
    return unexpected(HttpFailure{kind, fetched_url, 0, {}, curl_easy_strerror(code)});
  }
  return HttpResponse{transfer.head.status, std::move(transfer.head.reason), fetched_url,
                      std::move(transfer.body)};
}

}  // namespace zoravik::updater
