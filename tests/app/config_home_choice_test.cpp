// Where the set-up hook puts the configuration home, and what it publishes for later readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "main/config_home.hpp"
#include "main/setup.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Reads what the hook published into the process environment. It returns nullopt when the variable
// is unset, which is how the tests tell "not published" apart from an empty value.
std::optional<std::string> published(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs the test in another working folder and comes back.
class ScopedWorkingDir {
 public:
  // Remembers the current folder before switching, so the destructor can go back to it. The
  // restore uses the error_code overload so the destructor never throws.
  explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  fs::path previous_;
};

class ConfigHomeChoice : public ::testing::Test {
 protected:
  // Both published variables are cleared so each test sees only what its own call publishes.
  // XDG_CONFIG_HOME points into the temporary folder, so the per-user home becomes
  // dir/xdg/Zoravik.
  void SetUp() override {
    env.unset(kPortableHomeVar);
    env.unset(kAppDataHomeVar);
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    fs::create_directories(exe_dir);
  }

  TempDir dir;
  fs::path exe_dir = dir.path() / "app";
  fs::path per_user_home = dir.path() / "xdg" / "Zoravik";
  ScopedEnv env;
};

// A plain file named portable is ignored, and the per-user home is chosen and created. Once a
// folder of that name exists, the same call switches to it and publishes the portable variable
// instead.
TEST_F(ConfigHomeChoice, OnlyAFolderNamedPortableCounts) {
  testing::write_file(exe_dir / "portable", "");
  EXPECT_EQ(choose_config_home(exe_dir), per_user_home);
  EXPECT_TRUE(fs::is_directory(per_user_home));
  EXPECT_EQ(published(kAppDataHomeVar), per_user_home.string());
  EXPECT_EQ(published(kPortableHomeVar), std::nullopt);

  fs::remove(exe_dir / "portable");
  fs::create_directory(exe_dir / "portable");
  EXPECT_EQ(choose_config_home(exe_dir), exe_dir / "portable");
  EXPECT_EQ(published(kPortableHomeVar), (exe_dir / "portable").string());
  EXPECT_EQ(config_home_dir(), exe_dir / "portable");
}

// With neither XDG_CONFIG_HOME nor HOME set there is no per-user location. The executable's folder
// is then the home, and no Zoravik subfolder is made in it.
TEST_F(ConfigHomeChoice, WithoutAPerUserFolderTheHomeIsTheExecutablesFolder) {
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(choose_config_home(exe_dir), exe_dir);
  EXPECT_EQ(published(kAppDataHomeVar), exe_dir.string());
  EXPECT_EQ(published(kPortableHomeVar), std::nullopt);
  EXPECT_FALSE(fs::exists(exe_dir / "Zoravik"));
  EXPECT_EQ(config_home_dir(), exe_dir);
}

// exe_dir_of gives "." both for an unknown path and for a bare name with no parent part; otherwise
// it gives the parent folder.
TEST_F(ConfigHomeChoice, AnUnknownExecutableFolderIsTheWorkingFolder) {
  EXPECT_EQ(platform::exe_dir_of(std::nullopt), fs::path("."));
  EXPECT_EQ(platform::exe_dir_of(fs::path("zoravik")), fs::path("."));
  EXPECT_EQ(platform::exe_dir_of(fs::path("/opt/zoravik/zoravik")), fs::path("/opt/zoravik"));

  // "portable" is then looked up in the working folder.
  fs::create_directory(dir.path() / "portable");
  ScopedWorkingDir working(dir.path());
  EXPECT_EQ(choose_config_home(platform::exe_dir_of(std::nullopt)), fs::path("./portable"));
  EXPECT_EQ(published(kPortableHomeVar), "./portable");
}

}  // namespace
}  // namespace zoravik::app
