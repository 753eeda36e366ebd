// Landlock confinement of a child's reads. The rule set is built from descriptors in the parent;
// the child applies it after the fork, just before exec.
#if !defined(_WIN32)
#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "platform/confine.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace zoravik::platform {
namespace {

// Rights of later Landlock versions that the system headers may not name yet.
constexpr __u64 kAccessTruncate = 1ULL << 14;          // version 3
constexpr __u64 kAccessIoctlDev = 1ULL << 15;          // version 5
constexpr __u64 kAccessFsVersion1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr __u64 kAccessRefer = 1ULL << 13;             // version 2
constexpr __u64 kAccessNetBindTcp = 1ULL << 0;         // version 4
constexpr __u64 kAccessNetConnectTcp = 1ULL << 1;      // version 4
constexpr __u64 kScopeAbstractUnixSocket = 1ULL << 0;  // version 6
constexpr __u64 kScopeSignal = 1ULL << 1;              // version 6

// The rule set's attributes as Landlock version 6 reads them; older kernels read a prefix and
// accept the rest as long as it is zero.
struct RulesetAttributes {
  __u64 handled_access_fs = 0;
  __u64 handled_access_net = 0;
  __u64 scoped = 0;
};

constexpr __u64 kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr __u64 kReadTree = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 kRunFile = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;

// The loader's cache of library places: read by every dynamically linked program.
constexpr const char* kLoaderCache = "/etc/ld.so.cache";
// A script's interpreter may itself be a script; deeper chains are not followed.
constexpr int kMaxInterpreterDepth = 4;

std::string errno_text(int error) {
  return os_error_text(std::error_code(error, std::system_category()));
}

// Every right Landlock version `version` knows, each denied unless a rule grants it. No rule
// ever grants a network right, so no TCP port can be bound or connected to.
RulesetAttributes handled_rights(int version) {
  RulesetAttributes rights;
  rights.handled_access_fs = kAccessFsVersion1;
  if (version >= 2) rights.handled_access_fs |= kAccessRefer;
  if (version >= 3) rights.handled_access_fs |= kAccessTruncate;
  if (version >= 4) rights.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
  if (version >= 5) rights.handled_access_fs |= kAccessIoctlDev;
  if (version >= 6) rights.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  return rights;
}

Status add_rule(const FileHandle& rules, int object, __u64 rights) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = object;
  if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    return unexpected(errno_text(errno));
  }
  return {};
}

// A rule for a part of the program (a library, the loader), named by the system: links are
// followed, as the loader follows them. A missing file needs none (the child cannot open it
// either).
Status add_program_file_rule(const FileHandle& rules, const std::filesystem::path& path,
                             __u64 rights) {
  FileHandle file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!file.valid()) return {};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return add_rule(rules, file.get(), rights);
}

// A rule for the file an absolute path names, reached through real folders only and not itself
// a link: the rule lands on that very object, never on what a link planted there points to.
// Anything else is granted nothing.
Status add_named_file_rule(const FileHandle& rules, const std::filesystem::path& path,
                           __u64 rights) {
  if (!path.is_absolute() || !path.has_filename()) return {};
  auto folder = open_canonical_directory(path.parent_path(), OpenIntent::Lookup);
  if (!folder) return {};
  auto file = open_beneath(*folder, path.filename().native(), OpenIntent::Inspect);
  if (!file) return {};
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return add_rule(rules, file->get(), rights);
}

// The first line of a script after "#!": its interpreter, when it names one by path.
std::optional<std::filesystem::path> script_interpreter(const FileHandle& file) {
  std::array<char, 256> head{};
  const ssize_t got = ::pread(file.get(), head.data(), head.size(), 0);
  if (got < 3 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string_view line(head.data() + 2, static_cast<std::size_t>(got) - 2);
  line = line.substr(0, line.find('\n'));
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  line = line.substr(0, line.find_first_of(" \t\r"));
  if (line.empty() || line.front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(line));
}

// The ELF interpreter (dynamic loader) a program names; none for a static program.
template <class Header, class ProgramHeader>
std::optional<std::filesystem::path> elf_interpreter_of(const FileHandle& file) {
  Header header{};
  if (::pread(file.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader entry{};
    const off_t at = static_cast<off_t>(header.e_phoff + i * header.e_phentsize);
    if (::pread(file.get(), &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) {
      return std::nullopt;
    }
    if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 4096) continue;
    std::string text(static_cast<std::size_t>(entry.p_filesz), '\0');
    if (::pread(file.get(), text.data(), text.size(), static_cast<off_t>(entry.p_offset)) !=
        static_cast<ssize_t>(text.size())) {
      return std::nullopt;
    }
    text.resize(std::strlen(text.c_str()));
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> elf_interpreter(const FileHandle& file) {
  unsigned char ident[EI_NIDENT] = {};
  if (::pread(file.get(), ident, sizeof ident, 0) != EI_NIDENT ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  if (ident[EI_CLASS] == ELFCLASS64) return elf_interpreter_of<Elf64_Ehdr, Elf64_Phdr>(file);
  if (ident[EI_CLASS] == ELFCLASS32) return elf_interpreter_of<Elf32_Ehdr, Elf32_Phdr>(file);
  return std::nullopt;
}

// The shared libraries the loader maps for a program, as the loader itself lists them (it reads
// the program's needs and its search rules without running the program). Asked once per program
// file: the answer is kept for as long as the file is the same.
std::vector<std::filesystem::path> shared_libraries(const std::filesystem::path& loader,
                                                    const std::filesystem::path& program,
                                                    const struct stat& identity) {
  using Key = std::tuple<std::string, dev_t, ino_t, std::int64_t, std::int64_t>;
  static std::mutex mutex;
  static std::map<Key, std::vector<std::filesystem::path>> known;
  const Key key{program.native(), identity.st_dev, identity.st_ino, identity.st_mtim.tv_sec,
                identity.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mutex);
    if (auto found = known.find(key); found != known.end()) return found->second;
  }
  Command list;
  list.program = loader;
  list.args = {"--list", program.native()};
  list.stdin_mode = Stdio::Null;
  std::vector<std::filesystem::path> libraries;
  auto run = run_captured(list);
  if (!run || run->status.code != 0) return libraries;
  // Lines read "name => /path (address)" or "/path (address)".
  std::string_view rest = run->stdout_bytes;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (const auto arrow = line.find(" => "); arrow != std::string_view::npos) {
      line.remove_prefix(arrow + 4);
    } else {
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    }
    const auto address = line.rfind(" (");
    if (address == std::string_view::npos || line.empty() || line.front() != '/') continue;
    libraries.emplace_back(std::string(line.substr(0, address)));
  }
  std::lock_guard lock(mutex);
  known.emplace(key, libraries);
  return libraries;
}

// Rules for executing `program`: the file itself, then what the kernel and the loader open to
// start it.
Status add_program_rules(const FileHandle& rules, const std::filesystem::path& program, int depth) {
  FileHandle file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};  // the exec fails on its own, with the system's reason
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (auto added = add_rule(rules, file.get(), kRunFile); !added) return added;
  if (auto interpreter = script_interpreter(file)) {
    if (depth >= kMaxInterpreterDepth) return {};
    return add_program_rules(rules, *interpreter, depth + 1);
  }
  const auto loader = elf_interpreter(file);
  if (!loader) return {};
  if (auto added = add_program_file_rule(rules, *loader, kRunFile); !added) return added;
  if (auto added = add_program_file_rule(rules, kLoaderCache, kReadFile); !added) return added;
  for (const auto& library : shared_libraries(*loader, program, info)) {
    if (auto added = add_program_file_rule(rules, library, kRunFile); !added) return added;
  }
  return {};
}

}  // namespace

int landlock_abi() {
  static const int version = [] {
    const long answer =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return answer > 0 ? static_cast<int>(answer) : 0;
  }();
  return version;
}

bool can_confine_children() {
  return landlock_abi() >= 1;
}

Result<std::shared_ptr<const ChildConfinement>> confine_child_reads(const ConfinedReads& reads) {
  return confine_child_reads(reads, landlock_abi());
}

Result<std::shared_ptr<const ChildConfinement>> confine_child_reads(const ConfinedReads& reads,
                                                                    int abi) {
  const int version = std::min(abi, landlock_abi());
  if (version < 1) return unexpected(std::string("Landlock is not available in this kernel"));
  if (reads.folder == nullptr || !reads.folder->valid()) return unexpected(errno_text(EBADF));
  const RulesetAttributes attr = handled_rights(version);
  auto confinement = std::make_shared<ChildConfinement>();
  confinement->rules =
      FileHandle(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!confinement->rules.valid()) return unexpected(errno_text(errno));
  if (auto added = add_rule(confinement->rules, reads.folder->get(), kReadTree); !added) {
    return unexpected(std::move(added).error());
  }
  confinement->working_dir = FileHandle(::fcntl(reads.folder->get(), F_DUPFD_CLOEXEC, 0));
  if (!confinement->working_dir.valid()) return unexpected(errno_text(errno));
  if (auto added = add_program_rules(confinement->rules, reads.program, 0); !added) {
    return unexpected(std::move(added).error());
  }
  for (const auto& file : reads.files) {
    if (auto added = add_named_file_rule(confinement->rules, file, kReadFile); !added) {
      return unexpected(std::move(added).error());
    }
  }
  return std::shared_ptr<const ChildConfinement>(std::move(confinement));
}

bool apply_child_confinement(int rules, int working_dir) {
  if (working_dir >= 0 && ::fchdir(working_dir) != 0) return false;
  if (rules < 0) return true;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
}

}  // namespace zoravik::platform
#endif
