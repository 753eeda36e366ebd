/*
 * Tests unpack_web_zip, which runs the unzip command to extract an archive into a target folder.
 * On success the archive is deleted; on failure it is kept and an error text is returned. A real
 * archive built with zip covers the success cases. A shell script named unzip, placed first on
 * PATH, fakes particular exit codes. Failure texts report the exit code in the form Some(n).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "main/setup.hpp"
#include "test_support.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class WebZipTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir, so the runtime is destroyed before the folder is removed.
  rt::Runtime runtime{2, 2};

  // A real archive of packages/web/server.js, made with zip in a plain folder.
  fs::path make_archive() {
    const fs::path source = dir.path() / "source";
    testing::write_file(source / "packages" / "web" / "server.js", "// served\n");
    const fs::path archive = dir.path() / "built.zip";
    // The paths are single-quoted, so they are built under dir, not under the folder with a quote
    // in its name.
    const std::string command =
        "cd '" + source.string() + "' && zip -qr '" + archive.string() + "' .";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("zip failed");
    return archive;
  }
  // A stand-in "unzip" on PATH that only exits with the given code.
  fs::path fake_unzip_dir(int exit_code) {
    const fs::path bin = dir.path() / "bin";
    testing::write_file(bin / "unzip", "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
    // owner_all includes execute permission, so the script can run as unzip.
    fs::permissions(bin / "unzip", fs::perms::owner_all);
    return bin;
  }
};

TEST_F(WebZipTest, UnpacksIntoWebAndDeletesTheArchiveEvenWithAQuoteInThePath) {
  const fs::path resources = dir.path() / "it's resources";
  fs::create_directories(resources);
  // The archive is built elsewhere and copied in, so a quote in the destination path only reaches
  // unpack_web_zip.
  fs::copy_file(make_archive(), resources / "web.zip");
  log::Capture capture;
  auto result = unpack_web_zip(runtime, resources / "web.zip", resources / "web");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(testing::read_file(resources / "web" / "packages" / "web" / "server.js"),
            std::optional<std::string>("// served\n"));
  EXPECT_FALSE(fs::exists(resources / "web.zip"));
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp,
                               "resources/web 不存在，解压 web.zip 到 resources/web/ ..."));
  EXPECT_TRUE(capture.contains(log::Level::Info, log::target::kApp, "web.zip 解压完成"));
}

TEST_F(WebZipTest, ArchiveThatIsNoZipReportsTheExitCode) {
  testing::write_file(dir.path() / "web.zip", "not a zip archive");
  auto result = unpack_web_zip(runtime, dir.path() / "web.zip", dir.path() / "web");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "web.zip 解压失败，退出码: Some(9)");
  // The archive stays in place when extraction fails.
  EXPECT_TRUE(fs::exists(dir.path() / "web.zip"));
}

TEST_F(WebZipTest, FolderNamedWebZipFailsWithTheExitCodeError) {
  fs::create_directories(dir.path() / "web.zip");
  auto result = unpack_web_zip(runtime, dir.path() / "web.zip", dir.path() / "web");
  ASSERT_FALSE(result);
  // Only the prefix is checked, because the exit code for a folder is not fixed here.
  EXPECT_TRUE(result.error().starts_with("web.zip 解压失败，退出码: Some(")) << result.error();
}

TEST_F(WebZipTest, UnzipMissingFromPathCannotStart) {
  testing::write_file(dir.path() / "web.zip", "x");
  ScopedEnv env;
  // PATH points at a folder that does not exist, so unzip cannot be found.
  env.set("PATH", (dir.path() / "empty").string());
  auto result = unpack_web_zip(runtime, dir.path() / "web.zip", dir.path() / "web");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("启动 unzip 失败: ")) << result.error();
  // The error must include a reason after the prefix, not just the prefix.
  EXPECT_GT(result.error().size(), std::string("启动 unzip 失败: ").size());
}

TEST_F(WebZipTest, SuccessWithoutAWebFolderIsAnError) {
  testing::write_file(dir.path() / "web.zip", "x");
  ScopedEnv env;
  // The fake exits 0 but extracts nothing, so the missing target folder is what makes this fail.
  env.set("PATH", fake_unzip_dir(0).string());
  auto result = unpack_web_zip(runtime, dir.path() / "web.zip", dir.path() / "web");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "web.zip 解压后仍无 resources/web 目录");
  EXPECT_TRUE(fs::exists(dir.path() / "web.zip"));
}

TEST_F(WebZipTest, OtherExitCodesAreReported) {
  testing::write_file(dir.path() / "web.zip", "x");
  ScopedEnv env;
  env.set("PATH", fake_unzip_dir(3).string());
  auto result = unpack_web_zip(runtime, dir.path() / "web.zip", dir.path() / "web");
  ASSERT_FALSE(result);
  // An exit code other than the ones seen above is still reported as is.
  EXPECT_EQ(result.error(), "web.zip 解压失败，退出码: Some(3)");
}

TEST_F(WebZipTest, ArchiveNamedLikeAnOptionIsStillAPath) {
  // A relative archive path that begins with "-" must reach unzip as a file name.
  const fs::path cwd = fs::current_path();
  fs::copy_file(make_archive(), dir.path() / "-web.zip");
  fs::current_path(dir.path());
  auto result = unpack_web_zip(runtime, "-web.zip", "-web");
  // The working directory is restored before the ASSERT, since a failing ASSERT returns early and
  // would leave it changed for later tests.
  fs::current_path(cwd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::exists(dir.path() / "-web" / "packages" / "web" / "server.js"));
}

}  // namespace
}  // namespace zoravik::app
