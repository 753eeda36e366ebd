#pragma once
// What rg reads beyond the folder it searches, so that a confined rg answers as an unconfined
// one: the ignore files of the folders above the root, its configuration file named in the
// environment, and git's configuration with the global exclude file it names.
#include <filesystem>
#include <optional>
#include <vector>

namespace zoravik::tools {

// `root` is the canonical root, `config` the configuration file rg is handed. Files that do not
// exist are listed too (the confinement leaves them out).
std::vector<std::filesystem::path> rg_reads_beyond_root(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config);

}  // namespace zoravik::tools
