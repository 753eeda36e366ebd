// window-state.json and close_behavior.txt when something other than a small regular file sits
// under their names: a FIFO, a device, a folder, a huge file. Reading falls back to the defaults
// without waiting; writing replaces the name and never writes through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "main/config_home.hpp"
#include "main_config/test_env.hpp"

namespace zoravik::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeWindow;
using testing::read_file;
using testing::write_file;

const std::string kStoredState = "{\n  \"height\": 700,\n  \"width\": 1100\n}";

// Watches a FIFO for a reader: once something opens it for reading, the watch writes `answer`
// into it and closes, so a reader that waits on the FIFO is released and reads a value instead of
// hanging the test. `opened()` tells whether anything opened it. The FIFO is held from the start,
// so whatever later takes its name is not watched.
class FifoWatch {
 public:
  FifoWatch(const fs::path& fifo, std::string answer)
      : held_(::open(fifo.c_str(), O_PATH | O_CLOEXEC)),
        answer_(std::move(answer)),
        thread_([this] { run(); }) {}
  ~FifoWatch() {
    stop_ = true;
    thread_.join();
    if (held_ >= 0) ::close(held_);
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  bool opened() const { return opened_; }

 private:
  void run() {
    while (!stop_) {
      // Without a reader this open fails at once (ENXIO); it succeeds only while one is there.
      const std::string fifo = "/proc/self/fd/" + std::to_string(held_);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened_ = true;
        (void)!::write(fd, answer_.data(), answer_.size());
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int held_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

class PersistedFiles : public ::testing::Test {
 protected:
  PersistedFiles() {
    env.unset(kAppDataHomeVar);
    env.set(kPortableHomeVar, home().string());
    fs::create_directories(home());
  }
  fs::path home() const { return dir / "home"; }

  // The restored size, or nullopt when nothing was set.
  static std::optional<shell::PhysicalSize> restored() {
    FakeWindow window("main", {960, 600});
    restore_window_size(window);
    if (window.calls().all().empty()) return std::nullopt;
    return window.size();
  }

  testing::ScopedEnv env;
  testing::TempDir dir;
};

// What a valid content reads as, and the default the file falls back to.
struct PersistedFile {
  std::string_view name;
  std::string valid_content;
  std::function<bool()> reads_default;
};

std::vector<PersistedFile> persisted_files() {
  return {
      {kWindowStateFile, kStoredState,
       [] {
         FakeWindow window("main", {960, 600});
         restore_window_size(window);
         return window.calls().all().empty();
       }},
      {kCloseBehaviorFile, "close\n", [] { return load_close_behavior() == "tray"; }},
  };
}

TEST_F(PersistedFiles, AFifoIsNeverOpenedAndReadsAsMissing) {
  for (const auto& file : persisted_files()) {
    const fs::path path = home() / file.name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
      FifoWatch watch(path, file.valid_content);
      EXPECT_TRUE(file.reads_default()) << file.name;
      EXPECT_FALSE(watch.opened()) << file.name << " was opened for reading";
    }
    // Through a link as well.
    fs::remove(path);
    fs::create_symlink(dir / "fifo", path);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
      FifoWatch watch(dir / "fifo", file.valid_content);
      EXPECT_TRUE(file.reads_default()) << file.name << " as a link to a FIFO";
      EXPECT_FALSE(watch.opened()) << file.name << " was opened for reading through a link";
    }
    fs::remove(path);
    fs::remove(dir / "fifo");
  }
}

TEST_F(PersistedFiles, DevicesFoldersAndOversizedFilesReadAsMissing) {
  const std::size_t bound = kMaxPersistedFileBytes;
  for (const auto& file : persisted_files()) {
    const fs::path path = home() / file.name;
    const std::vector<std::pair<std::string, std::function<void()>>> objects = {
        // Endless: a read to the end would never end and grow without bound.
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }},
        {"a link to /dev/urandom", [&] { fs::create_symlink("/dev/urandom", path); }},
        {"a folder", [&] { fs::create_directory(path); }},
        {"a valid content padded past the bound",
         [&] { write_file(path, file.valid_content + std::string(bound, ' ')); }},
    };
    for (const auto& [what, make] : objects) {
      make();
      EXPECT_TRUE(file.reads_default()) << file.name << " as " << what;
      fs::remove_all(path);
    }
  }
}

TEST_F(PersistedFiles, AFileOfExactlyTheBoundIsRead) {
  const std::size_t bound = kMaxPersistedFileBytes;
  write_file(home() / kWindowStateFile,
             kStoredState + std::string(bound - kStoredState.size(), ' '));
  EXPECT_EQ(restored(), (shell::PhysicalSize{1100, 700}));
  write_file(home() / kCloseBehaviorFile, "close" + std::string(bound - 5, '\n'));
  EXPECT_EQ(load_close_behavior(), "close");
  // A link to a regular file is followed, as before.
  write_file(dir / "elsewhere.txt", "close\n");
  fs::remove(home() / kCloseBehaviorFile);
  fs::create_symlink(dir / "elsewhere.txt", home() / kCloseBehaviorFile);
  EXPECT_EQ(load_close_behavior(), "close");
}

// A write replaces the name whole: it never waits on a FIFO there and never writes into what a
// link there points at.
TEST_F(PersistedFiles, WritesReplaceAFifoOrALinkUnderTheName) {
  const fs::path window_state = home() / kWindowStateFile;
  const fs::path close_behavior = home() / kCloseBehaviorFile;
  FakeWindow window("main", {1100, 700});
  const auto save = [&] { save_window_size(window); };
  const auto write_close = [] { ASSERT_TRUE(write_close_behavior("close")); };

  for (const auto& [path, write, content] :
       {std::tuple{window_state, std::function<void()>(save), kStoredState},
        std::tuple{close_behavior, std::function<void()>(write_close), std::string("close\n")}}) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
      FifoWatch watch(path, "");
      write();
      EXPECT_FALSE(watch.opened()) << path;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(read_file(path), content);

    fs::remove(path);
    write_file(dir / "target", "untouched");
    fs::create_symlink(dir / "target", path);
    write();
    EXPECT_EQ(read_file(dir / "target"), "untouched") << path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(read_file(path), content);
    fs::remove(path);
  }
}

}  // namespace
}  // namespace zoravik::app
