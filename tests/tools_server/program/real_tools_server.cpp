// The tools service with the real tools under a low limit on open descriptors (the first argument),
// for tests that run it out of descriptors from another process: prints its port on the first
// line of standard output, serves until standard input closes.
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "runtime/runtime.hpp"
#include "serve_until_stdin_closes.hpp"
#include "tools_server/tools_server.hpp"

namespace ts = zoravik::tools_server;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: real_tools_server <open-file limit>\n";
    return 2;
  }
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::stoul(argv[1]);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "cannot lower the open-file limit\n";
    return 2;
  }
  zoravik::rt::Runtime runtime(2, 1);
  return ts::test_program::serve_until_stdin_closes(
      runtime, ts::build_tools_router(runtime.blocking_pool()));
}
