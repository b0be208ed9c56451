#pragma once
// UniqueFd: the single owner of a file descriptor, and the calls that act on
// any descriptor.

#include <cstddef>
#include <utility>

#include "platform/error.h"

namespace qx::platform {

// Standard output and error, for unbuffered line output.
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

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

// Writes all `size` bytes to `fd`, over short writes and interruptions (EIO
// when the descriptor takes no bytes).
Status writeAll(int fd, const void* data, std::size_t size);

// One read (retrying when interrupted): the count read, 0 at the end.
Result<std::size_t> readSome(int fd, void* buf, std::size_t size);

// Reads one byte (retrying when interrupted): the byte 0-255, or -1 at the
// end of input or on an error.
int readByte(int fd);

// Whether `fd` is an open descriptor.
bool isOpenFd(int fd);

// Marks `fd` close-on-exec (again): a worker does so with the descriptors it
// inherited, so that build scripts do not get them.
Status setCloseOnExec(int fd);

}  // namespace qx::platform
