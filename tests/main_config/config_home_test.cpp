/*
 * Tests the configuration home: how its folder is chosen from the portable variable, the per-user
 * variable, XDG_CONFIG_HOME and HOME; saving and restoring the window size in window-state.json;
 * reading and writing close_behavior.txt; and moving a legacy Tessolin folder into the new home.
 * Every test runs in the ConfigHome fixture, which makes each variable change through a ScopedEnv
 * and keeps every path under one temporary folder. Window calls go to a FakeWindow, which records
 * them and can be told to fail a named one. log::Capture collects the records a test checks,
 * including that failures log nothing.
 */
#include "main/config_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "main_config/test_env.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeWindow;
using testing::read_file;
using testing::write_file;

// Clears both override variables so each test starts from the per-user rule. XDG_CONFIG_HOME
// points at roaming and HOME at a folder under dir.
class ConfigHome : public ::testing::Test {
 protected:
  ConfigHome() {
    env.unset(kPortableHomeVar);
    env.unset(kAppDataHomeVar);
    env.set("XDG_CONFIG_HOME", roaming().string());
    env.set("HOME", (dir / "user").string());
  }
  fs::path roaming() const { return dir / "roaming"; }
  // The legacy folder sits in the same XDG folder that yields the new Zoravik home, which is how
  // migration finds it.
  fs::path legacy() const { return roaming() / "Tessolin"; }
  // Publishes a portable home, as the set-up hook does.
  fs::path use_home(const std::string& name = "home") {
    const fs::path home = dir / name;
    env.set(kPortableHomeVar, home.string());
    return home;
  }

  testing::ScopedEnv env;
  testing::TempDir dir;
};

// The portable value wins over the per-user one and config_home_dir does not create it. Once the
// portable value is unset, the per-user value applies.
TEST_F(ConfigHome, PortableBeatsPerUserAndIsNotCreated) {
  env.set(kAppDataHomeVar, (dir / "appdata").string());
  env.set(kPortableHomeVar, (dir / "portable" / "deep").string());
  EXPECT_EQ(config_home_dir(), dir / "portable" / "deep");
  EXPECT_FALSE(fs::exists(dir / "portable"));
  env.unset(kPortableHomeVar);
  EXPECT_EQ(config_home_dir(), dir / "appdata");
}

// An empty portable value does not fall back to the per-user one; it yields an empty path.
TEST_F(ConfigHome, EmptyValueIsTakenAsIs) {
  env.set(kPortableHomeVar, "");
  env.set(kAppDataHomeVar, (dir / "appdata").string());
  EXPECT_EQ(config_home_dir(), fs::path());
}

TEST_F(ConfigHome, ValueThatIsNotUtf8CountsAsUnset) {
  env.set(kPortableHomeVar, "/tmp/\xFF\xFE");
  env.set(kAppDataHomeVar, (dir / "appdata").string());
  EXPECT_EQ(config_home_dir(), dir / "appdata");
}

// With no overrides: XDG_CONFIG_HOME/Zoravik first, then HOME/.config/Zoravik, and "." when HOME
// is relative. No Tessolin folder exists here, so nothing migrates.
TEST_F(ConfigHome, PerUserFolderThenDot) {
  EXPECT_EQ(config_home_dir(), roaming() / "Zoravik");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(config_home_dir(), dir / "user" / ".config" / "Zoravik");
  env.set("HOME", "relative/home");
  EXPECT_EQ(config_home_dir(), fs::path("."));
}

// The home's missing parents are created. The text puts height before width and has no final
// newline.
TEST_F(ConfigHome, SavedSizeIsFourLinesHeightFirstWithoutFinalLineEnd) {
  const fs::path home = use_home("not/yet/there");
  FakeWindow window("main", {1280, 800});
  log::Capture capture;
  save_window_size(window);
  EXPECT_EQ(read_file(home / "window-state.json"), "{\n  \"height\": 800,\n  \"width\": 1280\n}");
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, log::target::kApp, "Saved window size: 1280x800"));
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
}

TEST_F(ConfigHome, SmallWindowsAreNotSaved) {
  const fs::path home = use_home();
  // A side below 200 on either axis, or a zero size, writes nothing. 200x200 is the smallest size
  // saved.
  for (const shell::PhysicalSize size : {shell::PhysicalSize{199, 900}, {900, 199}, {0, 0}}) {
    FakeWindow window("main", size);
    save_window_size(window);
    EXPECT_FALSE(fs::exists(home / "window-state.json")) << size.width << "x" << size.height;
  }
  FakeWindow smallest("main", {200, 200});
  save_window_size(smallest);
  EXPECT_TRUE(fs::exists(home / "window-state.json"));
}

// When the size query fails, nothing is created, not even the home folder. A home under a regular
// file cannot be made, and neither failure adds a log record.
TEST_F(ConfigHome, FailedSizeQueryOrWriteSavesAndLogsNothing) {
  const fs::path home = use_home();
  FakeWindow window("main", {1280, 800});
  window.fail("inner_size", "gone");
  log::Capture capture;
  save_window_size(window);
  EXPECT_FALSE(fs::exists(home));

  window.succeed("inner_size");
  write_file(dir / "a-file", "x");
  // Set after the first save so the query now succeeds and only the write can fail.
  env.set(kPortableHomeVar, (dir / "a-file" / "home").string());  // under a file: unwritable
  save_window_size(window);
  EXPECT_TRUE(capture.records().empty());
}

// The 525-byte old file must give way to exactly the new text, with no tail of the old bytes left.
TEST_F(ConfigHome, SaveReplacesALongerFileWhole) {
  const fs::path home = use_home();
  write_file(home / "window-state.json", std::string(500, ' ') + "{\"width\": 1, \"height\": 1}");
  FakeWindow window("main", {640, 480});
  save_window_size(window);
  EXPECT_EQ(read_file(home / "window-state.json"), window_state_json({640, 480}));
}

struct RestoreCase {
  std::string content;
  std::optional<shell::PhysicalSize> restored;
};

// Width and height must be plain non-negative integers from 200 to 8000; for example, 8000x200 is
// restored while 8001 or 199 is refused. Extra keys and surrounding white space are allowed.
// Fractions, exponents, -0, strings, null, a missing key, overflow, non-object roots, trailing
// text, leading bytes, a bad byte in another value and an empty file all restore nothing.
TEST_F(ConfigHome, RestoreTakesOnlyPlainIntegersWithinLimits) {
  using S = shell::PhysicalSize;
  const std::vector<RestoreCase> cases = {
      {"{\n  \"height\": 800,\n  \"width\": 1280\n}", S{1280, 800}},
      {R"({"width":8000,"height":200})", S{8000, 200}},
      {R"({"width":200,"height":8000,"extra":[1,2]})", S{200, 8000}},
      {" \r\n\t{\"width\":1280,\"height\":800} \n", S{1280, 800}},
      {R"({"width":8001,"height":600})", std::nullopt},
      {R"({"width":600,"height":199})", std::nullopt},
      {R"({"width":1280.0,"height":800})", std::nullopt},
      {R"({"width":1.28e3,"height":800})", std::nullopt},
      {R"({"width":1280,"height":8e2})", std::nullopt},
      {R"({"width":-5,"height":800})", std::nullopt},
      {R"({"width":-0,"height":800})", std::nullopt},
      {R"({"width":"1280","height":800})", std::nullopt},
      {R"({"width":null,"height":800})", std::nullopt},
      {R"({"width":1280})", std::nullopt},
      {R"({"width":99999999999999999999999,"height":800})", std::nullopt},
      {R"([1280,800])", std::nullopt},
      {R"(1280)", std::nullopt},
      {R"({"width":1280,"height":800)", std::nullopt},
      {R"({"width":1280,"height":800} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"width\":1280,\"height\":800}", std::nullopt},
      {"{\"width\":1280,\"height\":800,\"n\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  const fs::path home = use_home();
  for (const auto& c : cases) {
    write_file(home / "window-state.json", c.content);
    // The window starts at 960x600, a size in none of the rows, so a restore has to change it.
    FakeWindow window("main", {960, 600});
    log::Capture capture;
    restore_window_size(window);
    if (c.restored) {
      EXPECT_EQ(window.size(), *c.restored) << c.content;
      EXPECT_TRUE(capture.contains(
          log::Level::Info, log::target::kApp,
          fmt::format("Restored window size: {}x{}", c.restored->width, c.restored->height)))
          << c.content;
    } else {
      EXPECT_EQ(window.calls().count("set_inner_size 960x600"), 0u);
      // A refused file makes no window call at all and logs nothing.
      EXPECT_TRUE(window.calls().all().empty()) << c.content;
      EXPECT_TRUE(capture.records().empty()) << c.content;
    }
  }
}

// Without a file no call is made. When the file exists but set_inner_size fails, the call is made
// once and no record is logged.
TEST_F(ConfigHome, RestoreWithoutFileOrWithRefusedRequestLogsNothing) {
  const fs::path home = use_home();
  FakeWindow window("main");
  log::Capture capture;
  restore_window_size(window);
  EXPECT_TRUE(window.calls().all().empty());

  write_file(home / "window-state.json", window_state_json({1280, 800}));
  window.fail("set_inner_size", "refused");
  restore_window_size(window);
  EXPECT_EQ(window.calls().all(), std::vector<std::string>{"set_inner_size 1280x800"});
  EXPECT_TRUE(capture.records().empty());
}

// Eight threads make 40 saves each, every thread with its own size, and exactly one complete file
// must remain, with no temporary files beside it.
TEST_F(ConfigHome, ConcurrentSavesLeaveOneCompleteFile) {
  const fs::path home = use_home();
  constexpr int kThreads = 8;
  constexpr int kSavesPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Sides of different digit counts, so a torn write would show.
      FakeWindow window("main", {static_cast<std::uint32_t>(t % 2 ? 1000 + t : 200 + t),
                                 static_cast<std::uint32_t>(t % 2 ? 300 + t : 7000 + t)});
      for (int i = 0; i < kSavesPerThread; ++i) save_window_size(window);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto text = read_file(home / "window-state.json");
  ASSERT_TRUE(text);
  const auto size = parse_window_state(*text);
  ASSERT_TRUE(size) << *text;
  // Equality with the canonical text for the parsed size shows the file is one save's whole
  // output.
  EXPECT_EQ(*text, window_state_json(*size));
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
}

struct CloseCase {
  std::optional<std::string> content;  // nullopt: no file
  std::string expected;
};

// A missing file, an empty file or any text other than "close" yields "tray". "close" is matched
// case-sensitively after surrounding white space, including non-ASCII spaces, is trimmed. A second
// line or an invalid byte also yields "tray".
TEST_F(ConfigHome, LoadCloseBehavior) {
  const std::vector<CloseCase> cases = {
      {std::nullopt, "tray"},
      {"close\n", "close"},
      {"close\r\n", "close"},
      {"close", "close"},
      {"tray\n", "tray"},
      {" \t close \n\n", "close"},
      {"\xE3\x80\x80"
       "close\xC2\xA0",
       "close"},  // ideographic and no-break spaces
      {"Close\n", "tray"},
      {"CLOSE", "tray"},
      {"\xEF\xBB\xBF"
       "close\n",
       "tray"},  // a byte-order mark is not white space
      {"closed\n", "tray"},
      {"close\nclose\n", "tray"},
      {"close\xFF\n", "tray"},
      {"", "tray"},
  };
  const fs::path home = use_home();
  for (const auto& c : cases) {
    fs::remove(home / "close_behavior.txt");
    if (c.content) write_file(home / "close_behavior.txt", *c.content);
    EXPECT_EQ(load_close_behavior(), c.expected) << (c.content ? *c.content : "(no file)");
  }
}

// Missing parent folders are created, the value is written with a final newline, and a second
// write replaces the first.
TEST_F(ConfigHome, WriteCloseBehaviorCreatesTheHome) {
  const fs::path home = use_home("a/b/c");
  ASSERT_TRUE(write_close_behavior("close"));
  EXPECT_EQ(read_file(home / "close_behavior.txt"), "close\n");
  ASSERT_TRUE(write_close_behavior("tray"));
  EXPECT_EQ(read_file(home / "close_behavior.txt"), "tray\n");
  EXPECT_EQ(load_close_behavior(), "tray");
}

// ---- Migration ----

void make_legacy_tree(const fs::path& legacy) {
  // One file at the top and one two folders down, so a move or copy that is not recursive would
  // show.
  write_file(legacy / "close_behavior.txt", "close\n");
  write_file(legacy / "sub" / "deeper" / "note.txt", "kept");
}

void expect_migrated_tree(const fs::path& home) {
  EXPECT_EQ(read_file(home / "close_behavior.txt"), "close\n");
  EXPECT_EQ(read_file(home / "sub" / "deeper" / "note.txt"), "kept");
}

// config_home_dir itself migrates when the per-user home is missing. Exactly one Info record is
// logged and the legacy folder is gone afterwards.
TEST_F(ConfigHome, LegacyFolderIsRenamedIntoAMissingHome) {
  make_legacy_tree(legacy());
  const fs::path home = roaming() / "Zoravik";
  log::Capture capture;
  EXPECT_EQ(config_home_dir(), home);  // the per-user home migrates
  expect_migrated_tree(home);
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp,
                               fmt::format("migrating legacy config dir \"{}\" to \"{}\"",
                                           legacy().string(), home.string())));
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(load_close_behavior(), "close");
}

// Quote, backslash and tab in the paths appear escaped inside the quotes of the log text.
TEST_F(ConfigHome, MigrationLogQuotesPathsAsDebugStrings) {
  const fs::path odd = dir / "ro\"am\\ing\tx";
  env.set("XDG_CONFIG_HOME", odd.string());
  make_legacy_tree(odd / "Tessolin");
  log::Capture capture;
  migrate_legacy_config_dir(odd / "Zoravik");
  const std::string escaped = dir.path().string() + "/ro\\\"am\\\\ing\\tx";
  EXPECT_TRUE(capture.contains(
      log::Level::Info, log::target::kApp,
      "migrating legacy config dir \"" + escaped + "/Tessolin\" to \"" + escaped + "/Zoravik\""))
      << (capture.records().empty() ? "" : capture.records().front().message);
  expect_migrated_tree(odd / "Zoravik");
}

// A home that exists but is empty still receives the legacy contents.
TEST_F(ConfigHome, LegacyFolderIsMovedIntoAnEmptyHome) {
  make_legacy_tree(legacy());
  const fs::path home = dir / "empty-home";
  fs::create_directories(home);
  migrate_legacy_config_dir(home);
  expect_migrated_tree(home);
  EXPECT_FALSE(fs::exists(legacy()));
}

// Any entry in the home, even a hidden empty file, stops migration: both folders stay as they are
// and nothing is logged.
TEST_F(ConfigHome, HomeInUseIsLeftAlone) {
  make_legacy_tree(legacy());
  const fs::path home = dir / "used-home";
  write_file(home / ".hidden", "");
  log::Capture capture;
  migrate_legacy_config_dir(home);
  EXPECT_TRUE(fs::exists(legacy() / "close_behavior.txt"));
  EXPECT_FALSE(fs::exists(home / "close_behavior.txt"));
  EXPECT_TRUE(capture.records().empty());
}

// Without a legacy folder, and then with neither XDG_CONFIG_HOME nor HOME set, nothing is created
// and nothing is logged.
TEST_F(ConfigHome, NothingToMigrate) {
  log::Capture capture;
  migrate_legacy_config_dir(dir / "home");
  EXPECT_FALSE(fs::exists(dir / "home"));
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  migrate_legacy_config_dir(dir / "home");
  EXPECT_TRUE(capture.records().empty());
}

// The copy path completes without any Warn record and removes the legacy folder.
TEST_F(ConfigHome, RenameFailureFallsBackToCopyThenRemoval) {
  make_legacy_tree(legacy());
  // The rename cannot create missing parents; the copy does.
  const fs::path home = dir / "missing" / "parents" / "home";
  log::Capture capture;
  migrate_legacy_config_dir(home);
  expect_migrated_tree(home);
  EXPECT_FALSE(fs::exists(legacy()));
  for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

// Compares st_dev of /dev/shm and the temporary folder, and skips unless they are on different
// devices, so the move must cross file systems.
TEST_F(ConfigHome, MigrationAcrossFileSystemsCopies) {
  const fs::path shm("/dev/shm");
  struct stat shm_stat {
  }, tmp_stat{};
  if (::stat(shm.c_str(), &shm_stat) != 0 || ::stat(dir.path().c_str(), &tmp_stat) != 0 ||
      shm_stat.st_dev == tmp_stat.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  testing::TempDir other(shm);
  env.set("XDG_CONFIG_HOME", other.path().string());
  const fs::path legacy_on_shm = other.path() / "Tessolin";
  make_legacy_tree(legacy_on_shm);
  const fs::path home = dir / "home";
  migrate_legacy_config_dir(home);
  expect_migrated_tree(home);
  EXPECT_FALSE(fs::exists(legacy_on_shm));
}

// The copy fails with the OS error text in a Warn record. The legacy folder keeps all its entries,
// and what was already copied stays in the home.
TEST_F(ConfigHome, CopyFailingHalfWayWarnsAndKeepsTheLegacyFolder) {
  make_legacy_tree(legacy());
  fs::create_symlink(dir / "nowhere", legacy() / "dangling");  // cannot be copied
  const fs::path home = dir / "missing-parent" / "home";
  log::Capture capture;
  migrate_legacy_config_dir(home);
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, log::target::kApp,
                       "config dir migration failed: No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(legacy() / "close_behavior.txt"));
  EXPECT_TRUE(fs::is_symlink(legacy() / "dangling"));
  EXPECT_TRUE(fs::is_directory(home));  // what was copied stays
}

// An existing longer destination file is replaced whole, and a link to a folder becomes a real
// folder with its contents. A single file copies as a file, and a missing source returns the OS
// error text.
TEST_F(ConfigHome, CopyDirRecursive) {
  make_legacy_tree(dir / "src");
  write_file(dir / "linked" / "inside.txt", "via link");
  fs::create_directory_symlink(dir / "linked", dir / "src" / "link");
  write_file(dir / "dst" / "close_behavior.txt", "old and longer content");
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
  expect_migrated_tree(dir / "dst");
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "link"));  // a link to a folder is copied as one
  EXPECT_EQ(read_file(dir / "dst" / "link" / "inside.txt"), "via link");

  ASSERT_TRUE(copy_dir_recursive(dir / "src" / "close_behavior.txt", dir / "single.txt"));
  EXPECT_EQ(read_file(dir / "single.txt"), "close\n");
  const auto missing = copy_dir_recursive(dir / "no-such", dir / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zoravik::app
