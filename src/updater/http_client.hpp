#pragma once
// A one-shot HTTP GET client over libcurl, blocking: run it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/expected.hpp"
#include "web_url/web_url.hpp"

namespace zoravik::updater {

struct HttpClientSettings {
  // From the start of the request to the last byte of the body, whatever the server sends.
  std::chrono::milliseconds total_timeout;
  std::string user_agent;
  long max_redirects = 10;
  // The most body bytes kept; a longer body is a Body failure.
  std::size_t max_body_bytes = 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  std::string reason;     // as the server sent it (may be empty)
  std::string final_url;  // the address that answered, after redirects
  std::string body;
};

enum class HttpFailureKind {
  Send,      // resolving, connecting, TLS, sending, or no response head in time
  Redirect,  // more redirects than allowed
  Status,    // a final status from 400 to 599 (the body is not read)
  Body,      // the body could not be read completely, came in a transfer coding that was not
             // asked for, or is longer than allowed
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string url;  // the address being fetched when it failed
  int status = 0;   // Status only
  std::string reason;
  std::string detail;  // why, for the log, when the kind alone does not tell
};

class HttpClient {
 public:
  // nullopt when the client cannot be created.
  static std::optional<HttpClient> create(HttpClientSettings settings);

  // Proxies come from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either letter case).
  // User name and password of the URL travel as a Basic Authorization header, never in the
  // request line. No compression is asked for and none is unpacked: a response in a transfer
  // coding other than chunked is refused at its head.
  Expected<HttpResponse, HttpFailure> get(const web_url::WebUrl& url);

  struct Handle;

 private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<Handle> handle)
      : settings_(std::move(settings)), handle_(std::move(handle)) {}

  HttpClientSettings settings_;
  std::shared_ptr<Handle> handle_;
};

// The proxy for a request of this scheme from the environment: lower-case names first, then
// upper case; ALL_PROXY when the scheme has none. Empty values count as unset.
std::optional<std::string> proxy_for_scheme(std::string_view scheme);
std::optional<std::string> no_proxy_list();

}  // namespace zoravik::updater
