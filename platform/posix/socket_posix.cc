// Stream sockets over the BSD socket calls. Every descriptor is opened
// close-on-exec: only the dispatcher's launch code decides what a child
// inherits.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace qx::platform {

static_assert(kFamilyUnspec == AF_UNSPEC);
static_assert(kFamilyInet == AF_INET);
static_assert(kFamilyInet6 == AF_INET6);

const int kErrInterrupted = EINTR;
const int kErrInProgress = EINPROGRESS;
const int kErrTimedOut = ETIMEDOUT;
const int kErrRefused = ECONNREFUSED;
const int kErrWouldBlock = EAGAIN;
const int kErrBadSocket = EBADF;

namespace {

int setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return errno;
  return 0;
}

long long monotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int resolve(const char* host, const char* port, int family, bool passive,
            std::vector<ResolvedAddr>* out) {
  out->clear();
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  struct addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &list);
  if (rc != 0) return rc;
  for (const struct addrinfo* r = list; r != nullptr; r = r->ai_next) {
    ResolvedAddr a;
    a.flags = r->ai_flags;
    a.family = r->ai_family;
    a.socktype = r->ai_socktype;
    a.protocol = r->ai_protocol;
    if (r->ai_canonname != nullptr) {
      a.has_canonname = true;
      a.canonname = r->ai_canonname;
    }
    if (r->ai_addr != nullptr && r->ai_addrlen > 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(r->ai_addr);
      a.addr.assign(p, p + r->ai_addrlen);
    }
    out->push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return 0;
}

int createSocket(int family, int socktype, int protocol, int* err) {
  int fd = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  if (fd < 0 && err != nullptr) *err = errno;
  return fd;
}

int socketPair(int* first, int* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  *first = fds[0];
  *second = fds[1];
  return 0;
}

void closeSocket(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) ::close(fd);
}

int setReuseAddr(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
int setNoDelay(int fd) { return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }
int setV6Only(int fd) { return setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); }
int setKeepAlive(int fd, int idle_s, int interval_s, int count) {
  int err = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (err == 0) err = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
  if (err == 0) err = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
  if (err == 0) err = setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  return err;
}

int bindTo(int fd, const ResolvedAddr& where) {
  if (where.addr.empty()) return EINVAL;
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(where.addr.data()),
             static_cast<socklen_t>(where.addr.size())) != 0)
    return errno;
  return 0;
}

int listenOn(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return errno;
  return 0;
}

int connectTo(int fd, const ResolvedAddr& where) {
  if (where.addr.empty()) return EINVAL;
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(where.addr.data()),
                static_cast<socklen_t>(where.addr.size())) == 0)
    return 0;
  int err = errno;
  if (err != EINTR) return err;
  // An interrupted connect goes on in the background: wait for its outcome.
  for (int round = 0; round < 1000; ++round) {
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
    return soerr;
  }
  return EINTR;
}

int acceptOn(int fd, std::string* host, std::string* port, int* err) {
  // 128 bytes hold any socket address the resolver can give us.
  struct sockaddr_storage peer;
  static_assert(sizeof peer >= 128);
  int s = -1;
  for (;;) {
    socklen_t len = sizeof peer;
    s = ::accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      char h[1025];
      char p[32];
      if (::getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), len, h, sizeof h, p, sizeof p,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        h[0] = '\0';
        p[0] = '\0';
      }
      if (host != nullptr) *host = h;
      if (port != nullptr) *port = p;
      return s;
    }
    if (errno != EINTR) break;
  }
  if (err != nullptr) *err = errno;
  return -1;
}

int waitReadable(const int* fds, int count, long long timeout_ms, bool* ready, int* err) {
  struct pollfd p[2];
  count = std::clamp(count, 0, 2);
  for (int i = 0; i < count; ++i) {
    p[i].fd = fds[i];
    p[i].events = POLLIN;
    p[i].revents = 0;
    ready[i] = false;
  }
  const long long deadline = timeout_ms < 0 ? -1 : monotonicMs() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (deadline >= 0) {
      long long left = std::max(0LL, deadline - monotonicMs());
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    int n = ::poll(p, static_cast<nfds_t>(count), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err != nullptr) *err = errno;
      return -1;
    }
    if (n == 0) {
      // poll may wake early by rounding; wait out the rest of the limit.
      if (deadline >= 0 && monotonicMs() < deadline) continue;
      return 0;
    }
    int got = 0;
    for (int i = 0; i < count; ++i) {
      // A hang-up or error is "readable": the receive then reports it.
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        ready[i] = true;
        ++got;
      }
    }
    return got;
  }
}

long sendSome(int fd, const void* buf, std::size_t len, int* err) {
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n < 0 && err != nullptr) *err = errno;
  return static_cast<long>(n);
}

long recvSome(int fd, void* buf, std::size_t len, bool dont_wait, int* err) {
  ssize_t n = ::recv(fd, buf, len, dont_wait ? MSG_DONTWAIT : 0);
  if (n < 0 && err != nullptr) {
    *err = errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return static_cast<long>(n);
}

int shutdownWrite(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return errno;
  return 0;
}

int peerAddress(int fd, int* family, unsigned char bytes[16]) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return errno;
  *family = peer.ss_family;
  if (peer.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(&peer);
    std::memcpy(bytes, &in4->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&peer);
    std::memcpy(bytes, &in6->sin6_addr, 16);
  }
  return 0;
}

int localPort(int fd) {
  struct sockaddr_storage me;
  socklen_t len = sizeof me;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&me), &len) != 0) return -1;
  if (me.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&me)->sin_port);
  if (me.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&me)->sin6_port);
  return -1;
}

void errorText(int err, char* buf, std::size_t size) {
  if (size == 0) return;
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(err, buf, size);
  if (text != buf) std::snprintf(buf, size, "%s", text);
}

void resolverErrorText(int code, char* buf, std::size_t size) {
  if (size == 0) return;
  std::snprintf(buf, size, "%s", ::gai_strerror(code));
}

void ignoreSigpipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qx::platform
