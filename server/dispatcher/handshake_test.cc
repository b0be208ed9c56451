// The dispatcher's handshake reader over a real socket pair: limits per wait
// and for the whole handshake, size checks before allocation, frames that
// arrive in pieces, two frames one after the other.

#include "server/dispatcher/handshake.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "protocol/auth_packet.h"
#include "protocol/packet.h"
#include "server/common/client_address.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

class HandshakeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setPeerAuthenticated(false);
    auto pair = platform::socketPair();
    ASSERT_TRUE(pair.ok());
    server_ = std::move(pair->first);
    client_ = std::move(pair->second);
  }
  void TearDown() override { setPeerAuthenticated(true); }

  // The wire bytes of a packet as the client would send it.
  static std::vector<std::uint8_t> frameOf(Packet& p) {
    p.pack();
    std::vector<std::uint8_t> f(kFrameHeaderSize);
    putBe32(f.data(), kFrameMagic);
    putBe32(f.data() + 4, p.bodyLength());
    putBe32(f.data() + 8, kNotEnciphered);
    f.insert(f.end(), p.body(), p.body() + p.bodyLength());
    return f;
  }

  void send(const std::uint8_t* data, std::size_t len) {
    ASSERT_EQ(len, platform::sendSome(client_.get(), data, len).valueOr(0));
  }

  // Drives the reader as the dispatcher's loop does (wait for data or the
  // reader's deadline, take what arrived) until a frame is parsed into `p`:
  // 0, or the code of the raised exception.
  static int receiveCode(HandshakeReader& reader, int socket, Packet& p, PacketType type) {
    try {
      for (int pass = 0; pass < 100000; ++pass) {
        std::uint64_t now = platform::monotonicMillis();
        reader.checkDeadline(now);
        long long wait = static_cast<long long>(reader.deadlineMs() - now);
        platform::Result<std::array<bool, 2>> ready = platform::waitReadable({socket}, wait);
        if (ready.ok() && (*ready)[0] && reader.readAvailable()) {
          reader.parse(p, type);
          return 0;
        }
      }
      return -1;
    } catch (const QXException& e) {
      return e.code;
    }
  }

  platform::UniqueFd server_;
  platform::UniqueFd client_;
};

TEST_F(HandshakeReaderTest, ReadsAFrameThatArrivesInPieces) {
  CommPacket sent(COMM_TYPE_START, 5, "English", "ORV-1047", "ORV-850");
  std::vector<std::uint8_t> frame = frameOf(sent);
  std::thread writer([&] {
    for (std::size_t at = 0; at < frame.size(); at += 7) {
      send(frame.data() + at, std::min<std::size_t>(7, frame.size() - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  HandshakeReader reader(server_.get(), 2000, 5000);
  CommPacket got(COMM_TYPE_NONE);
  int code = receiveCode(reader, server_.get(), got, PacketType::kComm);
  writer.join();
  EXPECT_EQ(0, code);
  EXPECT_EQ(COMM_TYPE_START, got.command);
  EXPECT_EQ(5, got.intdata1);
  EXPECT_EQ("8.0.2.0.RTL", got.peerVersion());
}

TEST_F(HandshakeReaderTest, ReadsAnEncipheredAuthPacket) {
  AuthPacket sent("LAB\\ann", "pw", "DB", "tu", "tp", "");
  // Enciphered, as the client sends it.
  sent.send(client_.get(), 1);
  HandshakeReader reader(server_.get(), 2000, 5000);
  AuthPacket got{std::string(), std::string()};
  ASSERT_EQ(0, receiveCode(reader, server_.get(), got, PacketType::kAuth));
  EXPECT_EQ("LAB\\ann", got.user.value_or(""));
  EXPECT_EQ("pw", got.password.value_or(""));
  EXPECT_EQ("tp", got.ctPassword.value_or(""));
  EXPECT_FALSE(got.webUrl.has_value());
}

TEST_F(HandshakeReaderTest, SilencePassingTheWaitLimitBreaksTheConnection) {
  CommPacket sent(COMM_TYPE_START);
  std::vector<std::uint8_t> frame = frameOf(sent);
  // Half a header, then nothing.
  send(frame.data(), 10);
  HandshakeReader reader(server_.get(), 200, 5000);
  CommPacket got(COMM_TYPE_NONE);
  auto start = Clock::now();
  EXPECT_EQ(msg::kClientConnBroken, receiveCode(reader, server_.get(), got, PacketType::kComm));
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(s, 0.18);
  EXPECT_LT(s, 2.0);
}

TEST_F(HandshakeReaderTest, TricklingPeerIsCutOffByTheTotalDeadline) {
  CommPacket sent(COMM_TYPE_START);
  std::vector<std::uint8_t> frame = frameOf(sent);
  // One byte every 50 ms never trips the 200 ms wait limit; the 600 ms
  // deadline ends it long before the frame is complete.
  std::thread writer([&] {
    for (std::size_t i = 0; i < 30 && i < frame.size(); ++i) {
      if (platform::sendSome(client_.get(), frame.data() + i, 1).valueOr(0) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  HandshakeReader reader(server_.get(), 200, 600);
  CommPacket got(COMM_TYPE_NONE);
  auto start = Clock::now();
  int code = receiveCode(reader, server_.get(), got, PacketType::kComm);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  EXPECT_EQ(msg::kClientConnBroken, code);
  EXPECT_GE(s, 0.55);
  EXPECT_LT(s, 1.4);
}

TEST_F(HandshakeReaderTest, RefusesBadFramesBeforeReadingTheBody) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    int code;
  };
  const Case cases[] = {
      {"wrong magic", {0x01, 0xBE, 0xF9, 0x80, 0, 0, 0, 8, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       msg::kInvalidPacket},
      // 64 KiB + 1 before authentication; no body follows, so reading it
      // would wait for the limit instead.
      {"body over the cap", {0x01, 0xBE, 0xF9, 0x81, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       msg::kInvalidPacket},
      {"closed before the header", {}, msg::kClientConnBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.header.empty()) {
      client_.reset();
    } else {
      send(c.header.data(), c.header.size());
    }
    HandshakeReader reader(server_.get(), 3000, 5000);
    CommPacket got(COMM_TYPE_NONE);
    auto start = Clock::now();
    EXPECT_EQ(c.code, receiveCode(reader, server_.get(), got, PacketType::kComm));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  }
}

// A PROXY header before the opening packet, as a balancer sends it: taken
// from a trusted balancer (sent with the frame in one piece, or byte by
// byte), the frame after it intact; absent from a trusted balancer, the
// frame is read as usual; from an address not listed, refused.
TEST_F(HandshakeReaderTest, TakesAProxyHeaderOnlyFromATrustedBalancer) {
  const std::vector<std::uint8_t> header = {
      0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0, 12,
      198,  51,   100,  23,   127,  0,    0,    1,    0x9C, 0x40, 0x1B, 0x58};
  struct Case {
    const char* name;
    bool with_header;
    bool trusted;
    std::size_t piece;  // bytes per send
    int code;
    const char* source;
  };
  const Case cases[] = {
      {"trusted, one piece", true, true, 1000, 0, "198.51.100.23"},
      {"trusted, byte by byte", true, true, 1, 0, "198.51.100.23"},
      {"trusted, no header", false, true, 1000, 0, ""},
      {"not trusted, no header", false, false, 1000, 0, ""},
      {"not trusted, with header", true, false, 1000, msg::kProxyHeaderRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CommPacket sent(COMM_TYPE_START, 5, "English", "ORV-1047", "ORV-850");
    std::vector<std::uint8_t> bytes = c.with_header ? header : std::vector<std::uint8_t>();
    std::vector<std::uint8_t> frame = frameOf(sent);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
        std::size_t n = std::min(c.piece, bytes.size() - at);
        if (platform::sendSome(client_.get(), bytes.data() + at, n).valueOr(0) != n) break;
        if (c.piece == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    HandshakeReader reader(server_.get(), 2000, 5000);
    reader.expectProxyHeader(c.trusted);
    CommPacket got(COMM_TYPE_NONE);
    int code = receiveCode(reader, server_.get(), got, PacketType::kComm);
    writer.join();
    EXPECT_EQ(c.code, code);
    if (c.code != 0) continue;
    EXPECT_EQ(COMM_TYPE_START, got.command);
    EXPECT_EQ("8.0.2.0.RTL", got.peerVersion());
    EXPECT_EQ(c.source, reader.proxySource() ? addressText(*reader.proxySource()) : "");
  }
}

}  // namespace
}  // namespace qx
