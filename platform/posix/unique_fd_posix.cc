#include "platform/unique_fd.h"

#include <unistd.h>

namespace qx::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace qx::platform
