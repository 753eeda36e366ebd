/*
 * Builds the launch commands for the two sidecars from the resource folder, and turns the mode
 * into its log and environment texts. Every file check goes through metadata_readable, which
 * reports failures instead of throwing.
 */
#include "node_sidecar/sidecar_manager.hpp"

#include <string>
#include <system_error>

#include "logging/log.hpp"
#include "platform/platform.hpp"

namespace zoravik::node_sidecar {
namespace {

namespace fs = std::filesystem;
using log::target::kNodeSidecar;

// Anything whose metadata can be read counts as present, a folder included; any failure to read
// it counts as missing.
bool metadata_readable(const fs::path& path) {
  std::error_code error;
  // The error_code overload turns a missing or unreadable path into false instead of an exception;
  // fs::status follows links, so a dangling link counts as missing.
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

std::string executable_name(std::string_view stem) {
  return std::string(stem) + std::string(platform::kExeSuffix);
}

}  // namespace

std::string_view debug_text(SidecarMode mode) {
  switch (mode) {
    case SidecarMode::Prod:
      return "Prod";
  }
  // Reached only for a value outside the enumerators, which then prints as the one mode.
  return "Prod";
}

std::string_view env_text(SidecarMode mode) {
  switch (mode) {
    case SidecarMode::Prod:
      return "prod";
  }
  return "prod";
}

platform::Command next_command(const SidecarManager& manager) {
  const fs::path script = manager.resource_dir / "web" / "packages" / "web" / "server.js";
  const fs::path bundled = manager.resource_dir / "node-runtime" / executable_name("node");
  // Without a bundled runtime the command falls back to the bare executable name.
  const fs::path program = metadata_readable(bundled) ? bundled : fs::path(executable_name("node"));
  log::info(kNodeSidecar, "Prod next_command: node={} server_js={}", platform::path_text(program),
            platform::path_text(script));
  platform::Command command;
  command.program = program;
  command.args = {script.string()};
  return command;
}

std::optional<platform::Command> ai_command(const SidecarManager& manager) {
  const fs::path exe = manager.resource_dir / "node-sidecar" / executable_name("zoravik-ai");
  if (!metadata_readable(exe)) {
    log::warn(kNodeSidecar, "AI sidecar exe not found: {}", platform::path_text(exe));
    return std::nullopt;
  }
  log::info(kNodeSidecar, "Prod ai_command: exe={} port={}", platform::path_text(exe),
            manager.ai_port);
  platform::Command command;
  command.program = exe;
  // start_ai_sidecar also passes this port in ZORAVIK_AI_PORT.
  command.args = {std::to_string(manager.ai_port)};
  return command;
}

}  // namespace zoravik::node_sidecar
