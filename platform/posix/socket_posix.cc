// Stream sockets over the BSD socket calls. Every descriptor is opened
// close-on-exec: only the process owner decides what a child inherits.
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
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix/sys_call.h"
#include "platform/socket.h"

namespace qx::platform {

using posix::fail;

// The family constants are handed straight to getaddrinfo hints and compared with ss_family and
// sa_family below, so they must equal the system's AF_ values for that to work.
static_assert(kFamilyInet == AF_INET);
static_assert(kFamilyInet6 == AF_INET6);

namespace {

// Passes `value` by address with its size, as setsockopt wants for int options; a refusal comes
// back as a "setsockopt" error carrying errno.
Status setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail("setsockopt");
  return {};
}

// Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000,
// and 1000 ms gives 1 and 0.
Status setTimeOption(int fd, int name, long long ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) return fail("setsockopt");
  return {};
}

long long nowMs() { return static_cast<long long>(monotonicMillis()); }

// `addr` holds the raw bytes of a socket address as resolve copied them, so the callers pass
// addr.size() as the length with this pointer.
const sockaddr* sockAddr(const ResolvedAddr& a) {
  return reinterpret_cast<const sockaddr*>(a.addr.data());
}

// Waits until the connect in progress on `fd` is done, at most `timeout_ms`
// (-1: no limit), and returns its outcome.
Status finishConnect(int fd, int timeout_ms) {
  // Bounded: an endless stream of interruptions must not hang the caller.
  for (int round = 0; round < 1000; ++round) {
    // A connect in progress is done once the socket turns writable; its outcome is then read from
    // SO_ERROR, not from poll.
    pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // Each retry after an interruption waits the whole `timeout_ms` again, so the total wait can
    // run past it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("poll");
    // No readiness within the limit is reported as a "connect" error with ETIMEDOUT, the same code
    // a kernel timeout would give.
    if (n == 0) return SysError{"connect", ETIMEDOUT};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail("getsockopt");
    if (soerr != 0) return SysError{"connect", soerr};
    return {};
  }
  // Reached only after 1000 interrupted polls in a row.
  return SysError{"connect", EINTR};
}

}  // namespace

// Copies every addrinfo into an owned ResolvedAddr, in the resolver's order, so the list can be
// freed before returning. AI_NUMERICSERV makes a service name such as "http" a resolver error
// rather than a lookup, and `passive` with a null host asks for the wildcard address.
Result<std::vector<ResolvedAddr>, ResolveError> resolve(const char* host, const char* port,
                                                        int family, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &list);
  // `rc` is a resolver code, not an errno: resolverErrorText turns it into text.
  if (rc != 0) return ResolveError{rc};
  std::vector<ResolvedAddr> out;
  for (const addrinfo* r = list; r != nullptr; r = r->ai_next) {
    ResolvedAddr a;
    a.flags = r->ai_flags;
    a.family = r->ai_family;
    a.socktype = r->ai_socktype;
    a.protocol = r->ai_protocol;
    if (r->ai_canonname != nullptr) {
      a.has_canonname = true;
      a.canonname = r->ai_canonname;
    }
    // An entry without an address keeps `addr` empty, which bindTo and connectTo then refuse with
    // EINVAL.
    if (r->ai_addr != nullptr && r->ai_addrlen > 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(r->ai_addr);
      a.addr.assign(p, p + r->ai_addrlen);
    }
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

std::string resolverErrorText(int code) { return ::gai_strerror(code); }

// At most 1024 bytes are read into the zeroed 1025-byte buffer, so the name stays terminated even
// when gethostname truncates it; a failure gives an empty string.
std::string hostName() {
  char buf[1025] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// SOCK_CLOEXEC is set in the same call that makes the socket, so no exec in another thread can
// inherit it between creation and a later fcntl.
Result<UniqueFd> createSocket(int family, int socktype, int protocol) {
  int fd = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail("socket");
  return UniqueFd(fd);
}

// A connected Unix-domain stream pair; both ends are close-on-exec and are closed by their
// UniqueFd owners.
Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("socketpair");
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void closeSocket(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) ::close(fd);
}

Status setReuseAddr(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
Status setNoDelay(int fd) { return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }
Status setV6Only(int fd) { return setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); }
// Stops at the first option refused and returns that error. With 30, 5 and 4 the kernel probes
// after 30 s of silence, then every 5 s, and drops the connection after 4 unanswered probes.
Status setKeepAlive(int fd, int idle_s, int interval_s, int count) {
  Status st = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (st.ok()) st = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
  if (st.ok()) st = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
  if (st.ok()) st = setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  return st;
}

// Widens before multiplying so a large number of seconds does not overflow int.
Status setReceiveTimeout(int fd, int seconds) {
  return setTimeOption(fd, SO_RCVTIMEO, static_cast<long long>(seconds) * 1000);
}

Status setSendTimeout(int fd, int seconds) {
  return setTimeOption(fd, SO_SNDTIMEO, static_cast<long long>(seconds) * 1000);
}

// Linux doubles the value it stores for its own bookkeeping, so reading SO_RCVBUF back gives more
// than `bytes`.
Status setReceiveBuffer(int fd, int bytes) {
  return setIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

Status bindTo(int fd, const ResolvedAddr& where) {
  if (where.addr.empty()) return SysError{"bind", EINVAL};
  if (::bind(fd, sockAddr(where), static_cast<socklen_t>(where.addr.size())) != 0)
    return fail("bind");
  return {};
}

// Falls back to SOMAXCONN when the setting cannot be opened or read, or is not a positive int.
// strtol stops at the trailing newline, so a file holding "4096\n" gives 4096.
int maxListenBacklog() {
  int backlog = SOMAXCONN;
  UniqueFd file(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return backlog;
  char text[32] = {};
  ssize_t n = ::read(file.get(), text, sizeof text - 1);
  if (n <= 0) return backlog;
  long value = std::strtol(text, nullptr, 10);
  // The kernel caps the value listen takes at this setting and at int.
  if (value > 0 && value <= 0x7fffffffL) backlog = static_cast<int>(value);
  return backlog;
}

Status listenOn(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return fail("listen");
  return {};
}

// The socket is expected to be blocking, so a connect that returns ends only in success, refusal
// or interruption; it has no time limit.
Status connectTo(int fd, const ResolvedAddr& where) {
  if (where.addr.empty()) return SysError{"connect", EINVAL};
  if (::connect(fd, sockAddr(where), static_cast<socklen_t>(where.addr.size())) == 0) return {};
  if (errno != EINTR) return fail("connect");
  // An interrupted connect goes on in the background: wait for its outcome.
  return finishConnect(fd, -1);
}

// The port is checked before htons: 70000 would otherwise wrap to 4464 and reach some other
// service.
Result<UniqueFd> connectTcp4(const std::string& host, int port, int timeout_ms) {
  if (port <= 0 || port > 65535) return SysError{"connect", EINVAL};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Takes the first IPv4 address the resolver gives; when resolving fails, a dotted numeric
  // address is still accepted through inet_pton. If both fail the result is EHOSTUNREACH under the
  // "getaddrinfo" label.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  } else {
    if (res != nullptr) ::freeaddrinfo(res);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
      return SysError{"getaddrinfo", EHOSTUNREACH};
  }

  // Non-blocking, so connect returns EINPROGRESS at once and finishConnect can enforce
  // `timeout_ms`.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail("connect");
    if (Status st = finishConnect(fd.get(), timeout_ms); !st.ok()) return st.error();
  }
  // The socket is made blocking again once connected, so the caller's later sends and receives
  // wait as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl");
  // A collector that stops reading must not stall the sender.
  setTimeOption(fd.get(), SO_SNDTIMEO, timeout_ms);
  return fd;
}

// Retries only on EINTR. The peer's host and port are numeric strings from getnameinfo and stay
// empty if it fails; the new socket is close-on-exec through accept4.
Result<Accepted> acceptOn(int fd) {
  // 128 bytes hold any socket address the resolver can give us.
  sockaddr_storage peer;
  static_assert(sizeof peer >= 128);
  for (;;) {
    socklen_t len = sizeof peer;
    int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      Accepted out{UniqueFd(s), {}, {}};
      char h[1025];
      char p[32];
      if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, h, sizeof h, p, sizeof p,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        out.host = h;
        out.port = p;
      }
      return out;
    }
    if (errno != EINTR) return fail("accept");
  }
}

// Watches at most the first two descriptors; any further ones are ignored, and result slot i
// belongs to fds position i. A negative `timeout_ms` waits without limit.
Result<std::array<bool, 2>> waitReadable(std::initializer_list<int> fds, long long timeout_ms) {
  pollfd p[2];
  const int count = static_cast<int>(std::min<std::size_t>(fds.size(), 2));
  for (int i = 0; i < count; ++i) p[i] = {fds.begin()[i], POLLIN, 0};
  std::array<bool, 2> ready{false, false};
  // A fixed deadline lets each retry wait only what is left: with 200 ms and an interruption at
  // 150 ms the next poll waits 50 ms.
  const long long deadline = timeout_ms < 0 ? -1 : nowMs() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (deadline >= 0) {
      long long left = std::max(0LL, deadline - nowMs());
      // poll takes an int, so a longer remainder is capped at INT_MAX and the loop waits again.
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    int n = ::poll(p, static_cast<nfds_t>(count), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (n == 0) {
      // poll may wake early by rounding; wait out the rest of the limit.
      if (deadline >= 0 && nowMs() < deadline) continue;
      return ready;
    }
    for (int i = 0; i < count; ++i) {
      // A hang-up or error is "readable": the receive then reports it.
      ready[static_cast<std::size_t>(i)] =
          p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return ready;
  }
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; fewer than `len` bytes
// may be sent.
Result<std::size_t> sendSome(int fd, const void* buf, std::size_t len) {
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n < 0) return fail("send");
  return static_cast<std::size_t>(n);
}

// MSG_DONTWAIT makes a full send buffer fail with EAGAIN at once, even on a blocking socket.
Result<std::size_t> sendSomeNow(int fd, const void* buf, std::size_t len) {
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return fail("send");
  return static_cast<std::size_t>(n);
}

// An interrupted wait reads as "not writable", the same as a timeout.
Result<bool> waitWritable(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return fail("poll");
  }
  return n > 0;
}

// Loops over partial sends and interruptions. A send that takes no bytes becomes EIO so the loop
// cannot spin; when SO_SNDTIMEO runs out, the EAGAIN it gives ends the loop as an error.
Status sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("send");
    }
    if (n == 0) return SysError{"send", EIO};
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// EAGAIN also comes from a blocking socket whose SO_RCVTIMEO ran out, so a receive timeout reads
// as kWouldBlock, not as data or an end.
Result<Received> recvSome(int fd, void* buf, std::size_t len, bool dont_wait) {
  ssize_t n = ::recv(fd, buf, len, dont_wait ? MSG_DONTWAIT : 0);
  if (n > 0) return Received{RecvState::kData, static_cast<std::size_t>(n)};
  if (n == 0) return Received{RecvState::kClosed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{RecvState::kWouldBlock, 0};
  return fail("recv");
}

// The peer then reads the end of the stream, while this side can still receive.
Status shutdownWrite(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return fail("shutdown");
  return {};
}

// Copies the address bytes as the kernel reports them: an IPv4-mapped IPv6 peer stays AF_INET6
// here, unlike in addressOf. Other families set only `family`.
Result<PeerAddr> peerAddress(int fd) {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return fail("getpeername");
  PeerAddr out;
  out.family = peer.ss_family;
  if (peer.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
    std::memcpy(out.bytes.data(), &in4->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  }
  return out;
}

namespace {

// The address of a socket address, an IPv4-mapped IPv6 one as IPv4.
PeerAddr addressOf(const sockaddr* sa) {
  PeerAddr out;
  if (sa->sa_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      out.family = AF_INET;
      std::memcpy(out.bytes.data(), a6.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.bytes.data(), a6.s6_addr, 16);
    }
  }
  return out;
}

}  // namespace

bool resolvesTo(const std::string& host, const PeerAddr& addr) {
  // The peer as a socket address, so both sides are read the same way.
  sockaddr_storage peer{};
  if (addr.family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, addr.bytes.data(), 4);
  } else if (addr.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, addr.bytes.data(), 16);
  } else {
    return false;
  }
  const PeerAddr want = addressOf(reinterpret_cast<const sockaddr*>(&peer));
  auto list = resolve(host.c_str(), nullptr, 0, false);
  if (!list.ok()) return false;
  for (const ResolvedAddr& r : list.value()) {
    // An entry too short to carry a family field is skipped.
    if (r.addr.size() < sizeof(sockaddr)) continue;
    sockaddr_storage one{};
    std::memcpy(&one, r.addr.data(), std::min(r.addr.size(), sizeof one));
    const PeerAddr got = addressOf(reinterpret_cast<const sockaddr*>(&one));
    // Only as many bytes as the family uses are compared, 4 for IPv4 and 16 for IPv6.
    const std::size_t n = got.family == AF_INET ? 4 : 16;
    if (got.family == want.family && std::memcmp(got.bytes.data(), want.bytes.data(), n) == 0) {
      return true;
    }
  }
  return false;
}

// Reads the status flags first so only O_NONBLOCK changes.
Status setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail("fcntl");
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail("fcntl");
  return {};
}

// A wait asking for neither direction gets fd -1, which poll skips, so its result stays all false;
// ready[i] belongs to waits[i]. An interruption returns every entry as not ready, with no retry.
Result<std::vector<IoReady>> waitForIo(const std::vector<IoWait>& waits, long long timeout_ms) {
  std::vector<pollfd> pfds;
  pfds.reserve(waits.size());
  for (const IoWait& w : waits) {
    const short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    pfds.push_back({events != 0 ? w.fd : -1, events, 0});  // poll ignores negative fds
  }
  std::vector<IoReady> ready(waits.size());
  // A negative limit waits without end; longer limits are capped to fit poll's int.
  const int wait = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long long>(timeout_ms, INT_MAX));
  int rc = ::poll(pfds.data(), pfds.size(), wait);
  if (rc < 0) {
    if (errno == EINTR) return ready;
    return fail("poll");
  }
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    if (pfds[i].fd < 0) continue;
    const short r = pfds[i].revents;
    // A hang-up or error counts as both readable and writable, so the caller's next call reports
    // it.
    ready[i].read = waits[i].read && (r & (POLLIN | POLLHUP | POLLERR)) != 0;
    ready[i].write = waits[i].write && (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
  return ready;
}

std::optional<PeerAddr> parseNumericAddress(const std::string& text) {
  PeerAddr out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// Reads back the port the kernel chose for a socket bound to port 0, converted from network byte
// order.
Result<int> localPort(int fd) {
  sockaddr_storage me;
  socklen_t len = sizeof me;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return fail("getsockname");
  if (me.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&me)->sin_port);
  if (me.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&me)->sin6_port);
  return SysError{"getsockname", EAFNOSUPPORT};
}

// Process-wide: writes that do not pass MSG_NOSIGNAL then fail with EPIPE as well instead of
// ending the process.
void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qx::platform
