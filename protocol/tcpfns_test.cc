#include "protocol/tcpfns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace qx {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A socket bound to a loopback address, port 0; listening unless told not
// to. Invalid when the address family is not available here.
UniqueFd loopbackSocket(const char* addr, int family, bool listen = true) {
  auto list = platform::resolve(addr, "0", family, true);
  if (!list.ok() || list->empty()) return UniqueFd();
  const platform::ResolvedAddr& a = list->front();
  UniqueFd s = platform::createSocket(a.family, a.socktype, a.protocol).valueOr(UniqueFd());
  if (!s.valid() || !platform::bindTo(s.get(), a).ok()) return UniqueFd();
  if (listen && !platform::listenOn(s.get(), 8).ok()) return UniqueFd();
  return s;
}

std::string portOf(int fd) { return std::to_string(platform::localPort(fd).valueOr(-1)); }

// A connected TCP pair over 127.0.0.1: client side and accepted side.
struct Conn {
  UniqueFd client;
  UniqueFd server;
};

Conn connectedPair() {
  UniqueFd listener = loopbackSocket("127.0.0.1", platform::kFamilyInet);
  EXPECT_TRUE(listener.valid());
  Conn c;
  c.client = UniqueFd(Connect("127.0.0.1", portOf(listener.get()).c_str(), 1, nullptr));
  c.server = UniqueFd(AcceptClient(listener.get(), 5, -1));
  EXPECT_TRUE(c.client.valid());
  EXPECT_TRUE(c.server.valid());
  return c;
}

// The text a raise of `number` with these inserts carries.
template <class... A>
std::string messageText(int number, const A&... inserts) {
  return msgGet(number, inserts...);
}

// Restores the process-wide socket side after a test changes it.
class SideGuard {
 public:
  SideGuard() : saved_(socketSide()) {}
  ~SideGuard() { setSocketSide(saved_); }

 private:
  SocketSide saved_;
};

TEST(Connect, RefusedPortFailsAfterOnePassWhateverTheAttempts) {
  // Bound but not listening: connecting is refused, and nobody else can take
  // the port meanwhile.
  UniqueFd closed = loopbackSocket("127.0.0.1", platform::kFamilyInet, false);
  ASSERT_TRUE(closed.valid());
  const std::string port = portOf(closed.get());
  for (int attempts : {0, 1, 5}) {
    SCOPED_TRACE(attempts);
    auto t0 = Clock::now();
    try {
      Connect("127.0.0.1", port.c_str(), attempts, nullptr);
      ADD_FAILURE() << "connected to a closed port";
    } catch (const QXException& e) {
      EXPECT_EQ(messageText(msg::kConnectFailed, "127.0.0.1", port), e.getMessage());
    }
    // A refused connection starts no further pass (each would pause >= 1 s).
    EXPECT_LT(secondsSince(t0), 0.9);
  }
}

TEST(Connect, FurtherPassesOnlyAfterTimeOutsWithGrowingPauses) {
  enum Outcome { kTimedOut, kRefused, kConnected };
  struct Case {
    const char* name;
    int attempts;
    std::vector<Outcome> outcomes;  // of the passes, in order
    int want_passes;
    std::vector<long> want_pauses;
    int want_result;
  };
  const Case kCases[] = {
      {"all time out",
       4,
       {kTimedOut, kTimedOut, kTimedOut, kTimedOut, kTimedOut},
       4,
       {1000, 2000, 3000},
       -1},
      {"refused ends at once", 4, {kRefused, kTimedOut}, 1, {}, -1},
      {"time-out, then refused", 4, {kTimedOut, kRefused, kTimedOut}, 2, {1000}, -1},
      {"time-out, then connected", 3, {kTimedOut, kConnected}, 2, {1000}, 7},
      {"attempts 0 is one pass", 0, {kTimedOut, kTimedOut}, 1, {}, -1},
      {"negative attempts is one pass", -3, {kTimedOut, kTimedOut}, 1, {}, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int passes = 0;
    std::vector<long> pauses;
    int result = tcpfns_detail::connectPasses(
        c.attempts,
        [&](bool* keep_trying) {
          Outcome o = c.outcomes[std::min<std::size_t>(passes, c.outcomes.size() - 1)];
          ++passes;
          if (o == kConnected) return 7;
          *keep_trying = o == kTimedOut;
          return -1;
        },
        [&](long ms) { pauses.push_back(ms); });
    EXPECT_EQ(c.want_passes, passes);
    EXPECT_EQ(c.want_pauses, pauses);
    EXPECT_EQ(c.want_result, result);
  }
}

TEST(Connect, MissingOrNonNumericPortRaisesConnectFailedOrResolverMessage) {
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    std::string want;
  };
  const Case kCases[] = {
      {"no port", "somehost", nullptr, messageText(msg::kConnectFailed, "somehost", "<null>")},
      {"empty port, no host", "", "", messageText(msg::kConnectFailed, "<null>", "<null>")},
      {"port not numeric", "127.0.0.1", "http",
       messageText(msg::kSystemFunction, "TCP/IP", "getaddrinfo")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      Connect(c.host, c.port, 1, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const QXException& e) {
      EXPECT_EQ(c.want, e.getMessage());
    }
  }
}

TEST(Connect, ReportsTheFamilyThatConnected) {
  struct Case {
    const char* addr;
    int family;
  };
  const Case kCases[] = {{"127.0.0.1", platform::kFamilyInet}, {"::1", platform::kFamilyInet6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr);
    UniqueFd listener = loopbackSocket(c.addr, c.family);
    if (!listener.valid()) continue;  // no IPv6 loopback on this host
    int family = 0;
    UniqueFd s(Connect(c.addr, portOf(listener.get()).c_str(), 1, &family));
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(c.family, family);
    EXPECT_EQ(0, setKeepAlive(s.get()));
  }
}

TEST(InitSockSv, ListensOnLoopbackAndReportsTheFamily) {
  int sock = -1;
  int family = platform::kFamilyInet;
  InitSockSv("0", &sock, 1, &family, 0);
  UniqueFd listener(sock);
  ASSERT_TRUE(listener.valid());
  EXPECT_EQ(platform::kFamilyInet, family);
  UniqueFd client(Connect("127.0.0.1", portOf(listener.get()).c_str(), 1, nullptr));
  UniqueFd accepted(AcceptClient(listener.get(), 5, -1));
  EXPECT_TRUE(accepted.valid());
}

TEST(InitSockSv, PortInUseFailsQuietlyOrRaises) {
  UniqueFd taken = loopbackSocket("127.0.0.1", platform::kFamilyInet);
  ASSERT_TRUE(taken.valid());
  const std::string port = portOf(taken.get());

  int sock = 12345;
  int family = platform::kFamilyInet;
  InitSockSv(port.c_str(), &sock, 1, &family, 1);
  EXPECT_EQ(-1, sock);

  try {
    InitSockSv(port.c_str(), &sock, 1, &family, 0);
    ADD_FAILURE() << "bound a port in use";
  } catch (const QXException& e) {
    EXPECT_EQ(messageText(msg::kSystemFunction, "TCP/IP", "socket, setsockopt, or bind"),
              e.getMessage());
  }
  EXPECT_EQ(-1, sock);

  InitSockSv("not-a-port", &sock, 1, &family, 1);
  EXPECT_EQ(-1, sock);
}

TEST(InitSockSv, EachFamilyGetsItsOwnLoopbackListener) {
  // The server opens one listener per family, quietly. Where "localhost" has
  // no IPv6 address the IPv6 one is simply absent.
  int s4 = -1;
  int family4 = platform::kFamilyInet;
  InitSockSv("0", &s4, 1, &family4, 1);
  UniqueFd v4(s4);
  ASSERT_TRUE(v4.valid());
  EXPECT_EQ(platform::kFamilyInet, family4);

  int s6 = 12345;
  int family6 = platform::kFamilyInet6;
  InitSockSv(portOf(v4.get()).c_str(), &s6, 1, &family6, 1);
  UniqueFd v6(s6);
  if (!v6.valid()) {
    EXPECT_EQ(-1, s6);
    GTEST_SKIP() << "\"localhost\" has no IPv6 address on this host";
  }
  EXPECT_EQ(platform::kFamilyInet6, family6);
  UniqueFd c6(Connect("::1", portOf(v6.get()).c_str(), 1, nullptr));
  UniqueFd a6(AcceptClient(v6.get(), 5, -1));
  EXPECT_TRUE(a6.valid());
}

TEST(AcceptClient, AlternatesBetweenTwoReadyListeners) {
  UniqueFd l4 = loopbackSocket("127.0.0.1", platform::kFamilyInet);
  UniqueFd l6 = loopbackSocket("::1", platform::kFamilyInet6);
  ASSERT_TRUE(l4.valid());
  const char* addr6 = "::1";
  if (!l6.valid()) {
    addr6 = "127.0.0.1";
    // Without IPv6 loopback the alternation is shown on two IPv4 listeners.
    l6 = loopbackSocket("127.0.0.1", platform::kFamilyInet);
    ASSERT_TRUE(l6.valid());
  }
  const std::string p4 = portOf(l4.get());
  const std::string p6 = portOf(l6.get());
  std::vector<UniqueFd> clients;
  // Four connections wait on the first listener, two on the second.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(Connect("127.0.0.1", p4.c_str(), 1, nullptr));
    if (i < 2) clients.emplace_back(Connect(addr6, p6.c_str(), 1, nullptr));
  }
  // Both listeners now have connections waiting: every accept takes the other
  // listener than the one before, starting from either.
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    UniqueFd a(AcceptClient(l4.get(), 5, l6.get()));
    ASSERT_TRUE(a.valid());
    order.push_back(portOf(a.get()));
  }
  for (int i = 1; i < 4; ++i) EXPECT_NE(order[i - 1], order[i]) << i;
  // The higher-numbered listener is taken when the flag is clear, which is
  // every second call.
  const std::string hi = l4.get() > l6.get() ? p4 : p6;
  EXPECT_TRUE(order[0] == hi || order[1] == hi);

  // One ready listener is taken whatever the alternation says.
  for (int i = 0; i < 2; ++i) {
    UniqueFd a(AcceptClient(l4.get(), 5, l6.get()));
    EXPECT_EQ(p4, portOf(a.get())) << i;
  }
}

TEST(AcceptClient, TimesOutWithMinusTwoAndTakesTheOnlyListener) {
  UniqueFd l = loopbackSocket("127.0.0.1", platform::kFamilyInet);
  ASSERT_TRUE(l.valid());
  auto t0 = Clock::now();
  EXPECT_EQ(-2, AcceptClient(l.get(), 1, -1));
  EXPECT_GE(secondsSince(t0), 0.95);

  // No time limit and one listener absent: accept on the other directly.
  UniqueFd c(Connect("127.0.0.1", portOf(l.get()).c_str(), 1, nullptr));
  UniqueFd a(AcceptClient(-1, -1, l.get()));
  EXPECT_TRUE(a.valid());

  // Nothing to accept on at all fails instead of waiting for ever; a failed
  // accept returns -1 and leaves its reason in errno for the dispatcher.
  platform::setLastErrno(0);
  EXPECT_EQ(-1, AcceptClient(-1, -1, -1));
  EXPECT_EQ(platform::kErrBadFd, platform::lastErrno());
  EXPECT_LT(WaitReadable(-1, -1, -1, nullptr), 0);
  UniqueFd not_listening = loopbackSocket("127.0.0.1", platform::kFamilyInet, false);
  platform::setLastErrno(0);
  EXPECT_EQ(-1, AcceptClient(not_listening.get(), -1, -1));
  EXPECT_NE(0, platform::lastErrno());
}

TEST(RecvData, ReceivesSegmentsUntilTheWholeLength) {
  for (int timeout : {-1, 5}) {
    SCOPED_TRACE(timeout);
    Conn c = connectedPair();
    const std::string text = "0123456789abcdefghij";
    std::thread writer([&] {
      for (std::size_t at : {0, 7, 13}) {
        std::size_t n = at == 13 ? 7 : (at == 0 ? 7 : 6);
        SendData(c.client.get(), text.data() + at, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    char buf[21] = {};
    EXPECT_EQ(20u, RecvData(c.server.get(), buf, 20, timeout));
    writer.join();
    EXPECT_EQ(text, std::string(buf, 20));
    EXPECT_EQ(0u, RecvData(c.server.get(), buf, 0, timeout));
  }
}

TEST(RecvData, BrokenConnectionRaisesTheSidesMessage) {
  SideGuard guard;
  struct Case {
    const char* name;
    SocketSide side;
    bool peer_closes;
    int want_code;
  };
  const Case kCases[] = {
      {"server, silent peer", SocketSide::kServer, false, msg::kClientConnBroken},
      {"client, silent peer", SocketSide::kClient, false, msg::kServerConnBroken},
      {"server, peer closed", SocketSide::kServer, true, msg::kClientConnBroken},
      {"client, peer closed", SocketSide::kClient, true, msg::kServerConnBroken},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setSocketSide(c.side);
    Conn conn = connectedPair();
    SendData(conn.client.get(), "abc", 3);
    if (c.peer_closes) conn.client.reset();
    char buf[8];
    auto t0 = Clock::now();
    try {
      // A closed peer fails at once; a silent one after the 1-second wait.
      RecvData(conn.server.get(), buf, 8, c.peer_closes ? -1 : 1);
      ADD_FAILURE() << "received 8 bytes";
    } catch (const QXException& e) {
      EXPECT_EQ(c.want_code, e.code);
      EXPECT_EQ(messageText(c.want_code), e.getMessage());
    }
    double took = secondsSince(t0);
    if (c.peer_closes) {
      EXPECT_LT(took, 0.9);
    } else {
      EXPECT_GE(took, 0.95);
      EXPECT_LT(took, 5.0);
    }
  }
}

TEST(RecvData, ReceiveTimeLimitOfTheSocketEndsAnUntimedReceive) {
  // The worker bounds its reads with a time limit on the socket itself; when
  // it runs out the receive must fail, not be retried.
  Conn c = connectedPair();
  ASSERT_TRUE(platform::setReceiveTimeout(c.server.get(), 1).ok());
  char buf[4];
  auto t0 = Clock::now();
  EXPECT_THROW(RecvData(c.server.get(), buf, sizeof buf, -1), QXException);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(SendData, MovesLargeBuffersWhole) {
  // Odd size and an offset start, so pieces end at 64 KiB address
  // boundaries in the middle of the buffer.
  std::vector<unsigned char> data(3 * 1024 * 1024 + 12345);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 131 + (i >> 16));
  // Received without and with a time limit per wait.
  for (int timeout : {-1, 5}) {
    SCOPED_TRACE(timeout);
    Conn c = connectedPair();
    std::vector<unsigned char> got(data.size() - 3);
    std::thread reader([&] { RecvData(c.server.get(), got.data(), got.size(), timeout); });
    SendData(c.client.get(), data.data() + 3, data.size() - 3);
    reader.join();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3));
  }
}

TEST(SendData, PiecesStayWithinTheLimitAndTheBoundaries) {
  auto at = [](std::uintptr_t a) { return reinterpret_cast<const void*>(a); };
  struct Case {
    std::uintptr_t addr;
    std::size_t remaining;
    std::size_t want;
  };
  const Case kCases[] = {
      {0x10000, 100000, kMaxPiece},
      {0x10000, 10, 10},
      {0x1FF00, 100000, 0x100},  // ends at the next 64 KiB boundary
      {0x1FFFF, 100000, 1},
      {0x20000 - kMaxPiece, kMaxPiece + 5, kMaxPiece},
      {0x12345, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(c.want, sendPieceLength(at(c.addr), c.remaining));
  }
  // 100,000 bytes take at least four pieces, none over the limit, none
  // crossing a boundary.
  std::uintptr_t a = 0x30000 + 77;
  std::size_t left = 100000;
  int pieces = 0;
  while (left > 0 && pieces < 100) {
    std::size_t n = sendPieceLength(at(a), left);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, kMaxPiece);
    EXPECT_EQ(a / 65536, (a + n - 1) / 65536);
    a += n;
    left -= n;
    ++pieces;
  }
  EXPECT_EQ(0u, left);
  EXPECT_GE(pieces, 4);
}

TEST(SendData, PeerGoneRaisesInsteadOfKillingTheProcess) {
  Conn c = connectedPair();
  c.server.reset();
  std::vector<unsigned char> data(256 * 1024, 'x');
  bool raised = false;
  // The first send may still land in the socket buffer; a later one fails.
  for (int i = 0; i < 50 && !raised; ++i) {
    try {
      SendData(c.client.get(), data.data(), data.size());
    } catch (const QXException& e) {
      raised = true;
      EXPECT_NE(nullptr, std::strstr(e.getMessage(), "ZEBE-052")) << e.getMessage();
    }
  }
  EXPECT_TRUE(raised);
}

TEST(PeerAddress, FormatsBothFamiliesAndCutsToTheBuffer) {
  Conn c = connectedPair();
  char buf[64];
  EXPECT_STREQ("127.0.0.1", PeerAddress(c.server.get(), buf, sizeof buf));
  char small[4];
  EXPECT_STREQ("127", PeerAddress(c.server.get(), small, sizeof small));
  EXPECT_STREQ("", PeerAddress(-1, buf, sizeof buf));
  UniqueFd unconnected = loopbackSocket("127.0.0.1", platform::kFamilyInet);
  EXPECT_STREQ("", PeerAddress(unconnected.get(), buf, sizeof buf));

  UniqueFd l6 = loopbackSocket("::1", platform::kFamilyInet6);
  if (!l6.valid()) GTEST_SKIP() << "no IPv6 loopback on this host";
  UniqueFd c6(Connect("::1", portOf(l6.get()).c_str(), 1, nullptr));
  UniqueFd a6(AcceptClient(l6.get(), 5, -1));
  EXPECT_STREQ(" 0 0: 0 0: 0 0: 0 0: 0 0: 0 0: 0 0: 0 1", PeerAddress(a6.get(), buf, sizeof buf));
}

TEST(SocketErrorText, GivesSystemAndResolverTexts) {
  std::string refused = SocketErrorText(platform::kErrRefused);
  EXPECT_NE(std::string::npos, refused.find("refused")) << refused;
  // Resolver codes are negative.
  std::string resolver = SocketErrorText(-2);
  EXPECT_FALSE(resolver.empty());
  EXPECT_NE(refused, resolver);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A frame as ReceiveBuffer reads it: a 20-byte header whose bytes 4..7 hold
// the body length big-endian, then the body.
std::string rawFrame(std::size_t body, char fill) {
  std::string f(20 + body, fill);
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((body >> (8 * (3 - i))) & 0xFF);
  return f;
}

TEST(ReceiveBuffer, TakesRunsOfFramesInOneReceiveAndServesOnlyItsSocket) {
  Conn c = connectedPair();
  Conn other = connectedPair();
  const std::string small = rawFrame(8, 'a');
  const std::string empty = rawFrame(0, 'b');
  const std::string large = rawFrame(300000, 'c');  // more than the buffer holds
  ReceiveBuffer ahead(c.server.get());
  EXPECT_FALSE(frameBuffered(c.server.get()));
  std::thread writer([&] {
    const std::string all = small + empty + large;
    SendData(c.client.get(), all.data(), all.size());
  });
  std::string got(small.size(), '\0');
  RecvData(c.server.get(), got.data(), got.size(), 5);
  EXPECT_EQ(small, got);
  // The frames that came with the first one are here without a receive.
  EXPECT_TRUE(frameBuffered(c.server.get()));
  got.assign(empty.size(), '\0');
  RecvData(c.server.get(), got.data(), got.size(), 5);
  EXPECT_EQ(empty, got);
  got.assign(large.size(), '\0');
  RecvData(c.server.get(), got.data(), got.size(), 5);
  EXPECT_EQ(large, got);
  writer.join();
  EXPECT_EQ(0u, ahead.buffered());

  // Another socket is read as it always was.
  SendData(other.client.get(), "xyz", 3);
  char three[3] = {};
  RecvData(other.server.get(), three, 3, 5);
  EXPECT_EQ("xyz", std::string(three, 3));
  EXPECT_FALSE(frameBuffered(other.server.get()));

  // A new connection never sees what was read ahead of the old one.
  const std::string next = rawFrame(30, 'd');
  SendData(c.client.get(), next.data(), next.size());
  char ten[10] = {};
  RecvData(c.server.get(), ten, sizeof ten, 5);
  EXPECT_EQ(next.size() - sizeof ten, ahead.buffered());
  ahead.rebind(other.server.get());
  EXPECT_EQ(0u, ahead.buffered());
}

}  // namespace
}  // namespace qx
