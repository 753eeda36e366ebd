#pragma once
// Small POSIX helpers shared by the platform layer's own files; not for use outside it.
#include <dirent.h>
#include <sys/stat.h>

namespace zoravik::platform::posix {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The same file-system object: device and inode agree.
inline bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zoravik::platform::posix
