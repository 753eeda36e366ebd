// What the update check takes from a server that sends more than it asked for: a transfer coding
// it never requested, a compressed stream that unpacks to a gigabyte, a body far larger than any
// manifest. A real HTTP server on loopback (manifest_server.js) sends each of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "fakes/fake_shell.hpp"
#include "logging/log.hpp"
#include "test_support.hpp"
#include "updater/updater.hpp"

namespace zoravik::updater {
namespace {

constexpr std::string_view kNewer = R"({"version":"0.0.4"})";
constexpr std::string_view kDecodeError = "error decoding response body";

class TransferBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test_support::NodeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string url(const std::string& path) { return server_->url(path); }

  UpdateStatus check(const std::string& address) {
    test_support::ScopedEnv env("ZORAVIK_UPDATE_URL", address);
    return app_->runtime().run_to_completion_here(check_for_update(app_));
  }

  static inline test_support::NodeServer* server_ = nullptr;
  test_support::NoProxyEnv no_proxy_;
  std::shared_ptr<fakes::FakeAppHandle> app_ = std::make_shared<fakes::FakeAppHandle>();
};

// The peak memory of this process so far, in bytes.
std::size_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST_F(TransferBounds, OnlyChunkedTransferIsTaken) {
  const auto coded = [](std::string_view coding) {
    return url("/coded?coding=" + std::string(coding) +
               "&body=" + test_support::query_escape(kNewer));
  };
  EXPECT_TRUE(check(coded("chunked")).available);
  // The request asks for no transfer coding, so a body in one is refused, not unpacked.
  for (const std::string_view coding : {"gzip", "deflate", "br", "identity"}) {
    log::Capture capture;
    const auto status = check(coded(coding));
    EXPECT_EQ(status.error, kDecodeError) << coding;
    EXPECT_FALSE(status.available) << coding;
    // The fixed text says little; the log says why.
    EXPECT_TRUE(capture.contains(log::Level::Debug, log::target::kUpdater,
                                 "manifest request failed: a transfer coding that was not asked "
                                 "for (" +
                                     std::string(coding) + ", chunked)"))
        << coding;
  }
  EXPECT_EQ(app_->notifications().size(), 1u);
}

TEST_F(TransferBounds, ACompressedGigabyteIsNeitherUnpackedNorKept) {
  const std::size_t before = peak_resident_bytes();
  // About a megabyte on the wire, a gibibyte of zeros unpacked.
  const auto status = check(url("/coded?coding=gzip&zeros_mib=1024"));
  EXPECT_EQ(status.error, kDecodeError);
  EXPECT_LT(peak_resident_bytes() - before, std::size_t{64} << 20);
}

TEST_F(TransferBounds, ABodyPastTheManifestBoundIsRefused) {
  const auto of_size = [](std::size_t bytes) {
    return url("/large?bytes=" + std::to_string(bytes));
  };
  const auto largest = check(of_size(kMaxManifestBytes));
  EXPECT_TRUE(largest.available) << largest.error.value_or("");
  EXPECT_EQ(check(of_size(kMaxManifestBytes + 1)).error, kDecodeError);
  EXPECT_EQ(check(of_size(8 * kMaxManifestBytes)).error, kDecodeError);
}

}  // namespace
}  // namespace zoravik::updater
