/*
 * Checks addressText on fixed byte patterns and peerText on real loopback connections over IPv4
 * and IPv6. The connection test listens on port "0" so the system picks a free port, reads that
 * port back, then connects and accepts. It formats the accepted socket's peer, and skips when a
 * loopback address cannot be resolved or bound.
 */
#include "server/common/address_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace qx {
namespace {

TEST(AddressText, AddressesInTheirShortTextForm) {
  struct Case {
    int family;
    std::vector<unsigned char> bytes;
    std::string want;
  };
  const int v4 = platform::kFamilyInet;
  const int v6 = platform::kFamilyInet6;
  const Case kCases[] = {
      {v4, {127, 0, 0, 1}, "127.0.0.1"},
      {v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {v6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // The longest run of zeros is the one shortened; a single zero is not.
      {v6, {0x20, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "2001:0:1::1:0"},
      {v6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {v6, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6},
       "2001:db8:1:2:3:4:5:6"},
      {0, {1, 2, 3, 4}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    platform::PeerAddr address;
    address.family = c.family;
    // Only as many bytes as the case lists are copied into the address.
    std::copy(c.bytes.begin(), c.bytes.end(), address.bytes.begin());
    EXPECT_EQ(c.want, addressText(address));
  }
}

// The peer of a real connection over each loopback family, in the form the
// log writes (never the blank-padded form of the transport's trace).
TEST(AddressText, PeerOfAConnectedSocket) {
  struct Case {
    const char* host;
    int family;
    const char* want;
  };
  const Case kCases[] = {{"127.0.0.1", platform::kFamilyInet, "127.0.0.1"},
                         {"::1", platform::kFamilyInet6, "::1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    auto where = platform::resolve(c.host, "0", c.family, true);
    if (!where.ok() || where->empty()) GTEST_SKIP() << "no loopback address " << c.host;
    const platform::ResolvedAddr& a = where->front();
    platform::Result<platform::UniqueFd> listener =
        platform::createSocket(a.family, a.socktype, a.protocol);
    ASSERT_TRUE(listener.ok());
    if (!platform::bindTo(listener->get(), a).ok()) GTEST_SKIP() << "cannot bind " << c.host;
    ASSERT_TRUE(platform::listenOn(listener->get(), 1).ok());
    // valueOr(0) turns a failed read into port 0, and the connect then fails its assertion.
    const std::string port = std::to_string(platform::localPort(listener->get()).valueOr(0));
    auto to = platform::resolve(c.host, port.c_str(), c.family, false);
    ASSERT_TRUE(to.ok() && !to->empty());
    platform::Result<platform::UniqueFd> client =
        platform::createSocket(a.family, a.socktype, a.protocol);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(platform::connectTo(client->get(), to->front()).ok());
    platform::Result<platform::Accepted> accepted = platform::acceptOn(listener->get());
    ASSERT_TRUE(accepted.ok());
    // The accepted socket's peer is the client, which connected from the same loopback address.
    EXPECT_EQ(c.want, peerText(accepted->socket.get()));
  }
  // -1 is not a socket, so reading its peer fails and the text is empty.
  EXPECT_EQ("", peerText(-1));
}

}  // namespace
}  // namespace qx
