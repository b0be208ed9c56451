// Stream sockets on loopback: resolving, refused and made connections,
// waits and receives that end by time, by data or by the peer's close, the
// trace collector's timed connect.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace qx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the descriptor flags (F_GETFD), where FD_CLOEXEC lives, not the status flags; a failed
// fcntl counts as not set.
bool isCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Gives -1 when getsockopt fails, a value none of the options checked here can legitimately hold.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// A listening (or only bound) socket on 127.0.0.1, port 0.
UniqueFd loopback(bool listen) {
  // Port "0" lets the kernel pick a free port, and `passive` asks for a bindable address;
  // localPort reads the chosen port back.
  auto list = resolve("127.0.0.1", "0", kFamilyInet, true);
  EXPECT_TRUE(list.ok());
  if (!list.ok() || list->empty()) return UniqueFd();
  const ResolvedAddr& a = list->front();
  Result<UniqueFd> s = createSocket(a.family, a.socktype, a.protocol);
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return UniqueFd();
  EXPECT_TRUE(setReuseAddr(s->get()).ok());
  EXPECT_TRUE(bindTo(s->get(), a).ok());
  // A socket that is only bound has a port nobody listens on, so connecting to it is refused at
  // once.
  if (listen) {
    EXPECT_TRUE(listenOn(s->get(), 4).ok());
  }
  return std::move(s).value();
}

// Rebuilds a connectable address from the port the kernel chose; port 0 stands in when localPort
// fails.
ResolvedAddr addressOf(const UniqueFd& s) {
  auto list = resolve("127.0.0.1", std::to_string(localPort(s.get()).valueOr(0)).c_str(),
                      kFamilyInet, false);
  return list.ok() && !list->empty() ? list->front() : ResolvedAddr();
}

TEST(PlatformSocket, ResolvesNumericAddressesAndRefusesNamedServices) {
  auto list = resolve("127.0.0.1", "8080", kFamilyInet, false);
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(kFamilyInet, list->front().family);
  EXPECT_FALSE(list->front().addr.empty());

  // Ports are always decimal numbers: a service name is a resolver error.
  auto named = resolve("127.0.0.1", "http", kFamilyInet, false);
  ASSERT_FALSE(named.ok());
  // Resolver codes are EAI_ values, negative on glibc, so they cannot be mistaken for an errno.
  EXPECT_LT(named.error().code, 0);
  EXPECT_FALSE(resolverErrorText(named.error().code).empty());
}

TEST(PlatformSocket, NameResolvesToAnAddressOrNot) {
  PeerAddr v4;
  v4.family = kFamilyInet;
  v4.bytes = {127, 0, 0, 1};
  PeerAddr mapped;  // ::ffff:127.0.0.1, as a dual-stack socket reports it
  mapped.family = kFamilyInet6;
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  PeerAddr v6;
  v6.family = kFamilyInet6;
  v6.bytes[15] = 1;  // ::1
  struct Case {
    const char* host;
    const PeerAddr* addr;
    bool want;
  };
  const Case kCases[] = {
      {"127.0.0.1", &v4, true},         {"127.0.0.1", &mapped, true},
      {"::ffff:127.0.0.1", &v4, true},  {"::1", &v6, true},
      {"127.0.0.2", &v4, false},        {"::1", &v4, false},
      {"name.invalid", &v4, false},     {"", &v4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.want, resolvesTo(c.host, *c.addr));
  }
}

TEST(PlatformSocket, ConnectTellsRefusedFromConnected) {
  UniqueFd bound_only = loopback(false);
  UniqueFd listener = loopback(true);
  Result<UniqueFd> a = createSocket(kFamilyInet, SOCK_STREAM, 0);
  ASSERT_TRUE(a.ok());
  // The bound-only socket's port has no listener, so the kernel answers with a refusal.
  Status refused = connectTo(a->get(), addressOf(bound_only));
  EXPECT_STREQ("connect", refused.error().call);
  EXPECT_EQ(kErrRefused, refused.code());
  Result<UniqueFd> b = createSocket(kFamilyInet, SOCK_STREAM, 0);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(connectTo(b->get(), addressOf(listener)).ok());
  Result<Accepted> c = acceptOn(listener.get());
  ASSERT_TRUE(c.ok()) << describe(c.error());
  EXPECT_EQ("127.0.0.1", c->host);
  // The accepted peer's port, as getnameinfo wrote it, is the client socket's own local port.
  EXPECT_EQ(std::to_string(localPort(b->get()).valueOr(-1)), c->port);

  // Every descriptor this layer makes is close-on-exec.
  EXPECT_TRUE(isCloseOnExec(b->get()));
  EXPECT_TRUE(isCloseOnExec(c->socket.get()));
  EXPECT_TRUE(isCloseOnExec(listener.get()));
  const int fd = c->socket.get();
  EXPECT_TRUE(setNoDelay(fd).ok());
  EXPECT_TRUE(setKeepAlive(fd, 30, 5, 4).ok());
  EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(30, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(5, intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(4, intOption(fd, IPPROTO_TCP, TCP_KEEPCNT));
  EXPECT_EQ(1, intOption(fd, IPPROTO_TCP, TCP_NODELAY));
  // A negative descriptor is reported as EBADF, mapped to kErrBadFd.
  EXPECT_EQ(kErrBadFd, setNoDelay(-1).code());
}

TEST(PlatformSocket, IPv6ListenerCanBeMadeIPv6Only) {
  auto list = resolve("::1", "0", kFamilyInet6, true);
  // Hosts without an IPv6 loopback cannot resolve "::1", so the case is skipped rather than
  // failed.
  if (!list.ok() || list->empty()) GTEST_SKIP() << "no IPv6 loopback on this host";
  const ResolvedAddr& a = list->front();
  Result<UniqueFd> s = createSocket(a.family, a.socktype, a.protocol);
  ASSERT_TRUE(s.ok()) << describe(s.error());
  EXPECT_TRUE(setV6Only(s->get()).ok());
  EXPECT_EQ(1, intOption(s->get(), IPPROTO_IPV6, IPV6_V6ONLY));
  EXPECT_TRUE(setReuseAddr(s->get()).ok());
  EXPECT_EQ(1, intOption(s->get(), SOL_SOCKET, SO_REUSEADDR));
}

TEST(PlatformSocket, WaitAndReceiveReportTimeoutsAndEndOfStream) {
  auto pair = socketPair();
  ASSERT_TRUE(pair.ok());
  const int a = pair->first.get();
  const int b = pair->second.get();
  EXPECT_TRUE(isCloseOnExec(a));

  auto t0 = Clock::now();
  auto ready = waitReadable({b}, 200);
  ASSERT_TRUE(ready.ok());
  // The 5 ms margin allows for clock granularity while still proving the wait did not end early.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(195));
  EXPECT_FALSE((*ready)[0]);

  char buf[8];
  // `dont_wait` on an empty socket returns at once with kWouldBlock instead of blocking.
  auto nothing = recvSome(b, buf, sizeof buf, /*dont_wait=*/true);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(RecvState::kWouldBlock, nothing->state);

  auto sent = sendSome(a, "xyz", 3);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(3u, *sent);
  // Only `b` has the three bytes pending, so slot 0 (`a`) stays false and slot 1 is true.
  ready = waitReadable({a, b}, 1000);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE((*ready)[0]);
  EXPECT_TRUE((*ready)[1]);
  auto got = recvSome(b, buf, sizeof buf, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(RecvState::kData, got->state);
  EXPECT_EQ(3u, got->bytes);

  // A receive wait limit that runs out reads as "would block", not as data
  // or an end.
  ASSERT_TRUE(setReceiveTimeout(b, 1).ok());
  t0 = Clock::now();
  auto timed_out = recvSome(b, buf, sizeof buf, false);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_EQ(RecvState::kWouldBlock, timed_out->state);
  // The 1 s limit, less a margin for clock granularity, shows the receive really waited before
  // reporting kWouldBlock.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));

  // After the peer shuts its side the stream reads as ended, and is readable.
  EXPECT_TRUE(shutdownWrite(a).ok());
  ready = waitReadable({b}, 1000);
  ASSERT_TRUE(ready.ok());
  // End of stream makes the socket readable though no data is pending.
  EXPECT_TRUE((*ready)[0]);
  auto ended = recvSome(b, buf, sizeof buf, false);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(RecvState::kClosed, ended->state);
}

TEST(PlatformSocket, SendToAClosedPeerFailsWithoutSignal) {
  ignoreSigpipe();
  auto pair = socketPair();
  ASSERT_TRUE(pair.ok());
  // Closing the second end makes the first end's sends fail with EPIPE.
  pair->second.reset();
  auto sent = sendSome(pair->first.get(), "x", 1);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(EPIPE, sent.error().code);
  Status all = sendAll(pair->first.get(), "xyz", 3);
  EXPECT_STREQ("send", all.error().call);
  EXPECT_EQ(EPIPE, all.code());
  EXPECT_FALSE(errorText(EPIPE).empty());
}

TEST(PlatformSocket, TimedConnectReachesAListenerAndGivesUpOnNone) {
  UniqueFd listener = loopback(true);
  const int port = localPort(listener.get()).valueOr(-1);
  ASSERT_GT(port, 0);
  Result<UniqueFd> to = connectTcp4("127.0.0.1", port, 2000);
  ASSERT_TRUE(to.ok()) << describe(to.error());
  EXPECT_TRUE(isCloseOnExec(to->get()));
  // connectTcp4 clears O_NONBLOCK after the timed connect.
  EXPECT_EQ(0, ::fcntl(to->get(), F_GETFL) & O_NONBLOCK) << "blocking again once connected";
  ASSERT_TRUE(sendAll(to->get(), "ping", 4).ok());
  Result<Accepted> peer = acceptOn(listener.get());
  ASSERT_TRUE(peer.ok());
  char buf[4];
  auto got = recvSome(peer->socket.get(), buf, sizeof buf, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ("ping", std::string(buf, got->bytes));

  // After the listener closes, nothing listens on that port any more, so the connect is refused.
  const int closed_port = port;
  listener.reset();
  peer->socket.reset();
  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  // 70000 is rejected before any connect, and the .invalid name neither resolves nor parses as a
  // number.
  const Case kCases[] = {
      {"nobody listens", "127.0.0.1", closed_port},
      {"port out of range", "127.0.0.1", 70000},
      {"no such host", "no.such.host.invalid", 1234},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(connectTcp4(c.host, c.port, 2000).ok());
  }
}

}  // namespace
}  // namespace qx::platform
