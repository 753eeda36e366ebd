#include "tools/glob_scan.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"
#include "tools/glob_walk.hpp"
#include "tools/path_guard.hpp"
#include "tools/path_syntax.hpp"

namespace zoravik::tools {
namespace {

namespace syntax = path_syntax;
constexpr syntax::Style kStyle = syntax::kHostStyle;

constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;

constexpr char kAbsolutePatternText[] = "pattern 不允许为绝对路径: {}";
constexpr char kTraversalPatternText[] = "pattern 包含穿越段: {}";
constexpr char kInvalidUtf8Text[] = "pattern 含非法 UTF-8";
constexpr char kGlobErrorText[] = "glob pattern 错误: {}";
constexpr char kGlobErrorLog[] = "glob pattern error: {} -> {}";

GlobScanResponse failure(std::string error) {
  GlobScanResponse response;
  response.error = std::move(error);
  return response;
}

std::uint64_t effective_limit(std::uint64_t requested) {
  return requested >= 1 && requested <= kMaxLimit ? requested : kDefaultLimit;
}

// Names (hidden ones included) and "." pass; a prefix, a root or ".." do not.
std::optional<std::string> check_pattern_components(const std::string& pattern) {
  for (const syntax::Component& part : syntax::components(pattern, kStyle)) {
    if (part.kind == syntax::ComponentKind::Prefix || part.kind == syntax::ComponentKind::RootDir) {
      return fmt::format(kAbsolutePatternText, pattern);
    }
    if (part.kind == syntax::ComponentKind::ParentDir) {
      return fmt::format(kTraversalPatternText, pattern);
    }
  }
  return std::nullopt;
}

}  // namespace

GlobScanResponse handle_glob_scan(const GlobScanRequest& request) {
  const std::uint64_t limit = effective_limit(request.limit);

  const auto root = resolve_in_workspace(request.root, ".");
  if (!root) return failure(format_path_guard_error(root.error()));

  if (auto refused = check_pattern_components(request.pattern)) return failure(*refused);

  const std::string root_text = syntax::path_bytes(*root);
  const std::string pattern_text = syntax::join(root_text, request.pattern, kStyle);
  if (!utf8::is_valid(pattern_text)) return failure(kInvalidUtf8Text);

  // The walk never enters a folder that really lies outside the root: nothing there could be
  // listed, and a pattern such as ".*" would otherwise climb to "/" and walk the whole system.
  auto walk = GlobWalk::create(pattern_text, root_text.size(), kStyle, &*root);
  if (!walk) {
    const std::string reason = walk.error().text();
    log::warn(log::target::kGlobScan, kGlobErrorLog, pattern_text, reason);
    return failure(fmt::format(kGlobErrorText, reason));
  }

  GlobScanResponse response;
  response.ok = true;
  response.data.emplace();
  std::vector<std::string>& found = *response.data;
  while (auto item = walk->next()) {
    if (found.size() >= limit) {
      response.truncated = true;
      break;
    }
    if (item->error || !item->object || !item->object->valid()) continue;
    // Judged on the object the walk found, not on its name: the name may lead elsewhere by now.
    const auto judged = platform::describe(*item->object);
    if (!judged || judged->kind != platform::ObjectKind::RegularFile) continue;
    // Named as the walk met it in its folder.
    if (item->location.empty()) continue;
    const std::filesystem::path location(std::move(item->location));
    if (!is_inside_root(*root, location)) continue;
    auto relative = relative_slash_path(*root, location);
    if (!relative) continue;
    found.push_back(std::move(*relative));
  }
  // A walk that could not go on has no list to give: whatever it did not reach would be missing.
  if (const auto& failed = walk->failure()) return failure(platform::os_error_text(*failed));
  return response;
}

nlohmann::json to_json(const GlobScanResponse& response) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = response.ok;
  if (response.data) out["data"] = *response.data;
  if (response.error) out["error"] = *response.error;
  out["truncated"] = response.truncated;
  return out;
}

}  // namespace zoravik::tools
