#pragma once
// The kernel's confinement of a child's reads (Landlock here). Everything is decided before the
// fork, on descriptors: the child only changes into the working folder by its descriptor and
// applies the prepared rule set, both async-signal-safe calls, before it executes the program.
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file_handle.hpp"
#include "support/expected.hpp"

namespace zoravik::platform {

// A prepared confinement, handed to the child through Command::confinement.
struct ChildConfinement {
  FileHandle rules;        // the rule set the child applies to itself
  FileHandle working_dir;  // the folder the child changes into (fchdir)
};

// The Landlock version the running kernel offers; 0 before Linux 5.13 or where Landlock is off.
int landlock_abi();

// Whether the kernel can confine a child's reads (landlock_abi() is at least 1).
bool can_confine_children();

// What a confined child may read besides the folder it searches.
struct ConfinedReads {
  // Read and list everything beneath it, and made the child's working folder. The rule and the
  // working folder come from this one descriptor, so a folder swapped for a link after it was
  // opened changes neither.
  const FileHandle* folder = nullptr;
  // The program the child executes: it may execute it, and read and execute what the program
  // needs to start (its ELF interpreter and shared libraries, or a script's interpreter).
  std::filesystem::path program;
  // Single files the child may read (configuration, ignore files), each granted on the object
  // its absolute path names when no link lies on the way. Missing ones, links and files reached
  // through a link are granted nothing.
  std::vector<std::filesystem::path> files;
};

// The rule set for `reads`, built with the rights of Landlock version `abi` (at most the
// kernel's): everything else on the file system is out of the child's reach, for reading,
// writing and executing alike; from version 4 it may neither bind nor connect a TCP port, from
// version 6 neither connect to an abstract unix socket nor signal a process outside its
// confinement. Fails when `abi` is below 1 or the kernel cannot confine.
Result<std::shared_ptr<const ChildConfinement>> confine_child_reads(const ConfinedReads& reads,
                                                                    int abi);
// The same with every right the running kernel knows.
Result<std::shared_ptr<const ChildConfinement>> confine_child_reads(const ConfinedReads& reads);

// Applies a prepared confinement in the child between fork and exec: the working folder, then
// no new privileges and the rule set. Async-signal-safe; returns false with errno set.
bool apply_child_confinement(int rules, int working_dir);

}  // namespace zoravik::platform
