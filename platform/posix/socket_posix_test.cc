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

bool isCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// A listening (or only bound) socket on 127.0.0.1, port 0.
UniqueFd loopback(bool listen) {
  std::vector<ResolvedAddr> list;
  EXPECT_EQ(0, resolve("127.0.0.1", "0", kFamilyInet, true, &list));
  if (list.empty()) return UniqueFd();
  int err = 0;
  UniqueFd s(createSocket(list[0].family, list[0].socktype, list[0].protocol, &err));
  EXPECT_TRUE(s.valid()) << err;
  EXPECT_EQ(0, setReuseAddr(s.get()));
  EXPECT_EQ(0, bindTo(s.get(), list[0]));
  if (listen) {
    EXPECT_EQ(0, listenOn(s.get(), 4));
  }
  return s;
}

ResolvedAddr addressOf(const UniqueFd& s) {
  std::vector<ResolvedAddr> list;
  EXPECT_EQ(0, resolve("127.0.0.1", std::to_string(localPort(s.get())).c_str(), kFamilyInet, false,
                       &list));
  return list.empty() ? ResolvedAddr() : list[0];
}

TEST(PlatformSocket, ResolvesNumericAddressesAndRefusesNamedServices) {
  std::vector<ResolvedAddr> list;
  ASSERT_EQ(0, resolve("127.0.0.1", "8080", kFamilyInet, false, &list));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(kFamilyInet, list[0].family);
  EXPECT_FALSE(list[0].addr.empty());

  // Ports are always decimal numbers: a service name is a resolver error.
  int rc = resolve("127.0.0.1", "http", kFamilyInet, false, &list);
  EXPECT_LT(rc, 0);
  EXPECT_TRUE(list.empty());
  char text[256];
  resolverErrorText(rc, text, sizeof text);
  EXPECT_NE('\0', text[0]);
}

TEST(PlatformSocket, ConnectTellsRefusedFromConnected) {
  UniqueFd bound_only = loopback(false);
  UniqueFd listener = loopback(true);
  int err = 0;
  UniqueFd a(createSocket(kFamilyInet, SOCK_STREAM, 0, &err));
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(kErrRefused, connectTo(a.get(), addressOf(bound_only)));
  UniqueFd b(createSocket(kFamilyInet, SOCK_STREAM, 0, &err));
  EXPECT_EQ(0, connectTo(b.get(), addressOf(listener)));
  std::string host, port;
  UniqueFd c(acceptOn(listener.get(), &host, &port, &err));
  ASSERT_TRUE(c.valid()) << err;
  EXPECT_EQ("127.0.0.1", host);
  EXPECT_EQ(std::to_string(localPort(b.get())), port);

  // Every descriptor this layer makes is close-on-exec.
  EXPECT_TRUE(isCloseOnExec(b.get()));
  EXPECT_TRUE(isCloseOnExec(c.get()));
  EXPECT_TRUE(isCloseOnExec(listener.get()));
  EXPECT_EQ(0, setNoDelay(c.get()));
  EXPECT_EQ(0, setKeepAlive(c.get(), 30, 5, 4));
  EXPECT_EQ(1, intOption(c.get(), SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(30, intOption(c.get(), IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(5, intOption(c.get(), IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(4, intOption(c.get(), IPPROTO_TCP, TCP_KEEPCNT));
  EXPECT_EQ(1, intOption(c.get(), IPPROTO_TCP, TCP_NODELAY));
}

TEST(PlatformSocket, IPv6ListenerCanBeMadeIPv6Only) {
  std::vector<ResolvedAddr> list;
  if (resolve("::1", "0", kFamilyInet6, true, &list) != 0 || list.empty())
    GTEST_SKIP() << "no IPv6 loopback on this host";
  int err = 0;
  UniqueFd s(createSocket(list[0].family, list[0].socktype, list[0].protocol, &err));
  ASSERT_TRUE(s.valid()) << err;
  EXPECT_EQ(0, setV6Only(s.get()));
  EXPECT_EQ(1, intOption(s.get(), IPPROTO_IPV6, IPV6_V6ONLY));
  EXPECT_EQ(0, setReuseAddr(s.get()));
  EXPECT_EQ(1, intOption(s.get(), SOL_SOCKET, SO_REUSEADDR));
}

TEST(PlatformSocket, WaitAndReceiveReportTimeoutsAndEndOfStream) {
  int a = -1, b = -1;
  ASSERT_EQ(0, socketPair(&a, &b));
  UniqueFd fa(a), fb(b);
  EXPECT_TRUE(isCloseOnExec(a));

  bool ready[2] = {true, true};
  int err = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(0, waitReadable(&b, 1, 200, ready, &err));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(195));
  EXPECT_FALSE(ready[0]);

  char buf[8];
  EXPECT_EQ(-1, recvSome(b, buf, sizeof buf, true, &err));
  EXPECT_EQ(kErrWouldBlock, err);

  EXPECT_EQ(3, sendSome(a, "xyz", 3, &err));
  int both[2] = {a, b};
  EXPECT_EQ(1, waitReadable(both, 2, 1000, ready, &err));
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_EQ(3, recvSome(b, buf, sizeof buf, false, &err));

  // After the peer shuts its side the stream reads as ended, and is readable.
  EXPECT_EQ(0, shutdownWrite(a));
  EXPECT_EQ(1, waitReadable(&b, 1, 1000, ready, &err));
  EXPECT_EQ(0, recvSome(b, buf, sizeof buf, false, &err));
}

TEST(PlatformSocket, SendToAClosedPeerFailsWithoutSignal) {
  ignoreSigpipe();
  int a = -1, b = -1;
  ASSERT_EQ(0, socketPair(&a, &b));
  UniqueFd fa(a);
  closeSocket(b);
  int err = 0;
  EXPECT_EQ(-1, sendSome(a, "x", 1, &err));
  char text[256];
  errorText(err, text, sizeof text);
  EXPECT_NE('\0', text[0]);
  // A tiny buffer still gets a terminated (cut) text.
  char tiny[3] = {'x', 'x', 'x'};
  errorText(err, tiny, sizeof tiny);
  EXPECT_EQ('\0', tiny[2]);
}

}  // namespace
}  // namespace qx::platform
