/*
 * Maps the portable error constants to POSIX errno values and turns an error number or a SysError
 * into readable text.
 */
#include <errno.h>
#include <string.h>

#include "platform/error.h"

namespace qx::platform {

const int kErrInterrupted = EINTR;
const int kErrInProgress = EINPROGRESS;
const int kErrTimedOut = ETIMEDOUT;
const int kErrRefused = ECONNREFUSED;
const int kErrWouldBlock = EAGAIN;
const int kErrBadFd = EBADF;
const int kErrExists = EEXIST;
const int kErrNotFound = ENOENT;

std::string errorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  // A null text becomes an empty string.
  return text != nullptr ? text : "";
}

std::string describe(const SysError& error) {
  // Gives the call's name, a colon and the system message for its code, for instance "open: "
  // followed by the ENOENT text.
  return std::string(error.call) + ": " + errorText(error.code);
}

int lastErrno() { return errno; }

void setLastErrno(int code) { errno = code; }

}  // namespace qx::platform
