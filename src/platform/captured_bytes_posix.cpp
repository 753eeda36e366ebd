/*
 * Keeps captured output in an anonymous private mapping that grows with mremap, so the held bytes
 * are never copied in user space, and the destructor returns the whole mapping with munmap. A move
 * hands the mapping over and leaves the source empty.
 */
#if !defined(_WIN32)
#include <sys/mman.h>

#include <algorithm>
#include <utility>

#include "platform/captured_bytes.hpp"

namespace zoravik::platform {
namespace {

constexpr std::size_t kLargePage = 2 * 1024 * 1024;
constexpr std::size_t kFirstCapacity = 64 * 1024;

std::size_t round_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

CapturedBytes::CapturedBytes(CapturedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CapturedBytes& CapturedBytes::operator=(CapturedBytes&& other) noexcept {
  if (this != &other) {
    // The old buffer is moved into a local, so its destructor unmaps it at the end of this block.
    CapturedBytes dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

CapturedBytes::~CapturedBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool CapturedBytes::reserve_more(std::size_t bytes) {
  if (spare_size() >= bytes) return true;
  // At least doubles: an empty buffer asked for 100 bytes gets 65,536; a wanted size of 3,000,000
  // rounds up to 4,194,304, two large pages.
  const std::size_t wanted = std::max({capacity_ * 2, size_ + bytes, kFirstCapacity});
  // Small outputs stay in small pages; from two megabytes on, whole large pages.
  const std::size_t capacity = round_up(wanted, wanted >= kLargePage ? kLargePage : 4096);
  void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);  // no copy
  // On failure data_ and capacity_ are untouched, and the bytes already held stay valid.
  if (grown == MAP_FAILED) return false;
  // Only a hint: its result is ignored, and the mapping works with small pages too.
  if (capacity >= kLargePage) (void)::madvise(grown, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

}  // namespace zoravik::platform
#endif
