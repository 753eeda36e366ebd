#pragma once
// The whole output of a child, as captured by run_captured. Held in memory that grows in place
// and is backed by large pages where the system allows, so that taking in tens of megabytes
// costs a few page faults rather than thousands.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace zoravik::platform {

class CapturedBytes {
 public:
  CapturedBytes() = default;
  CapturedBytes(CapturedBytes&& other) noexcept;
  CapturedBytes& operator=(CapturedBytes&& other) noexcept;
  CapturedBytes(const CapturedBytes&) = delete;
  CapturedBytes& operator=(const CapturedBytes&) = delete;
  ~CapturedBytes();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }

  // Room for at least `bytes` more at spare(); false when no memory can be had.
  bool reserve_more(std::size_t bytes);
  char* spare() { return data_ + size_; }
  std::size_t spare_size() const { return capacity_ - size_; }
  // Counts `bytes` written at spare() as held.
  void commit(std::size_t bytes) { size_ += bytes; }

  friend bool operator==(const CapturedBytes& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const CapturedBytes& bytes) {
    return out << bytes.view();
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zoravik::platform
