#pragma once
// Helpers of the POSIX implementation files (never included from outside
// platform/posix/).

#include <errno.h>

#include "platform/error.h"

namespace qx::platform::posix {

// The failure of `call`, with errno as it stands.
inline SysError fail(const char* call) { return SysError{call, errno}; }

// Runs `op` again while it fails with EINTR; returns its last result.
template <typename Op>
auto retryInterrupted(Op op) {
  auto rc = op();
  while (rc < 0 && errno == EINTR) rc = op();
  return rc;
}

}  // namespace qx::platform::posix
