#include "app_config/permission_policy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zoravik::config {
namespace {

const PermissionPolicy& policy() {
  static const PermissionPolicy built = [] {
    auto p = build_permission_policy();
    if (!p) throw std::runtime_error("policy does not build");
    return std::move(*p);
  }();
  return built;
}

CallOrigin local() {
  return {true, ""};
}
CallOrigin remote(std::string url) {
  return {false, std::move(url)};
}

// Every command the capability grants, as the bridge names them.
std::set<std::string> expected_allowed() {
  std::set<std::string> out = {"check_update", "get_update_status", "set_close_behavior"};
  const std::map<std::string, std::vector<std::string>> by_namespace = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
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
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  for (const auto& [ns, commands] : by_namespace) {
    for (const auto& c : commands) out.insert("plugin:" + ns + "|" + c);
  }
  return out;
}

TEST(PermissionPolicy, ManifestsHold384PermissionsIn14Manifests) {
  const std::map<std::string, std::size_t> expected = {
      {"__app-acl__", 6},   {"core", 0},          {"core:app", 30},     {"core:event", 8},
      {"core:image", 10},   {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2},
      {"core:tray", 24},    {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},
      {"notification", 32}, {"shell", 10}};
  std::map<std::string, std::size_t> actual;
  std::size_t total = 0;
  for (const auto& [key, manifest] : policy().manifests) {
    EXPECT_EQ(key, manifest.key);
    actual[key] = manifest.permissions.size();
    total += manifest.permissions.size();
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_EQ(entry.commands_allowed.size() + entry.commands_denied.size(), 1u) << id;
    }
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(total, 384u);
}

TEST(PermissionPolicy, DefaultSets) {
  const auto& m = policy().manifests;
  EXPECT_FALSE(m.at("__app-acl__").default_set);
  const std::map<std::string, std::size_t> sizes = {
      {"core", 9},         {"core:app", 8},     {"core:event", 4},     {"core:image", 5},
      {"core:menu", 22},   {"core:path", 8},    {"core:resources", 1}, {"core:tray", 12},
      {"core:webview", 4}, {"core:window", 28}, {"dialog", 3},         {"notification", 16},
      {"shell", 1}};
  for (const auto& [key, size] : sizes) {
    const auto& set = m.at(key).default_set;
    ASSERT_TRUE(set) << key;
    EXPECT_EQ(set->identifier, "default");
    EXPECT_EQ(set->description, "");
    EXPECT_EQ(set->permissions.size(), size) << key;
  }
  EXPECT_EQ(m.at("shell").default_set->permissions, std::vector<std::string>{"allow-open"});
}

TEST(PermissionPolicy, PermissionsArePairsWithHyphens) {
  const auto& own = policy().manifests.at("__app-acl__").permissions;
  ASSERT_TRUE(own.contains("allow-set-close-behavior"));
  EXPECT_EQ(own.at("allow-set-close-behavior").commands_allowed,
            std::vector<std::string>{"set_close_behavior"});
  EXPECT_EQ(own.at("deny-set-close-behavior").commands_denied,
            std::vector<std::string>{"set_close_behavior"});
  const auto& dialog = policy().manifests.at("dialog").permissions;
  for (const auto* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
  }
  for (const auto* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.at(id).commands_denied, std::vector<std::string>{"message"}) << id;
  }
}

TEST(PermissionPolicy, ResolvedTableHas115CommandsWithThreeGrantsEach) {
  const auto& table = policy().resolved;
  EXPECT_TRUE(table.has_app_acl);
  EXPECT_TRUE(table.denied.empty());
  std::set<std::string> names;
  std::size_t windows = 0, urls = 0;
  for (const auto& [name, grants] : table.allowed) {
    names.insert(name);
    ASSERT_EQ(grants.size(), 3u) << name;
    EXPECT_TRUE(grants[0].local);
    EXPECT_FALSE(grants[0].remote);
    ASSERT_TRUE(grants[1].remote);
    ASSERT_TRUE(grants[2].remote);
    EXPECT_EQ(grants[1].remote->text(), "http://localhost:*");
    EXPECT_EQ(grants[2].remote->text(), "http://127.0.0.1:*");
    for (const auto& g : grants) {
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
      windows += g.windows.size();
      urls += g.remote ? 1 : 0;
    }
  }
  EXPECT_EQ(names, expected_allowed());
  EXPECT_EQ(names.size(), 115u);
  EXPECT_EQ(windows, 345u);
  EXPECT_EQ(urls, 230u);
}

TEST(PermissionPolicy, LocalContentInMainPassesEveryAllowedCommand) {
  for (const auto& name : expected_allowed()) {
    EXPECT_TRUE(policy().resolved.allows(name, local(), "main")) << name;
  }
}

struct OriginCase {
  std::string url;
  bool passes;
};

TEST(PermissionPolicy, RemoteOrigins) {
  const std::vector<OriginCase> cases = {
      {"http://127.0.0.1:4310/", true},
      {"http://127.0.0.1:4310/any/path?q=1#frag", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:80/", true},
      {"http://localhost:3000/settings?tab=1", true},
      {"http://localhost:1/", true},
      {"http://LOCALHOST:3000/", true},
      {"HTTP://localhost:3000/", true},
      {"https://127.0.0.1:4310/", false},
      {"https://localhost:3000/", false},
      {"http://localhost.test/", false},
      {"http://localhost.test:3000/", false},
      {"http://192.168.1.10:4310/", false},
      {"http://127.0.0.2:4310/", false},
      {"http://127.0.0.1.example.com:4310/", false},
      {"http://127.0.0.1@evil.example:4310/", false},
      {"http://localhost@192.168.1.10:4310/", false},
      {"http://127.0.0.1:4310.evil.example/", false},
      {"http://127.0.0.10:4310/", false},
      {"http://[::1]:4310/", false},
      {"ws://127.0.0.1:4310/", false},
      {"file:///index.html", false},
      {"", false},
      {"not a url", false},
  };
  const auto& table = policy().resolved;
  for (const auto& c : cases) {
    for (const auto* command : {"set_close_behavior", "check_update", "plugin:event|listen"}) {
      EXPECT_EQ(table.allows(command, remote(c.url), "main"), c.passes) << c.url << " " << command;
    }
  }
}

// Page addresses as the URL Standard reads them: what a single-page app writes in its query and
// hash route keeps its rights; ports, hosts and credentials decide as the standard says.
TEST(PermissionPolicy, PageAddressesByTheUrlStandard) {
  const std::vector<OriginCase> cases = {
      // brackets, braces, '|', '^' and a backquote in the query and the fragment
      {"http://127.0.0.1:4310/a?filter[a]=1", true},
      {"http://127.0.0.1:4310/b#/files[0]", true},
      {"http://127.0.0.1:4310/d?sort[0]=name#/a[1]", true},
      {"http://localhost:3000/?q={a}&r=a|b^c`d", true},
      {"http://localhost:3000/#/x{y}|z^`", true},
      {"http://127.0.0.1:4310/p[0]/{x}|^", true},
      {"http://127.0.0.1:4310/#a#b", true},
      // percent-escapes, complete or not
      {"http://127.0.0.1:4310/%7e/%zz/%?%zz&%#%", true},
      {"http://%6c%6fcalhost:3000/", true},
      {"http://127.0.0.1%2F@evil.example/", false},
      // ports
      {"http://127.0.0.1:0/", true},
      {"http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:65536/", false},
      {"http://localhost:65536/", false},
      {"http://localhost:4294967376/", false},
      {"http://127.0.0.1:99999999999999999999/", false},
      {"http://127.0.0.1:00080/", true},
      {"http://localhost:0004310/", true},
      {"http://127.0.0.1:1:2/", false},
      // trailing dots: one more label for a name, none for an IPv4 address
      {"http://localhost./", false},
      {"http://localhost.:3000/", false},
      {"http://127.0.0.1./", true},
      {"http://127.0.0.1..:1/", false},
      // upper-case hosts
      {"http://LocalHost:3000/", true},
      {"http://LOCALHOST./", false},
      // IPv4 short and hex forms
      {"http://127.1:4310/", true},
      {"http://0x7f.0.0.1:4310/", true},
      {"http://0X7F000001:4310/", true},
      {"http://2130706433/", true},
      {"http://017700000001/", true},
      {"http://0177.0.0.1/", true},
      {"http://0x7f.0.0.2/", false},
      {"http://127.0.0.1.1/", false},
      {"http://[::ffff:127.0.0.1]:4310/", false},
      // credentials before the host
      {"http://127.0.0.1@evil.example:4310/", false},
      {"http://localhost:3000@evil.example/", false},
      {"http://u:p@127.0.0.1:4310/", true},
      {"http://evil.example@localhost:3000/", true},
      {"http://a@b@127.0.0.1/", true},
      {"http://127.0.0.1:1\\@evil.example/", true},  // '\' ends the host: the page is 127.0.0.1's
      // spaces and controls around the address go, tabs and newlines inside it too
      {" \thttp://127.0.0.1:4310/\n", true},
      {"http://127.0.\n0.1:4310/", true},
  };
  const auto& table = policy().resolved;
  for (const auto& c : cases) {
    EXPECT_EQ(table.allows("get_update_status", remote(c.url), "main"), c.passes) << c.url;
  }
}

TEST(PermissionPolicy, RefusedCommands) {
  const auto& table = policy().resolved;
  const auto page = remote("http://127.0.0.1:4310/");
  for (const auto* command : {"plugin:window|set_size",
                              "plugin:window|show",
                              "plugin:window|hide",
                              "plugin:window|close",
                              "plugin:window|set_focus",
                              "plugin:shell|execute",
                              "plugin:shell|spawn",
                              "plugin:shell|kill",
                              "plugin:webview|create",
                              "set_close_behaviour",
                              "Set_close_behavior",
                              "set_close_behavior ",
                              "check-update",
                              "plugin:window|inner_size ",
                              "plugin:Window|inner_size",
                              "window|inner_size",
                              "plugin:core:window|inner_size",
                              "plugin:dialog|ask",
                              "plugin:dialog|confirm",
                              ""}) {
    EXPECT_FALSE(table.allows(command, page, "main")) << command;
    EXPECT_FALSE(table.allows(command, local(), "main")) << command;
  }
  for (const auto* command :
       {"plugin:shell|open", "plugin:dialog|message", "plugin:window|internal_toggle_maximize",
        "plugin:webview|internal_toggle_devtools"}) {
    EXPECT_TRUE(table.allows(command, page, "main")) << command;
  }
}

TEST(PermissionPolicy, RefusedCommandsExistInTheirManifests) {
  const auto& window = policy().manifests.at("core:window").permissions;
  for (const auto* id :
       {"allow-set-size", "allow-show", "allow-hide", "allow-close", "allow-set-focus"}) {
    EXPECT_TRUE(window.contains(id)) << id;
  }
  const auto& shell = policy().manifests.at("shell").permissions;
  for (const auto* id : {"allow-execute", "allow-spawn", "allow-kill"}) {
    EXPECT_TRUE(shell.contains(id)) << id;
  }
}

TEST(PermissionPolicy, OnlyTheMainWindowPasses) {
  const auto& table = policy().resolved;
  for (const auto* label : {"", "Main", "main2", "mai", "other", " main", "main "}) {
    EXPECT_FALSE(table.allows("set_close_behavior", local(), label)) << label;
    EXPECT_FALSE(table.allows("set_close_behavior", remote("http://127.0.0.1:1/"), label)) << label;
  }
}

TEST(PermissionPolicy, ChannelFetchPassesWithoutCheck) {
  EXPECT_TRUE(policy().resolved.allows(kFetchChannelDataCommand,
                                       remote("https://elsewhere.example/"), "other"));
}

struct GlobCase {
  std::string pattern, label;
  bool matches;
};

TEST(GlobPattern, LabelGlobs) {
  const std::vector<GlobCase> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main*", "main2", true},
      {"main*", "main", true},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "a", true},
      {"", "", true},
      {"", "a", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"win-[0-9]", "win-7", true},
      {"win-[0-9]", "win-x", false},
      {"win-[!0-9]", "win-x", true},
      {"win-[!0-9]", "win-7", false},
      {"[]]", "]", true},
      {"*-tool", "a-tool", true},
      {"*-tool", "a-tools", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) {
    const auto pattern = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " " << c.label;
  }
  EXPECT_FALSE(GlobPattern::parse("win-[0-9"));
  EXPECT_FALSE(GlobPattern::parse("["));
}

TEST(PermissionPolicy, GrantWindowPatternsAreGlobs) {
  ResolvedCommandTable table;
  table.allowed["cmd"] = {CommandGrant{true, std::nullopt, {*GlobPattern::parse("tool-*")}, {}}};
  EXPECT_TRUE(table.allows("cmd", local(), "tool-1"));
  EXPECT_FALSE(table.allows("cmd", local(), "main"));
}

TEST(PermissionPolicy, DeniedGrantWins) {
  ResolvedCommandTable table;
  table.allowed["cmd"] = {CommandGrant{true, std::nullopt, {*GlobPattern::parse("*")}, {}}};
  table.denied["cmd"] = {CommandGrant{true, std::nullopt, {*GlobPattern::parse("secret")}, {}}};
  EXPECT_TRUE(table.allows("cmd", local(), "main"));
  EXPECT_FALSE(table.allows("cmd", local(), "secret"));
  EXPECT_FALSE(table.allows("cmd", remote("http://127.0.0.1:1/"), "main"));
}

struct PatternCase {
  std::string pattern, url;
  bool matches;
};

TEST(UrlPattern, ComponentsLeftOutMatchAnything) {
  const std::vector<PatternCase> cases = {
      {"http://localhost:*", "http://localhost:3000/a/b?c=d#e", true},
      {"http://localhost:*", "http://user:pw@localhost:3000/", true},
      {"http://localhost:3000", "http://localhost:3000/x", true},
      {"http://localhost:3000", "http://localhost:3001/x", false},
      {"http://localhost", "http://localhost:3001/", true},
      {"http://localhost:80", "http://localhost/", true},  // the default port reads as none
      {"http://localhost:80", "http://localhost:80/", true},
      {"http://localhost:80", "http://localhost:8080/", false},
      {"https://*.example.com:*", "https://app.example.com/", true},
      {"https://*.example.com:*", "https://example.com/", false},
      {"http://localhost:*/api/*", "http://localhost:1/api/x", true},
      {"http://localhost:*/api/*", "http://localhost:1/other", false},
  };
  for (const auto& c : cases) {
    const auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " " << c.url;
  }
}

TEST(UrlPattern, UnsupportedSyntaxIsRefused) {
  for (const auto* text :
       {"localhost:*", "http://", "http://localhost:", "http://:name:*", "http://localhost:(\\d+)",
        "http://localhost:*?q", "http://{a,b}:*", "http://localhost:abc"}) {
    EXPECT_FALSE(UrlPattern::parse(text)) << text;
  }
}

}  // namespace
}  // namespace zoravik::config
