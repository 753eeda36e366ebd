#pragma once
// Shared pieces of the update-check tests: a scoped environment variable, a Node test server on
// loopback, and query-string escaping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "updater/update_status.hpp"

namespace zoravik::updater {

// Readable failure messages for statuses.
inline void PrintTo(const UpdateStatus& status, std::ostream* out) {
  *out << to_json(status);
}

}  // namespace zoravik::updater

namespace zoravik::updater::test_support {

// Sets (or unsets, with nullopt) a variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Every proxy variable unset, so that loopback tests never go through a proxy of the machine.
class NoProxyEnv {
 public:
  NoProxyEnv() = default;

 private:
  ScopedEnv vars_[8]{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                     {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                     {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                     {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  auto base = std::filesystem::temp_directory_path() /
              (tag + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(base);
  return base;
}

// Polls a condition until it holds, for at most 20 seconds (a guard against a hung test, not a
// timing check).
template <class Pred>
bool wait_until(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A program running for the life of the object, with a temporary folder of its own; killed
// and the folder removed when dropped.
class BackgroundChild {
 public:
  explicit BackgroundChild(const std::string& tag) : dir_(make_temp_dir(tag)) {}
  ~BackgroundChild() {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  void start(platform::Command command) {
    command.stdin_mode = platform::Stdio::Null;
    command.kill_on_drop = true;
    auto child = platform::spawn(command, runtime_.executor());
    if (!child)
      throw std::runtime_error("cannot start " + command.program.string() + ": " + child.error());
    child_.emplace(std::move(*child));
  }

 private:
  rt::Runtime runtime_{1, 1};
  std::filesystem::path dir_;
  std::optional<platform::Child> child_;
};

// The raw HTTP test server of manifest_server.js on 127.0.0.1, killed when dropped.
class NodeServer {
 public:
  enum class Tls { Off, SelfSigned };

  explicit NodeServer(Tls tls = Tls::Off) {
    const auto& dir = process_.dir();
    platform::Command command;
    command.program = "node";
    command.args = {std::string(ZORAVIK_SOURCE_DIR) + "/tests/updater/manifest_server.js",
                    (dir / "port").string()};
    if (tls == Tls::SelfSigned) {
      make_self_signed_certificate();
      command.args.push_back((dir / "key.pem").string());
      command.args.push_back((dir / "cert.pem").string());
      scheme_ = "https";
    }
    process_.start(std::move(command));
    // The server writes its port file (by a rename) once it listens.
    if (!wait_until([&] { return std::ifstream(dir / "port") >> port_ && !port_.empty(); }))
      throw std::runtime_error("the test server did not start");
  }

  const std::string& port() const { return port_; }
  std::string url(const std::string& path_and_query) const {
    return scheme_ + "://127.0.0.1:" + port_ + path_and_query;
  }

 private:
  // A certificate for 127.0.0.1 that no public root vouches for.
  void make_self_signed_certificate() {
    const auto& dir = process_.dir();
    platform::Command openssl;
    openssl.program = "openssl";
    openssl.args = {"req",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-days",
                    "1",
                    "-subj",
                    "/CN=127.0.0.1",
                    "-addext",
                    "subjectAltName=IP:127.0.0.1",
                    "-keyout",
                    (dir / "key.pem").string(),
                    "-out",
                    (dir / "cert.pem").string()};
    openssl.stdin_mode = platform::Stdio::Null;
    const auto run = platform::run_captured(openssl);
    if (!run || run->status.code != 0) throw std::runtime_error("openssl could not make a key");
  }

  BackgroundChild process_{"zoravik-updater-server"};
  std::string scheme_ = "http";
  std::string port_;
};

// Percent-encodes everything but unreserved characters (so '+' and ' ' survive a query).
inline std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zoravik::updater::test_support
