// Tries one thing that a confined child may be refused, and tells the outcome by its exit code:
// 0 done, 13 refused by the kernel (EACCES or EPERM), 1 failed otherwise (the reason on stderr).
//
//   confine_probe connect-tcp <port>    connects to 127.0.0.1:<port>
//   confine_probe bind-tcp              binds 127.0.0.1 to a port of the system's choice
//   confine_probe connect-abstract <n>  connects to the abstract unix socket <n>
//   confine_probe connect-unix <path>   connects to the unix socket at <path>
//   confine_probe signal <pid>          sends the null signal to <pid>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int outcome(int result) {
  if (result == 0) return 0;
  if (errno == EACCES || errno == EPERM) return 13;
  std::fprintf(stderr, "%s\n", std::strerror(errno));
  return 1;
}

int tcp(bool connect_to, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return outcome(-1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* any = reinterpret_cast<const sockaddr*>(&address);
  return outcome(connect_to ? ::connect(fd, any, sizeof address) : ::bind(fd, any, sizeof address));
}

int unix_socket(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return outcome(-1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.size() + offset >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + !abstract);
  return outcome(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string argument = argc > 2 ? argv[2] : "";
  if (what == "connect-tcp") return tcp(true, std::stoi(argument));
  if (what == "bind-tcp") return tcp(false, 0);
  if (what == "connect-abstract") return unix_socket(argument, true);
  if (what == "connect-unix") return unix_socket(argument, false);
  if (what == "signal") return outcome(::kill(static_cast<pid_t>(std::stol(argument)), 0));
  std::fprintf(stderr, "unknown probe\n");
  return 2;
}
