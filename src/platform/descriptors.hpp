#pragma once
// The process's limit on open descriptors: raised for the program itself, kept for the children it
// starts; and the failures that mean the process or the system has nothing to spare.
#include <cstddef>
#include <system_error>

#include "support/expected.hpp"

namespace zoravik::platform {

struct DescriptorLimits {
  std::size_t soft = 0;  // SIZE_MAX for no limit
  std::size_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard one, so that connections and walks at
// once do not run the process out. Children started from then on get the soft limit found by the
// first call (programs written for the usual limit may rely on it, select() for one). Returns the
// limits now in force.
Expected<DescriptorLimits, std::error_code> raise_descriptor_limit();

// The soft limit now in force (SIZE_MAX for no limit).
std::size_t descriptor_limit();

// An open or a listing failed because the process or the system ran out of descriptors or memory:
// not a fault of the one object, so a walk must not pass it by as it passes an unreadable folder.
bool is_out_of_resources(const std::error_code& error);

}  // namespace zoravik::platform
