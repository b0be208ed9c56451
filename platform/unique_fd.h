#pragma once
// UniqueFd: the single owner of a file descriptor.

#include <cstddef>
#include <utility>

namespace qx::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);  // closes the old descriptor, if any

 private:
  int fd_;
};

// Writes all `size` bytes to `fd`, over short writes and interruptions.
// False on failure, with errno set (EIO when the descriptor takes no bytes).
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace qx::platform
