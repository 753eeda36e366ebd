// Fuzz target: the path guard and the file tools over arbitrary request texts (NUL bytes
// included) in a fixture tree full of links, among them a chain longer than any path.
// Whatever they return must lie inside the root: a path that exists canonicalizes under the
// root, one that does not is the root joined with plain names, read_file never returns the
// bytes of a file outside and glob_scan lists only files under the root.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "support/utf8.hpp"
#include "tests/tools_fs/deep_chain.hpp"
#include "tools/glob_scan.hpp"
#include "tools/path_guard.hpp"
#include "tools/read_file.hpp"

namespace fs = std::filesystem;

namespace {

// Every file outside the root holds this, and no file inside does.
constexpr std::string_view kOutsideMark = "OUTSIDE";

struct Fixture {
  fs::path base;
  fs::path root;       // canonical
  fs::path root_link;  // a link to the root
  std::unique_ptr<zoravik::testing::DeepChain> chain;
};

void touch(const fs::path& path, std::string_view content = "x") {
  std::ofstream(path) << content;
}

Fixture make_fixture() {
  std::string pattern = (fs::temp_directory_path() / "zoravik-guard-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  Fixture fixture;
  fixture.base = fs::canonical(pattern);
  fixture.root = fixture.base / "root";
  const fs::path outside = fixture.base / "outside";
  fs::create_directories(fixture.root / "a/b");
  fs::create_directories(fixture.root / ".data/d");
  fs::create_directories(outside / "deep");
  touch(fixture.root / "f.txt");
  touch(fixture.root / "a/b/g.txt");
  touch(outside / "secret.txt", kOutsideMark);
  fs::create_symlink(outside, fixture.root / "out");
  fs::create_symlink(outside / "secret.txt", fixture.root / "out_file");
  fs::create_symlink("..", fixture.root / "up");
  fs::create_symlink("../..", fixture.root / "a/upup");
  fs::create_symlink("b", fixture.root / "a/in");
  fs::create_symlink(".", fixture.root / "a/b/self");
  fs::create_symlink("loop2", fixture.root / "loop1");
  fs::create_symlink("loop1", fixture.root / "loop2");
  fs::create_symlink(outside / "missing", fixture.root / "dangling_out");
  fs::create_symlink("/", fixture.root / "slash");
  fs::create_symlink(fixture.root, fixture.root / ".data/back");
  fixture.root_link = fixture.base / "root_link";
  fs::create_symlink(fixture.root, fixture.root_link);
  // A long chain of links inside (each leads to the next) ending outside.
  fs::create_symlink(outside / "secret.txt", fixture.root / "chain40");
  for (int i = 39; i >= 0; --i) {
    fs::create_symlink("chain" + std::to_string(i + 1),
                       fixture.root / ("chain" + std::to_string(i)));
  }
  // Links through folders deeper than any path: nothing can canonicalize them, the system
  // follows them link by link out of the root.
  using zoravik::testing::DeepChain;
  fixture.chain = std::make_unique<DeepChain>(fixture.root, 2100);
  const std::string down = DeepChain::repeated("d/", 1050);
  const std::string up = DeepChain::repeated("../", 1200);
  const bool made =
      fixture.chain->link(0, "deep", down + "m") && fixture.chain->link(1050, "m", down + "x") &&
      fixture.chain->link(2100, "x", up + "y") &&
      fixture.chain->link(900, "y",
                          up + "../../../../" + (outside / "secret.txt").relative_path().string());
  if (!made) std::abort();
  return fixture;
}

Fixture& fixture() {
  static Fixture instance = make_fixture();
  return instance;
}

// The fixture leaves nothing behind in the temporary folder when the run ends normally (an
// interrupted run ends without this: run.sh gives it a temporary folder of its own to remove).
void remove_fixture() {
  Fixture& fx = fixture();
  fx.chain.reset();
  std::error_code ignored;
  fs::remove_all(fx.base, ignored);
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void check(bool condition, const char* what, std::string_view input, const fs::path& result) {
  if (condition) return;
  std::fprintf(stderr, "violated: %s\ninput: [%.*s]\nresult: %s\n", what,
               static_cast<int>(input.size()), input.data(), result.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  std::atexit(remove_fixture);
  return 0;
}

namespace {

// read_file and glob_scan with the input as path and as pattern.
void check_tools(const std::string& root, const std::string& text,
                 const std::string& canonical_root) {
  // Every file of the fixture is text, so the answer as the service writes it shows whatever
  // was read.
  const std::string answer = zoravik::tools::write_read_file_response(
      zoravik::tools::handle_read_file({root, text, false}));
  check(answer.find(kOutsideMark) == std::string::npos, "read_file returns no outside bytes", text,
        {});
  const auto listed = zoravik::tools::handle_glob_scan({root, text, 50});
  if (!listed.ok) return;
  for (const std::string& relative : *listed.data) {
    const fs::path found = fs::path(canonical_root) / relative;
    char* real = ::realpath(found.c_str(), nullptr);
    check(real != nullptr && under(real, canonical_root), "glob_scan lists files under the root",
          text, found);
    ::free(real);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fx = fixture();
  if (size == 0) return 0;
  // The first byte picks the root as sent: canonical, through a link, or with a trailing slash.
  std::string root;
  switch (data[0] % 3) {
    case 0:
      root = fx.root.string();
      break;
    case 1:
      root = fx.root_link.string();
      break;
    default:
      root = fx.root.string() + "/";
  }
  // Request texts are always UTF-8 (the request reader sees to that).
  const std::string text =
      zoravik::utf8::to_lossy(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string_view path(text);
  const std::string canonical_root = fx.root.string();

  check_tools(root, text, canonical_root);
  const auto resolved = zoravik::tools::resolve_in_workspace(root, path);
  if (!resolved) {
    const std::string text = zoravik::tools::format_path_guard_error(resolved.error());
    check(!text.empty() && zoravik::utf8::is_valid(text), "error text is valid UTF-8", path, {});
    return 0;
  }
  const fs::path& result = *resolved;
  check(result.is_absolute(), "absolute result", path, result);
  // A path holding a NUL byte names nothing (the tools refuse to hand it to the system); cut
  // short at the NUL here it would name something else.
  const bool names_nothing = result.native().find('\0') != std::string::npos;
  char* real = names_nothing ? nullptr : ::realpath(result.c_str(), nullptr);
  if (real != nullptr) {
    const std::string target(real);
    ::free(real);
    check(under(target, canonical_root), "existing target canonicalizes under the root", path,
          result);
  } else {
    check(under(result.string(), canonical_root), "missing target lies under the root", path,
          result);
    for (const auto& part : result) {
      check(part != "..", "missing target has no '..'", path, result);
    }
  }
  check(zoravik::tools::is_inside_root(fx.root, result), "is_inside_root agrees", path, result);
  // A resolved target is a location: its text below the root is made of names, none of them ".."
  // (a name such as "*.." is a name).
  const auto relative = zoravik::tools::relative_slash_path(fx.root, result);
  check(relative.has_value(), "relative_slash_path agrees", path, result);
  check(!relative->starts_with('/') && ("/" + *relative + "/").find("/../") == std::string::npos,
        "relative path stays relative", path, result);
  return 0;
}
