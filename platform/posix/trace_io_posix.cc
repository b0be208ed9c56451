#include "platform/trace_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qx::platform {

int traceProcessId() { return static_cast<int>(::getpid()); }

int traceThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

UniqueFd openTraceFile(const std::string& path, const std::string& header,
                       bool& created) {
  created = false;
  // A few rounds cover another process creating or removing the file
  // between our steps.
  for (int round = 0; round < 4; ++round) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno != ENOENT) return UniqueFd();

    // Build the new file under a private name and link it into place, so no
    // other process ever appends to it before the header is there.
    std::string tmp = path + "." + std::to_string(::getpid()) + "." +
                      std::to_string(round) + ".new";
    UniqueFd nfd(::open(tmp.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (nfd.valid()) {
      bool written = writeAll(nfd.get(), header.data(), header.size());
      int rc = written ? ::link(tmp.c_str(), path.c_str()) : -1;
      int link_err = errno;
      ::unlink(tmp.c_str());
      if (!written) return UniqueFd();
      if (rc == 0) {
        created = true;
        return nfd;
      }
      if (link_err == EEXIST) continue;  // someone else was first: append there
      nfd.reset();
    }
    // No private file (a name too long, a stale one) or no hard links on
    // this file system: exclusive creation, header first.
    UniqueFd efd(::open(path.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (efd.valid()) {
      if (!writeAll(efd.get(), header.data(), header.size())) return UniqueFd();
      created = true;
      return efd;
    }
    if (errno != EEXIST) return UniqueFd();
  }
  return UniqueFd();
}

long traceReadFileStart(int fd, char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

UniqueFd traceConnectTcp4(const std::string& host, int port, int timeout_ms) {
  if (port <= 0 || port > 65535) return UniqueFd();
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  } else {
    if (res) ::freeaddrinfo(res);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return UniqueFd();
  }

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UniqueFd();
  int rc = ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr),
                     sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    struct pollfd p = {fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return UniqueFd();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return UniqueFd();
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return UniqueFd();
  // A collector that stops reading must not stall the traced program.
  struct timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool traceSendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qx::platform
