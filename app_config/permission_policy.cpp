/*
 * Builds the policy that decides which commands a page may invoke. Constant command lists become
 * permission manifests, where each command gets an allow- and a deny- entry and a manifest may
 * have a default set. The capability's references are expanded recursively through those manifests
 * into command keys. Each key is paired with one local and two remote origin grants, all limited
 * to the main window. At call time, allows checks a command against that table, using GlobPattern
 * for window labels and UrlPattern for page addresses, and a matching deny overrides an allow.
 */
#include "app_config/permission_policy.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "web_url/web_url.hpp"

namespace zoravik::config {
namespace {

// ---- The manifests -------------------------------------------------------------------------

constexpr std::string_view kAppAclKey = "__app-acl__";
constexpr std::string_view kCoreKey = "core";
constexpr std::string_view kDefaultSet = "default";
// A permission id is one of these prefixes plus the command with underscores turned into hyphens,
// so "emit_to" becomes "allow-emit-to".
constexpr std::string_view kAllowPrefix = "allow-";
constexpr std::string_view kDenyPrefix = "deny-";

using Names = std::span<const std::string_view>;

// The program's own commands.
constexpr std::array<std::string_view, 3> kAppCommands = {"check_update", "get_update_status",
                                                          "set_close_behavior"};

// The shell's namespaces: every command each knows; the default set's members are listed
// separately (an empty list means "every allow- permission of the manifest").
constexpr std::array<std::string_view, 15> kCoreAppCommands = {"version",
                                                               "name",
                                                               "shell_version",
                                                               "identifier",
                                                               "bundle_type",
                                                               "register_listener",
                                                               "remove_listener",
                                                               "supports_multiple_windows",
                                                               "show",
                                                               "hide",
                                                               "exit",
                                                               "restart",
                                                               "set_theme",
                                                               "default_icon",
                                                               "data_store_ids"};
// The capability reaches core:app only through this default set, so the other seven app commands,
// such as show, exit and restart, are not granted.
constexpr std::array<std::string_view, 8> kCoreAppDefault = {
    "allow-version",         "allow-name",
    "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr std::array<std::string_view, 4> kEventCommands = {"listen", "unlisten", "emit",
                                                            "emit_to"};
constexpr std::array<std::string_view, 5> kImageCommands = {"new", "from_bytes", "from_path",
                                                            "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenuCommands = {"append",
                                                            "create_default",
                                                            "get",
                                                            "insert",
                                                            "is_checked",
                                                            "is_enabled",
                                                            "items",
                                                            "new",
                                                            "popup",
                                                            "prepend",
                                                            "remove",
                                                            "remove_at",
                                                            "set_accelerator",
                                                            "set_as_app_menu",
                                                            "set_as_help_menu_for_nsapp",
                                                            "set_as_window_menu",
                                                            "set_as_windows_menu_for_nsapp",
                                                            "set_checked",
                                                            "set_enabled",
                                                            "set_icon",
                                                            "set_text",
                                                            "text"};
constexpr std::array<std::string_view, 8> kPathCommands = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};
constexpr std::array<std::string_view, 12> kTrayCommands = {"get_by_id",
                                                            "new",
                                                            "remove_by_id",
                                                            "set_icon",
                                                            "set_icon_as_template",
                                                            "set_icon_with_as_template",
                                                            "set_menu",
                                                            "set_show_menu_on_left_click",
                                                            "set_temp_dir_path",
                                                            "set_title",
                                                            "set_tooltip",
                                                            "set_visible"};

// Only the first four entries appear in kWebviewDefault, but the rest still get allow- and deny-
// entries in the manifest.
constexpr std::array<std::string_view, 18> kWebviewCommands = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
    // Not granted: the page may not create, move, resize or close webviews.
    "create", "create_window", "close", "show", "hide", "set_size", "set_position", "set_focus",
    "set_zoom", "set_background_color", "reparent", "clear_browsing_data", "set_auto_resize",
    "print"};
constexpr std::array<std::string_view, 4> kWebviewDefault = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};

constexpr std::array<std::string_view, 78> kWindowCommands = {
    // Granted: read-only queries and the two internal toggles.
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
    "title",
    // Not granted: the native side alone shows, hides, moves, resizes, focuses and closes.
    "create", "close", "destroy", "show", "hide", "set_focus", "set_size", "set_min_size",
    "set_max_size", "set_size_constraints", "set_position", "set_title", "set_icon",
    "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_decorations",
    "set_shadow", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
    "set_content_protected", "set_skip_taskbar", "set_fullscreen", "set_simple_fullscreen",
    "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
    "set_ignore_cursor_events", "set_progress_bar", "set_badge_count", "set_badge_label",
    "set_overlay_icon", "set_effects", "set_theme", "set_title_bar_style", "set_background_color",
    "set_enabled", "set_focusable", "maximize", "unmaximize", "minimize", "unminimize",
    "toggle_maximize", "center", "request_user_attention", "start_dragging",
    "start_resize_dragging"};
// This is the number of leading kWindowCommands entries the default set grants, and it must equal
// the position of the first ungranted name: here 28, ending at "title".
constexpr std::size_t kGrantedWindowCommands = 28;

constexpr std::array<std::string_view, 3> kDialogCommands = {"message", "open", "save"};
constexpr std::array<std::string_view, 3> kDialogDefault = {"allow-message", "allow-save",
                                                            "allow-open"};
// Ask and confirm dialogs are message dialogs: their permissions name that same command.
constexpr std::array<std::string_view, 2> kDialogMessageAliases = {"ask", "confirm"};

constexpr std::array<std::string_view, 16> kNotificationCommands = {"batch",
                                                                    "cancel",
                                                                    "check_permissions",
                                                                    "create_channel",
                                                                    "delete_channel",
                                                                    "get_active",
                                                                    "get_pending",
                                                                    "is_permission_granted",
                                                                    "list_channels",
                                                                    "notify",
                                                                    "permission_state",
                                                                    "register_action_types",
                                                                    "register_listener",
                                                                    "remove_active",
                                                                    "request_permission",
                                                                    "show"};

constexpr std::array<std::string_view, 5> kShellCommands = {"open", "execute", "spawn", "kill",
                                                            "stdin_write"};
// Only opening is granted by default; execute, spawn, kill and stdin_write have permissions that
// the capability never names.
constexpr std::array<std::string_view, 1> kShellDefault = {"allow-open"};

// The core manifest has no commands of its own, and its default set lists the other core
// manifests' default sets, each written with its full key.
constexpr std::array<std::string_view, 9> kCoreDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// The capability main-capability: the one window, three origins, and what it grants.
constexpr std::array<std::string_view, 1> kCapabilityWindows = {"main"};
// Port '*' accepts any port, and because no path is given, UrlPattern::parse makes the path
// pattern "*".
constexpr std::array<std::string_view, 2> kCapabilityRemotes = {"http://localhost:*",
                                                                "http://127.0.0.1:*"};
// These are resolved relative to the program's own manifest. The three ids without a colon land
// there, while the namespaced ones jump to their own manifests.
constexpr std::array<std::string_view, 7> kCapabilityPermissions = {
    "core:default",       "dialog:default",          "notification:default",    "shell:default",
    "allow-check-update", "allow-get-update-status", "allow-set-close-behavior"};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string allow_id(std::string_view command) {
  return std::string(kAllowPrefix) + hyphenated(command);
}

// Permissions are keyed by the hyphenated id but record the command with its underscores, which is
// what command_key later uses. A repeated command overwrites its earlier entries.
PermissionManifest make_manifest(std::string_view key, Names commands) {
  PermissionManifest manifest;
  manifest.key = key;
  for (const auto command : commands) {
    const std::string name = hyphenated(command);
    const std::string allow = std::string(kAllowPrefix) + name;
    const std::string deny = std::string(kDenyPrefix) + name;
    manifest.permissions[allow] = {allow, {std::string(command)}, {}};
    manifest.permissions[deny] = {deny, {}, {std::string(command)}};
  }
  return manifest;
}

// Replaces any earlier default set and leaves its description empty.
void set_default(PermissionManifest& manifest, std::vector<std::string> members) {
  manifest.default_set = PermissionSet{std::string(kDefaultSet), std::string(), std::move(members)};
}

// Returns the allow- entries in the map's sorted id order; deny- entries list no allowed command
// and are skipped.
std::vector<std::string> every_allow(const PermissionManifest& manifest) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : manifest.permissions) {
    if (!entry.commands_allowed.empty()) out.push_back(id);
  }
  return out;
}

std::vector<std::string> copy_names(Names names) {
  return {names.begin(), names.end()};
}

// Used where the default set is every command of a list, or a leading slice of it.
std::vector<std::string> allow_ids(Names commands) {
  std::vector<std::string> out;
  for (const auto command : commands) out.push_back(allow_id(command));
  return out;
}

// Each manifest is added under its key; emplace does not overwrite, so a key added twice would
// keep the first.
std::map<std::string, PermissionManifest> build_manifests() {
  std::map<std::string, PermissionManifest> all;
  const auto add = [&all](PermissionManifest manifest) {
    // The key is copied out before the manifest is moved, so the map key never depends on a
    // moved-from object.
    std::string key = manifest.key;
    all.emplace(std::move(key), std::move(manifest));
  };

  add(make_manifest(kAppAclKey, kAppCommands));  // no default set: granted one by one

  // An empty command list gives a manifest that holds only a default set.
  auto core = make_manifest(kCoreKey, {});
  set_default(core, copy_names(kCoreDefault));
  add(std::move(core));

  const auto with_listed_default = [&](std::string_view key, Names commands,
                                       std::vector<std::string> members) {
    auto manifest = make_manifest(key, commands);
    set_default(manifest, std::move(members));
    add(std::move(manifest));
  };
  const auto with_every_allow = [&](std::string_view key, Names commands) {
    auto manifest = make_manifest(key, commands);
    set_default(manifest, every_allow(manifest));
    add(std::move(manifest));
  };

  with_listed_default("core:app", kCoreAppCommands, copy_names(kCoreAppDefault));
  with_listed_default("core:event", kEventCommands, allow_ids(kEventCommands));
  with_listed_default("core:image", kImageCommands, allow_ids(kImageCommands));
  // For these manifests the default set is every allow- entry, so all their commands are granted
  // once core:default is referenced.
  with_every_allow("core:menu", kMenuCommands);
  with_every_allow("core:path", kPathCommands);
  with_every_allow("core:resources", kResourcesCommands);
  with_every_allow("core:tray", kTrayCommands);
  with_listed_default("core:webview", kWebviewCommands, copy_names(kWebviewDefault));
  // Taking the first 28 names keeps the leading read-only part of the list, so set-, show-, close-
  // and the other mutating commands get no grant.
  with_listed_default("core:window", kWindowCommands,
                      allow_ids(Names(kWindowCommands).first(kGrantedWindowCommands)));
  {
    // The aliases are added after make_manifest, so allow-ask and allow-confirm grant the same
    // message command key as allow-message.
    auto dialog = make_manifest("dialog", kDialogCommands);
    for (const auto alias : kDialogMessageAliases) {
      const std::string allow = std::string(kAllowPrefix) + std::string(alias);
      const std::string deny = std::string(kDenyPrefix) + std::string(alias);
      dialog.permissions[allow] = {allow, {"message"}, {}};
      dialog.permissions[deny] = {deny, {}, {"message"}};
    }
    set_default(dialog, copy_names(kDialogDefault));
    add(std::move(dialog));
  }
  with_every_allow("notification", kNotificationCommands);
  with_listed_default("shell", kShellCommands, copy_names(kShellDefault));
  return all;
}

// ---- Resolution ----------------------------------------------------------------------------

// "plugin:event|listen" for the shell's commands, the bare name for the program's own.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  // For example, ("core:event", "listen") gives "plugin:event|listen", ("dialog", "open") gives
  // "plugin:dialog|open", and the program's own "check_update" stays bare.
  if (manifest_key == kAppAclKey) return std::string(command);
  std::string_view ns = manifest_key;
  if (ns.starts_with("core:")) ns.remove_prefix(5);
  return "plugin:" + std::string(ns) + "|" + std::string(command);
}

struct Expansion {
  std::set<std::string> allowed;  // command keys
  std::set<std::string> denied;
};

// Expands a permission or set reference, relative to `manifest_key` unless it names its own
// manifest ("core:path:default"). False when a reference names nothing.
bool expand(const std::map<std::string, PermissionManifest>& manifests,
            std::string_view manifest_key, std::string_view reference, Expansion& out,
            int depth = 0) {
  // The limit of nine nesting levels turns any cycle among default sets into a failure instead of
  // endless recursion.
  if (depth > 8) return false;
  // The last colon splits the reference: "core:path:default" selects manifest "core:path" and
  // entry "default", while "allow-check-update" keeps the caller's manifest.
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_key = reference.substr(0, colon);
    reference = reference.substr(colon + 1);
  }
  const auto manifest = manifests.find(std::string(manifest_key));
  if (manifest == manifests.end()) return false;
  const auto& m = manifest->second;
  // The default set is checked before the ordinary entries. Its members are expanded relative to
  // this manifest, and a single unresolved member fails the whole reference.
  if (m.default_set && reference == m.default_set->identifier) {
    for (const auto& member : m.default_set->permissions) {
      if (!expand(manifests, m.key, member, out, depth + 1)) return false;
    }
    return true;
  }
  const auto entry = m.permissions.find(std::string(reference));
  if (entry == m.permissions.end()) return false;
  // Commands from every expanded permission accumulate in one Expansion, so duplicates from
  // overlapping sets collapse.
  for (const auto& c : entry->second.commands_allowed) out.allowed.insert(command_key(m.key, c));
  for (const auto& c : entry->second.commands_denied) out.denied.insert(command_key(m.key, c));
  return true;
}

std::optional<ResolvedCommandTable> resolve_capability(
    const std::map<std::string, PermissionManifest>& manifests) {
  Expansion expansion;
  for (const auto permission : kCapabilityPermissions) {
    // Any unresolved reference makes the whole policy unavailable instead of granting a partial
    // table.
    if (!expand(manifests, kAppAclKey, permission, expansion)) return std::nullopt;
  }

  std::vector<GlobPattern> windows;
  for (const auto window : kCapabilityWindows) {
    auto pattern = GlobPattern::parse(window);
    if (!pattern) return std::nullopt;
    windows.push_back(std::move(*pattern));
  }
  std::vector<CommandGrant> grants;
  // The first grant covers locally served content, and each later one covers pages loaded from one
  // remote pattern; all of them are limited to the capability's window patterns.
  grants.push_back({true, std::nullopt, windows, {}});
  for (const auto remote : kCapabilityRemotes) {
    auto pattern = UrlPattern::parse(remote);
    if (!pattern) return std::nullopt;
    grants.push_back({false, std::move(pattern), windows, {}});
  }

  ResolvedCommandTable table;
  // Every resolved command gets the same three grants, so allows runs the same origin and window
  // checks for all of them.
  for (const auto& command : expansion.allowed) table.allowed[command] = grants;
  for (const auto& command : expansion.denied) table.denied[command] = grants;
  table.has_app_acl = true;
  return table;
}

// ---- Matching ------------------------------------------------------------------------------

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Unknown schemes get an empty result, so a port written for them is never cleared.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Pattern syntax this parser knows beyond literal text and '*'; such patterns are refused.
constexpr std::string_view kUnsupportedSyntax = "(){}?#+\\@";

bool is_valid_component(std::string_view component) {
  return !component.empty() &&
         component.find_first_of(kUnsupportedSyntax) == std::string_view::npos;
}

}  // namespace

// Full glob syntax, used for window labels. Consecutive '*' merge into one run, '?' takes any one
// byte, and '[...]' or '[!...]' holds single bytes and ranges such as 'a-z'. A class without a
// closing ']' makes the text unparseable, and there is no escape character.
std::optional<GlobPattern> GlobPattern::parse(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    Token token;
    switch (text[i]) {
      case '*':
        if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::Run) continue;
        token.kind = Token::Kind::Run;
        break;
      case '?':
        token.kind = Token::Kind::One;
        break;
      case '[': {
        token.kind = Token::Kind::Class;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '!') {
          token.negate = true;
          ++j;
        }
        // A ']' right after the opening is a member, not the end.
        for (bool first = true; j < text.size() && (first || text[j] != ']'); first = false) {
          // A '-' right before ']' is a plain member, so "[a-]" holds 'a' and '-'.
          if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
            token.ranges.emplace_back(text[j], text[j + 2]);
            j += 3;
          } else {
            token.ranges.emplace_back(text[j], text[j]);
            ++j;
          }
        }
        if (j >= text.size()) return std::nullopt;
        // i lands on the closing ']', and the outer loop's increment steps past it.
        i = j;
        break;
      }
      default:
        token.literal = text[i];
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

// Every character but '*' is literal here, so '?' and '[' in URL parts match only themselves.
GlobPattern GlobPattern::star_only(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = text;
  for (const char c : text) {
    Token token;
    token.kind = c == '*' ? Token::Kind::Run : Token::Kind::Literal;
    token.literal = c;
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

// Run tokens never consume a byte here, because matches handles them before calling this.
bool GlobPattern::consumes(const Token& token, char c) {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c;
    case Token::Kind::One:
      return true;
    case Token::Kind::Class: {
      const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                  [c](const auto& r) { return r.first <= c && c <= r.second; });
      return in != token.negate;
    }
    case Token::Kind::Run:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  // Every token but a run consumes exactly one byte, so backtracking to the last run suffices.
  std::size_t p = 0, t = 0, run_p = 0, run_t = 0;
  bool after_run = false;
  // For example, "m*n" against "main": the run is recorded at t = 1, and 'n' fails on 'a' and then
  // 'i', each failure retrying one byte later. It matches at t = 3, which leaves p at the end.
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::Run) {
      after_run = true;
      run_p = ++p;
      run_t = t;
    } else if (p < tokens_.size() && consumes(tokens_[p], text[t])) {
      ++p, ++t;
    } else if (after_run) {
      p = run_p;
      t = ++run_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::Run) ++p;
  return p == tokens_.size();
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string protocol = lowercase(text.substr(0, scheme_end));
  const std::string_view rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string pathname =
      path_start == std::string_view::npos ? "*" : std::string(rest.substr(path_start));
  std::string hostname, port = "*";
  const auto colon = authority.rfind(':');
  const bool bracketed = authority.starts_with('[');
  // A bracketed IPv6 host keeps its colons: the last colon is the port separator only when it
  // follows ']', so "[::1]" alone is all host.
  if (colon != std::string_view::npos && (!bracketed || authority.find(']') < colon)) {
    hostname = lowercase(authority.substr(0, colon));
    port = authority.substr(colon + 1);
    // An unbracketed host that still contains a colon is ambiguous and refused.
    if (!bracketed && hostname.find(':') != std::string::npos) return std::nullopt;
  } else {
    hostname = lowercase(authority);
  }
  for (const auto& component : {protocol, hostname, port, pathname}) {
    if (!is_valid_component(component)) return std::nullopt;
  }
  // A port must be '*' or digits only, so a mix such as "8*" fails.
  if (port != "*" && port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (port == default_port(protocol)) port.clear();  // as a URL's default port reads
  UrlPattern pattern;
  pattern.text_ = text;
  pattern.protocol_ = GlobPattern::star_only(protocol);
  pattern.hostname_ = GlobPattern::star_only(hostname);
  pattern.port_ = GlobPattern::star_only(port);
  pattern.pathname_ = GlobPattern::star_only(pathname);
  return pattern;
}

// An address the standard reader refuses matches nothing.
bool UrlPattern::matches(std::string_view address) const {
  const auto url = web_url::parse_web_url(address);
  return url && matches(*url);
}

bool UrlPattern::matches(const web_url::WebUrl& url) const {
  // An absent host or port is matched as empty text, which among valid patterns only one made of
  // '*' accepts.
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return protocol_.matches(url.scheme) && hostname_.matches(url.host.value_or("")) &&
         port_.matches(port) && pathname_.matches(url.path);
}

bool ResolvedCommandTable::allows(std::string_view command, const CallOrigin& origin,
                                  std::string_view window_label) const {
  // This one command bypasses both tables and every origin and window check.
  if (command == kFetchChannelDataCommand) return true;
  // The page's address is read once, by the same standard reader as every other address of the
  // program; an address it refuses matches no remote pattern.
  const auto page = origin.local ? std::nullopt : web_url::parse_web_url(origin.url);
  const auto grant_matches = [&](const CommandGrant& grant) {
    // A local grant needs a local origin, and a remote grant needs a parsed page address that its
    // pattern matches.
    const bool origin_ok =
        grant.local ? origin.local : (page && grant.remote && grant.remote->matches(*page));
    if (!origin_ok) return false;
    return std::any_of(grant.windows.begin(), grant.windows.end(),
                       [&](const GlobPattern& w) { return w.matches(window_label); });
  };
  const auto any_grant = [&](const std::map<std::string, std::vector<CommandGrant>>& table) {
    const auto it = table.find(std::string(command));
    return it != table.end() && std::any_of(it->second.begin(), it->second.end(), grant_matches);
  };
  // Denial is checked first and wins: a command matched by any deny grant is refused even if it is
  // also allowed.
  if (any_grant(denied)) return false;
  return any_grant(allowed);
}

// The manifests are kept in the policy next to the table resolved from them, and a resolution
// failure yields no policy.
std::optional<PermissionPolicy> build_permission_policy() {
  PermissionPolicy policy;
  policy.manifests = build_manifests();
  auto resolved = resolve_capability(policy.manifests);
  if (!resolved) return std::nullopt;
  policy.resolved = std::move(*resolved);
  return policy;
}

}  // namespace zoravik::config
