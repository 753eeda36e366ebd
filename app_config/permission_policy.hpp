#pragma once
// Which page commands the command bridge lets through, from which pages and windows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web_url/web_url.hpp"

namespace zoravik::config {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string key;
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionEntry> permissions;  // by identifier
};

// A compiled wildcard pattern over bytes, matched against a whole text.
class GlobPattern {
 public:
  GlobPattern() = default;
  // Glob syntax for window and webview labels: '*' any run, '?' one character, "[a-z]" and
  // "[!a-z]" classes. nullopt for an unterminated class.
  static std::optional<GlobPattern> parse(std::string_view text);
  // Only '*' is special (a URL-pattern component).
  static GlobPattern star_only(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { Literal, One, Run, Class } kind = Kind::Literal;
    char literal = 0;
    bool negate = false;
    std::vector<std::pair<char, char>> ranges;
  };
  static bool consumes(const Token& token, char c);
  std::string text_;
  std::vector<Token> tokens_;
};

// A compiled URL pattern in the constructor-string syntax ("http://127.0.0.1:*"): scheme,
// hostname, port and pathname, each literal text with '*' wildcards; left-out parts (the
// pathname, and always the credentials, query and fragment) match anything. An address is
// matched by its components as the URL Standard reads them: scheme and host in lower case, an
// IPv4 host in its dotted form, the scheme's default port as none.
class UrlPattern {
 public:
  static std::optional<UrlPattern> parse(std::string_view text);
  bool matches(std::string_view address) const;
  bool matches(const web_url::WebUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  GlobPattern protocol_, hostname_, port_, pathname_;
};

struct CommandGrant {
  bool local = false;                 // the application's own content
  std::optional<UrlPattern> remote;   // otherwise a remote URL pattern
  std::vector<GlobPattern> windows;   // window-label patterns
  std::vector<GlobPattern> webviews;  // webview-label patterns
};

// Where a call comes from: the application's own content or a remote page address.
struct CallOrigin {
  bool local = false;
  std::string url;  // the page's current address when remote
};

struct ResolvedCommandTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool has_app_acl = true;

  // True when one grant of the command matches both the origin and the window label.
  bool allows(std::string_view command, const CallOrigin& origin,
              std::string_view window_label) const;
};

struct PermissionPolicy {
  std::map<std::string, PermissionManifest> manifests;  // by key
  ResolvedCommandTable resolved;
};

// The shell's own internal command that fetches channel data; it passes without a check.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__CHANNEL__|fetch";

std::optional<PermissionPolicy> build_permission_policy();

}  // namespace zoravik::config
