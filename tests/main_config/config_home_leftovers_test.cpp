// Temporary files of an interrupted save: only the program's own names are removed at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "main/config_home.hpp"
#include "main_config/test_env.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ConfigHomeLeftovers, OnlyThisProgramsTemporaryNamesAreRemoved) {
  testing::TempDir home;
  const std::set<std::string> removed = {
      ".window-state.json.0123456789abcdef.tmp",
      ".close_behavior.txt.fedcba9876543210.tmp",
  };
  const std::set<std::string> kept = {
      "window-state.json",
      "close_behavior.txt",
      ".window-state.json.tmp",                    // no tag
      ".window-state.json.0123456789ABCDEF.tmp",   // not the tag's digits
      ".window-state.json.0123456789abcde.tmp",    // 15 digits
      ".window-state.json.0123456789abcdef0.tmp",  // 17 digits
      ".notes.txt.0123456789abcdef.tmp",           // another program's file
      "window-state.json.0123456789abcdef.tmp",    // no leading dot
  };
  for (const auto& name : removed) write_file(home / name, "{");
  for (const auto& name : kept) write_file(home / name, "x");
  // A folder under such a name is not one of our files.
  fs::create_directory(home / ".window-state.json.00000000000000aa.tmp");
  write_file(home / ".window-state.json.00000000000000aa.tmp" / "inside", "x");

  remove_leftover_temporary_files(home.path());

  std::set<std::string> expected = kept;
  expected.insert(".window-state.json.00000000000000aa.tmp");
  EXPECT_EQ(names_in(home.path()), expected);
}

TEST(ConfigHomeLeftovers, MissingHomeIsFine) {
  testing::TempDir dir;
  remove_leftover_temporary_files(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace zoravik::app
