// The toolkit needs its application object before any test, and the web engine needs its
// scheme registered before that; both happen once per test process, and only when tests run.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "shell/shell_core.hpp"

namespace {

class ToolkitEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // No display is needed, and the engine's sandbox cannot run as root.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    zoravik::shell::prepare_toolkit();
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {}  // the process ends right after; the engine dislikes teardown

 private:
  int argc_ = 1;
  char name_[16] = "shell_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment());  // owned by gtest
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::_Exit(result);
}
