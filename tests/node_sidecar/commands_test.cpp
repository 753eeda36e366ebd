/*
 * Tests how SidecarManager builds the launch commands for the Node web server and for the AI
 * sidecar from a resource folder, and the log line written for each build. manager_for fills a
 * manager with a scratch resource folder and fixed ports. The tests check the program chosen, its
 * arguments, the settings left empty, and the exact log records.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "logging/log.hpp"
#include "node_sidecar/sidecar_manager.hpp"
#include "platform_process/child_test_support.hpp"

namespace zoravik::node_sidecar {
namespace {

namespace fs = std::filesystem;
using child_testing::ScratchDir;
using child_testing::write_text;
using log::Level;
using log::target::kNodeSidecar;

// next_port is fixed at 3100, and only ai_port varies between tests.
SidecarManager manager_for(const fs::path& resources, std::uint16_t ai_port = 4555) {
  SidecarManager manager;
  manager.resource_dir = resources;
  manager.next_port = 3100;
  manager.ai_port = ai_port;
  return manager;
}

TEST(NextCommand, UsesTheBareNodeWhenTheResourceFolderHasNoRuntime) {
  ScratchDir resources;
  const auto manager = manager_for(resources.path());
  log::Capture capture;
  // With no resources/node-runtime/node, the program is the bare name "node" and the only argument
  // is the server script path. No env, working folder or kill_on_drop is set.
  const auto command = next_command(manager);
  const auto script = resources.path() / "web" / "packages" / "web" / "server.js";
  EXPECT_EQ(command.program, fs::path("node"));
  EXPECT_EQ(command.args, std::vector<std::string>{script.string()});
  EXPECT_TRUE(command.env.empty());
  EXPECT_FALSE(command.working_dir.has_value());
  EXPECT_FALSE(command.kill_on_drop);
  EXPECT_TRUE(capture.contains(Level::Info, kNodeSidecar,
                               "Prod next_command: node=node server_js=" + script.string()));
}

TEST(NextCommand, TakesTheBundledRuntimeEvenWhenItIsAFolder) {
  // The bundled path is chosen whether a file or a folder sits there, so only its existence
  // decides.
  for (const bool as_folder : {false, true}) {
    ScratchDir resources;
    const auto bundled = resources.path() / "node-runtime" / "node";
    if (as_folder) {
      fs::create_directories(bundled);
    } else {
      write_text(bundled, "", true);
    }
    log::Capture capture;
    const auto command = next_command(manager_for(resources.path()));
    EXPECT_EQ(command.program, bundled);
    // Each next_command call writes exactly one record, holding the program and the script path.
    EXPECT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records().at(0).message,
              "Prod next_command: node=" + bundled.string() +
                  " server_js=" + (resources.path() / "web/packages/web/server.js").string());
  }
}

TEST(AiCommand, MissingExecutableGivesOneWarningAndNoCommand) {
  ScratchDir resources;
  log::Capture capture;
  // A missing node-sidecar/zoravik-ai gives nullopt and a single warning that names the full path.
  EXPECT_FALSE(ai_command(manager_for(resources.path())).has_value());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records.at(0);
  EXPECT_EQ(record.level, Level::Warn);
  EXPECT_EQ(record.target, kNodeSidecar);
  EXPECT_EQ(record.message, "AI sidecar exe not found: " +
                                (resources.path() / "node-sidecar" / "zoravik-ai").string());
}

TEST(AiCommand, PassesThePortAsItsOnlyArgumentAndLogsEachCall) {
  ScratchDir resources;
  const auto exe = resources.path() / "node-sidecar" / "zoravik-ai";
  write_text(exe, "", true);
  // Port 0 is passed as the text "0", like any other port. Two calls on one manager give equal
  // arguments, and each call logs its own line, which is why there are two records.
  for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{4555}}) {
    log::Capture capture;
    const auto manager = manager_for(resources.path(), port);
    const auto first = ai_command(manager);
    const auto second = ai_command(manager);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->program, exe);
    EXPECT_EQ(first->args, std::vector<std::string>{std::to_string(port)});
    EXPECT_EQ(second->args, first->args);
    const std::string line =
        "Prod ai_command: exe=" + exe.string() + " port=" + std::to_string(port);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records().at(1).message, line);
    EXPECT_TRUE(capture.contains(Level::Info, kNodeSidecar, line));
  }
}

}  // namespace
}  // namespace zoravik::node_sidecar
