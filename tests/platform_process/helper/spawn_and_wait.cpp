// Stands in for the program in the process tests: starts `sleep 60` as its child, writes the
// child's pid to the file named by its one argument, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zoravik::rt::Runtime runtime(1, 1);
  zoravik::platform::Command command;
  command.program = "sleep";
  command.args = {"60"};
  auto child = zoravik::platform::spawn(command, runtime.executor());
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  const std::filesystem::path report = argv[1];
  const std::filesystem::path partial = report.string() + ".tmp";
  std::ofstream(partial) << child->pid();
  std::filesystem::rename(partial, report);
  while (true) ::pause();
}
