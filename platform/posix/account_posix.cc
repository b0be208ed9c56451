/*
 * Reads the real user's id, home directory and host name from the system, and replaces a file's
 * contents in one step through a private temporary file renamed over it. Lookups give an empty
 * string on failure; the replacement returns 0 or an errno value.
 */
#include "platform/account.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qx::platform {

unsigned realUserId() { return static_cast<unsigned>(::getuid()); }

std::string homeDirectory() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // On ERANGE the buffer doubles and the lookup repeats, six tries at most: from 16384 the last
  // try uses 524288 bytes, and a further ERANGE gives an empty string.
  for (int tries = 0; tries < 6; ++tries) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown uid, any other error or a null home field gives an empty string.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return {};
    return pw.pw_dir;
  }
  return {};
}

std::string hostName() {
  char buf[1025] = {};
  // One byte is held back in a zeroed buffer, so the name stays NUL-terminated even if gethostname
  // cuts it without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int replaceFilePrivately(const std::string& path, std::string_view bytes) {
  // A unique name in the same directory, so rename() is atomic and two
  // writers never share a half-written file.
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A taken name (EEXIST) moves on to the next attempt; any other open error returns at once.
    // After 100 taken names the result is EEXIST.
    if (!fd.valid() && errno != EEXIST) return errno;
  }
  if (!fd.valid()) return EEXIST;
  int err = writeAll(fd.get(), bytes.data(), bytes.size()) ? 0 : errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) {
    // The descriptor is released before close, so a close error is reported and UniqueFd does not
    // close it again.
    int fdv = fd.release();
    if (::close(fdv) != 0) err = errno;
  }
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // Any failed step removes the temporary name; path changes only through the final rename.
  if (err != 0) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return err;
}

}  // namespace qx::platform
