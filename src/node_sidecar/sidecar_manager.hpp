#pragma once
// The record that owns the two sidecar children, and the commands that start them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.hpp"
#include "support/guarded.hpp"

namespace zoravik::node_sidecar {

enum class SidecarMode { Prod };

// "Prod": how the mode appears in log lines.
std::string_view debug_text(SidecarMode mode);
// "prod": the value of ZORAVIK_ENV for the children.
std::string_view env_text(SidecarMode mode);

// Owns both children: dropping the record, or overwriting a handle, kills that child at once.
// Used only from the event-loop thread, by exclusive reference.
struct SidecarManager {
  std::optional<platform::Child> node_child;
  std::optional<platform::Child> ai_child;
  std::filesystem::path resource_dir;
  std::uint16_t next_port = 0;
  std::uint16_t ai_port = 0;
  SidecarMode mode = SidecarMode::Prod;
};

// Keeps the record from the end of the set-up until the exit handling takes it out.
struct SidecarManagerSlot {
  Guarded<std::optional<SidecarManager>> manager;
};

// The web-interface server: node (node-runtime/node under the resource folder when it exists,
// else the bare name, looked up on PATH at spawn) with web/packages/web/server.js. Logs one line.
platform::Command next_command(const SidecarManager& manager);

// The AI service: node-sidecar/zoravik-ai with the AI port as its one argument, or nullopt (after
// a WARN line) when that file is missing. Logs one line.
std::optional<platform::Command> ai_command(const SidecarManager& manager);

}  // namespace zoravik::node_sidecar
