// The rg engine under the kernel's confinement: nothing from outside the root reaches an answer,
// however the tree changes while rg runs, and where nothing changes a confined rg answers as rg
// run directly does.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/confine.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_fs/fixture.hpp"
#include "tools_search/hits.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::TempTree;

RipgrepResponse search(rt::Runtime& runtime, const std::filesystem::path& root,
                       const std::string& query,
                       const RgSettings& settings = rg_settings_of_this_program()) {
  return runtime.run_to_completion_here(
      run_ripgrep_search(RipgrepRequest{root.string(), query, std::nullopt, 1000}, 1000,
                         runtime.blocking_pool(), settings));
}

// This program's settings with rg's configuration file `config`.
RgSettings with_config(const std::filesystem::path& config) {
  RgSettings settings = rg_settings_of_this_program();
  settings.config_path = config;
  return settings;
}

// rg itself, unconfined, with the engine's command line and configuration, read the same way.
Hits rg_directly(const std::filesystem::path& root, const std::string& query,
                 const std::filesystem::path& config) {
  platform::Command command;
  command.program = *platform::find_on_path("rg");
  command.args = {"--line-number", "--no-heading", "--json", "--color", "never",
                  "--max-count",   "1000",         "-e",     query};
  command.env = {{"RIPGREP_CONFIG_PATH", config.string()}};
  command.working_dir = root;
  command.stdin_mode = platform::Stdio::Null;
  auto run = platform::run_captured(command);
  EXPECT_TRUE(run.has_value());
  return sorted_hits(parse_rg_output(run->stdout_bytes, 1000));
}

class ConfinedRg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("rg")) GTEST_SKIP() << "ripgrep is not installed";
    if (!platform::can_confine_children()) GTEST_SKIP() << "the kernel offers no Landlock";
  }
};

TEST_F(ConfinedRg, SearchesTheWholeRootAndHonoursWhatItReadsBeyondIt) {
  TempTree tree;
  const auto root = tree.dir("parent/root");
  tree.file("parent/root/a.txt", "needle top\n");
  tree.file("parent/root/one/two/three/b.txt", "x\nneedle deep\n");
  tree.file("parent/root/one/c.md", "needle in markdown\n");
  tree.file("parent/root/ignored.txt", "needle ignored by the parent's .ignore\n");
  tree.file("parent/root/skipped.skip", "needle skipped by the configuration\n");
  tree.file("parent/root/.ignore", "local-ignored.txt\n");
  tree.file("parent/root/local-ignored.txt", "needle ignored by the root's own .ignore\n");
  tree.file("parent/.ignore", "ignored.txt\n");
  const auto config = tree.file("config/rgrc", "--glob=!*.skip\n");

  rt::Runtime runtime(2, 2);
  const auto response = search(runtime, root, "needle", with_config(config));
  EXPECT_EQ(response.engine, "rg_exe") << response.error.value_or("");
  const Hits expected = {"a.txt:1:needle top", "one/c.md:1:needle in markdown",
                         "one/two/three/b.txt:2:needle deep"};
  EXPECT_EQ(sorted_hits(response), expected);
  EXPECT_EQ(rg_directly(root, "needle", config), expected);
}

// A link planted where rg reads beyond the root is granted nothing, so it cannot open the way
// to the file it points to: not for the link itself, nor for a link inside the root that rg is
// told to follow.
TEST_F(ConfinedRg, ALinkAmongTheFilesBeyondTheRootOpensNothingOutside) {
  TempTree tree;
  const auto root = tree.dir("parent/root");
  tree.file("parent/root/a.txt", "needle inside\n");
  const auto secret = tree.file("outside/secret.txt", "needle OUTSIDE secret\n");
  tree.link("parent/.ignore", secret);
  tree.link("parent/root/leak.txt", secret);
  // A folder on the way to a granted file that is a link leads nowhere either.
  tree.dir("elsewhere/git/info");
  tree.file("elsewhere/git/info/exclude", "needle OUTSIDE exclude\n");
  tree.link("parent/.git", tree.base() / "elsewhere/git");
  tree.link("parent/root/leak2.txt", tree.base() / "elsewhere/git/info/exclude");
  const auto config_target = tree.file("outside/rgrc", "--follow\n");
  const auto config = tree.file("config/rgrc", "--follow\n");

  rt::Runtime runtime(2, 2);
  for (const auto& settings :
       {with_config(config), with_config(tree.link("config/link", config_target))}) {
    const auto response = search(runtime, root, "needle", settings);
    EXPECT_TRUE(response.ok) << response.error.value_or("");
    for (const auto& hit : response.data.value_or(std::vector<RipgrepHit>{})) {
      EXPECT_EQ(hit.line.find("OUTSIDE"), std::string::npos) << hit.path << ": " << hit.line;
    }
  }
}

// A path in rg's configuration may name a file rg is granted beyond the root; its lines are no
// hits.
TEST_F(ConfinedRg, EveryHitIsAFileUnderTheRoot) {
  TempTree tree;
  const auto root = tree.dir("parent/root");
  tree.file("parent/root/a.txt", "needle inside\n");
  tree.file("parent/.ignore", "needle OUTSIDE\n");
  const auto config = tree.file(
      "config/rgrc", "../.ignore\n.\n" + (tree.base() / "parent/.ignore").string() + "\n");

  rt::Runtime runtime(2, 2);
  const auto response = search(runtime, root, "needle", with_config(config));
  EXPECT_EQ(response.engine, "rg_exe") << response.error.value_or("");
  EXPECT_EQ(sorted_hits(response), (Hits{"./a.txt:1:needle inside"}));
}

// Where the kernel refuses to confine rg, rg is not started and the built-in search answers.
TEST(RgWithoutConfinement, RgIsNotStartedAndTheBuiltinSearchAnswers) {
  TempTree tree;
  const auto root = tree.dir("root");
  tree.file("root/a.txt", "needle\n");
  TempTree bin;
  const auto started = bin.base() / "started";
  bin.file("rg", "#!/bin/sh\ntouch '" + started.string() + "'\n");
  std::filesystem::permissions(bin.base() / "rg", std::filesystem::perms::owner_all);
  RgSettings settings = rg_settings_of_this_program();
  settings.exe_dir = std::nullopt;
  settings.search_path = bin.base().string();
  settings.landlock_abi = 0;

  rt::Runtime runtime(2, 2);
  log::Capture capture;
  const auto response = search(runtime, root, "needle", settings);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_EQ(sorted_hits(response), (Hits{"a.txt:1:needle"}));
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_TRUE(capture.contains(
      log::Level::Debug, "zoravik_desktop::tools::ripgrep_search",
      "rg.exe 不可用，回退纯 Drav：rg 无法限制在根目录内: the kernel offers no Landlock"));
}

// Swaps two entries of a folder back and forth until stopped.
class Swapper {
 public:
  Swapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  long swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  }
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

TEST_F(ConfinedRg, AFolderSwappedForALinkToTheOutsideNeverLeadsRgThere) {
  TempTree tree;
  const auto root = tree.dir("root");
  for (int i = 0; i < 40; ++i) {
    tree.file("root/sub/inside" + std::to_string(i) + ".txt", "needle inside\n");
    tree.file("outside/inside" + std::to_string(i) + ".txt", "needle OUTSIDE\n");
  }
  tree.link("root/swap", tree.base() / "outside");

  rt::Runtime runtime(2, 2);
  log::Capture capture;
  int rg_answers = 0;
  int outside_lines = 0;
  {
    Swapper swapper(root / "sub", root / "swap");
    for (int request = 0; request < 30; ++request) {
      const auto response = search(runtime, root, "needle");
      if (response.engine == "rg_exe") ++rg_answers;
      for (const auto& hit : response.data.value_or(std::vector<RipgrepHit>{})) {
        if (hit.line.find("OUTSIDE") != std::string::npos) ++outside_lines;
      }
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  EXPECT_EQ(outside_lines, 0);
  // rg ran every time: it answered, or met a folder the kernel refused and ended with its error
  // code, and the built-in search answered instead.
  int rg_refused = 0;
  for (const auto& record : capture.records()) {
    if (record.level != log::Level::Debug) continue;
    EXPECT_EQ(record.message.rfind("rg.exe 不可用，回退纯 Drav：rg 退出码 Some(2): ", 0), 0u)
        << record.message;
    ++rg_refused;
  }
  EXPECT_EQ(rg_answers + rg_refused, 30);
}

}  // namespace
}  // namespace zoravik::tools
