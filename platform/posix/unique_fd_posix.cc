/*
 * Thin wrappers over POSIX descriptor calls: writeAll and readSome retry interrupted calls and
 * turn failures into SysError from errno, while the rest close, read or query descriptors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/sys_call.h"
#include "platform/unique_fd.h"

namespace qx::platform {

void UniqueFd::reset(int fd) {
  // close() is never retried on EINTR on Linux: the descriptor is gone.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  // Resetting to the descriptor already held keeps it open instead of closing the one being
  // stored.
  fd_ = fd;
}

Status writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::fail("write");
    }
    // A write of zero bytes makes no progress, so it is reported as EIO rather than looping
    // forever.
    if (n == 0) return SysError{"write", EIO};
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> readSome(int fd, void* buf, std::size_t size) {
  ssize_t n = posix::retryInterrupted([&] { return ::read(fd, buf, size); });
  if (n < 0) return posix::fail("read");
  return static_cast<std::size_t>(n);
}

int readByte(int fd) {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    // End of file and errors both give -1; bytes come back as 0 to 255.
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool isOpenFd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

Status setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return posix::fail("fcntl");
  return {};
}

}  // namespace qx::platform
