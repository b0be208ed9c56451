/*
 * Tests the packet layer end to end. Frames are built by hand with small helpers (be32, unit,
 * frame) and compared byte for byte with what pack and send produce. Hand-made and hostile frames
 * are fed to recvPacket or recvFromBytes to check the receive checks and their error texts. Most
 * tests send over a loopback socket pair, with one end writing and the other receiving; where both
 * ends must block at once, a PeerThread runs the sender. Because the packet buffer is shared, each
 * test copies a built body out (body(), bodyLength()) before the next packet is built or received.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/file_util.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/auth_packet.h"
#include "protocol/bin_data_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/cipher.h"
#include "protocol/tcpfns.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using Bytes = std::string;

// Gives the four big-endian bytes of v, the byte order of every frame-header and unit-header
// field.
Bytes be32(std::uint32_t v) {
  Bytes b(4, '\0');
  putBe32(reinterpret_cast<std::uint8_t*>(b.data()), v);
  return b;
}

// A unit written independently of the code under test.
Bytes unit(std::uint32_t code, std::uint32_t kind, const Bytes& data) {
  // Writes a 12-byte header of code, kind and data length, then the data, then zeros up to a
  // multiple of 8: (8 - size % 8) % 8 gives 3 padding bytes for 5 data bytes and none for 8.
  Bytes u = be32(code) + be32(kind) + be32(static_cast<std::uint32_t>(data.size())) + data;
  u.append((8 - data.size() % 8) % 8, '\0');
  return u;
}
// Text units carry their zero byte, so "END" is 4 data bytes and "" is 1.
Bytes text(const std::string& s) { return Bytes(s) + '\0'; }
// The code of a header unit is the packet type. Its 11-character version text plus the zero byte
// is 12 bytes, padded to 16, so the unit takes 28 bytes, the figure the byte-exact test adds up.
Bytes headerUnit(int type) { return unit(type, 1, text("8.0.2.0.RTL")); }
// The terminator: code 9999 with 4 data bytes padded to 8, 20 bytes in all.
Bytes endUnit() { return unit(9999, 1, text("END")); }
// Writes a 20-byte frame header (magic, body length, key index, 8 zero bytes) and then the body.
// The defaults are the magic the receiver checks and key index 257, which an unenciphered send
// writes, as the wrong-magic and byte-exact tests show.
Bytes frame(const Bytes& body, std::uint32_t key = 257,
            std::uint32_t magic = 29292929) {
  return be32(magic) + be32(static_cast<std::uint32_t>(body.size())) + be32(key) +
         Bytes(8, '\0') + body;
}

// Reads one raw frame (header and body) from `sock`.
Bytes readFrame(int sock) {
  // Reads the fixed 20-byte header first, because the body length at offset 4 tells how many more
  // bytes follow; 10 is the seconds allowed per wait.
  Bytes header(20, '\0');
  RecvData(sock, header.data(), header.size(), 10);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t len = getBe32(h + 4);
  Bytes body(len, '\0');
  RecvData(sock, body.data(), body.size(), 10);
  return header + body;
}

// Unit codes of a plain body, in order (header unit included).
std::vector<std::uint32_t> unitCodes(const Bytes& body) {
  // Walks the units by their 12-byte headers, stepping over the padded data. It stops at the
  // terminator, or when fewer than 12 bytes are left, so a cut body yields only the codes read so
  // far.
  std::vector<std::uint32_t> codes;
  std::size_t at = 0;
  while (at + 12 <= body.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
    const std::uint32_t code = getBe32(p);
    const std::uint32_t len = getBe32(p + 8);
    codes.push_back(code);
    if (code == 9999) break;
    at += 12 + ((len + 7) & ~7u);
  }
  return codes;
}

// Gives the error text as the exception reports it, for comparison with catalog messages.
std::string textOf(const QXException& e) { return e.getMessage(); }

// Each test starts and ends as the server side with the peer authenticated and ZEB_MAX_PACKET
// unset. These settings are process-wide, so a test that changes them would otherwise leak into
// later tests.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSocketSide(SocketSide::kServer);
    setPeerAuthenticated(true);
  }
  void TearDown() override {
    setSocketSide(SocketSide::kServer);
    setPeerAuthenticated(true);
    unsetenv("ZEB_MAX_PACKET");
  }
  // A connected socket pair: whatever client() sends, server() reads.
  testing::LoopbackPair pair_;
};

// A command-only CommPacket must carry exactly the header unit, this host's name, the first
// integer (always sent, here 0), the command as one byte and the terminator.
TEST_F(PacketTest, EndCommandFrameIsByteExact) {
  CommPacket(COMM_TYPE_END).send(pair_.client(), 0);
  const Bytes got = readFrame(pair_.server());

  const std::string host = platform::hostName();
  const Bytes body = headerUnit(4) + unit(404, 1, text(host)) +
                     unit(403, 2, be32(0)) + unit(401, 2, Bytes(1, '\2')) + endUnit();
  EXPECT_EQ(frame(body), got);
  // The body: header unit 28 bytes, host unit 12 + the name and its zero
  // byte padded to 8, first integer, command byte and terminator 20 each.
  const std::size_t padded_host = (host.size() + 1 + 7) / 8 * 8;
  EXPECT_EQ(28 + 12 + padded_host + 20 + 20 + 20, got.size() - 20);
}

TEST_F(PacketTest, UnitTakesHeaderPlusPaddedData) {
  struct Case { std::uint32_t length; std::uint32_t size; };
  // Each unit takes 12 header bytes plus its length rounded up to 8. Lengths 1 and 7 round to 8
  // (20 bytes), 9 to 16 (28), 17 to 24 (36), and an empty unit is the header alone.
  const Case kCases[] = {{0, 12}, {1, 20}, {7, 20}, {8, 20}, {9, 28}, {16, 28}, {17, 36}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    binDataPacket p;
    p.buildHeader(PacketType::kBinData);
    // Taking the body length after buildHeader lets the difference measure the added unit alone.
    const std::uint32_t before = p.bodyLength();
    std::vector<std::uint8_t> data(c.length, 0xEE);
    p.xmitAddUnit(501, c.length, data.data(), UnitKind::kBinary);
    EXPECT_EQ(c.size, p.bodyLength() - before);
    // The padding is zero, the data untouched.
    const std::uint8_t* u = p.body() + before;
    // The data bytes must keep 0xEE and every padding byte after them must be zero.
    for (std::uint32_t i = 0; i < c.size - 12; ++i)
      EXPECT_EQ(i < c.length ? 0xEE : 0, u[12 + i]) << i;
  }
}

// kMessageText stays kind 3 for codes 302 and 402 only; code 405 is sent as a kind-1 text.
TEST_F(PacketTest, Kind3KeptOnlyFor302And402) {
  binDataPacket p;
  p.buildHeader(PacketType::kBinData);
  p.xmitAddUnit(302, 1, "", UnitKind::kMessageText);
  p.xmitAddUnit(402, 1, "", UnitKind::kMessageText);
  p.xmitAddUnit(405, 1, "", UnitKind::kMessageText);
  const Bytes body(reinterpret_cast<const char*>(p.body()), p.bodyLength());
  EXPECT_EQ(headerUnit(6) + unit(302, 3, text("")) + unit(402, 3, text("")) +
                unit(405, 1, text("")),
            body);
}

// Packing 100000 message bytes grows the buffer past that size, and then every byte of capacity is
// marked.
TEST_F(PacketTest, BuildingClearsOnlyWhatItWrites) {
  // Grow the buffer, fill it with a marker, then build a small packet: the
  // padding must be zero and the bytes past the body must stay untouched.
  BuildResPacket big;
  big.builderMessages.assign(100000, 'x');
  big.pack();
  std::uint8_t* buf = packetBufferBody();
  const std::size_t capacity = packetBufferCapacity();
  std::memset(buf, 0xAA, capacity);
  CommPacket small(COMM_TYPE_END);
  small.pack();
  // Building the smaller packet must reuse the grown buffer rather than allocate a new one.
  EXPECT_EQ(capacity, packetBufferCapacity()) << "buffer reallocated";
  const Bytes body(reinterpret_cast<const char*>(buf), small.bodyLength());
  EXPECT_EQ(headerUnit(4) + unit(404, 1, text(small.hostName)) + unit(403, 2, be32(0)) +
                unit(401, 2, Bytes(1, '\2')) + endUnit(),
            body);
  // Both the first byte past the small body and the last byte of capacity must still hold the
  // marker, so building wrote nothing beyond the body.
  EXPECT_EQ(0xAA, buf[small.bodyLength()]);
  EXPECT_EQ(0xAA, buf[capacity - 1]);
}

// Without files, variables and optional texts a request holds exactly the
// units that are always sent, in wire order.
TEST_F(PacketTest, EmptyBuildPacketSendsItsAlwaysPresentUnitsInOrder) {
  BuildPacket p("make", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr,
                "bdir", "", 0, 10, 0, 1);
  p.send(pair_.client(), 0);
  const Bytes got = readFrame(pair_.server());
  // Wire order follows the unit table, not code order: 116 comes before 105, and 118 sits between
  // 104 and 108.
  const std::vector<std::uint32_t> want = {1,   101, 102, 106, 107, 116, 105,
                                           109, 104, 118, 108, 115, 103, 9999};
  // substr(20) skips the frame header, so unitCodes sees the body alone.
  EXPECT_EQ(want, unitCodes(got.substr(20)));
}

TEST_F(PacketTest, BuildPacketRoundTrip) {
  BuildPacket p("make all", "b.sh.TXT", kScriptText, "ORV-1047", "ORV-850", "ORV-851",
                "\\x", "tb1", "LE", 4, 30, kBuildOptionC | kBuildOptionA, 0);
  p.addInputFile("a%20b.c.TXT");
  p.addInputFile("x.o.BIN");
  p.addDepFile("h.h.TXT");
  p.addOutputFile("out.NON");
  p.addVariable("A=1");
  p.addVariable("B=x y");
  p.setBuildParameters("-O2");
  // Only the first build parameters are kept; the receiver gets -O2.
  p.setBuildParameters("ignored");
  p.setProcLib("");
  // An earlier empty proc library does not block this one; PROC.LIB arrives.
  p.setProcLib("PROC.LIB");
  p.send(pair_.client(), 0);

  BuildPacket r(pair_.server());  // also sends CommPacket 4 first
  // Reading back the receiver's request keeps the loopback stream in step, so nothing stale is
  // left for later reads.
  CommPacket ask(pair_.client(), 5, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_SEND_BUILD, ask.command);

  EXPECT_EQ(p.inputFiles, r.inputFiles);
  EXPECT_EQ(p.depFiles, r.depFiles);
  EXPECT_EQ(p.outputFiles, r.outputFiles);
  EXPECT_EQ(p.varList, r.varList);
  EXPECT_EQ("make all", r.buildScript);
  EXPECT_EQ("b.sh.TXT", r.buildScriptFileName);
  EXPECT_EQ(4, r.goodrc);
  EXPECT_EQ(30, r.timeout);
  EXPECT_EQ(5, r.buildOptions);
  EXPECT_EQ(kScriptText, r.buildScriptFileType);
  EXPECT_EQ("LE", r.goodcond);
  EXPECT_STREQ("ORV-1047", r.serverCodePage());
  EXPECT_STREQ("ORV-850", r.clientCodePage());
  EXPECT_STREQ("ORV-851", r.runtimeCodePage());
  EXPECT_EQ("\\x", r.escapeCodePoints.value_or("?"));
  EXPECT_EQ("-O2", r.buildParameters.value_or("?"));
  EXPECT_EQ("PROC.LIB", r.procLib.value_or("?"));
  EXPECT_EQ("tb1", r.buildDirectory);
  EXPECT_EQ(0, r.eolModeOpt) << "mode 0 is sent";
  // firstInputFile and nextInputFile step through the received input files and give null after the
  // last one.
  ASSERT_STREQ("a%20b.c.TXT", r.firstInputFile());
  ASSERT_STREQ("x.o.BIN", r.nextInputFile());
  EXPECT_EQ(nullptr, r.nextInputFile());
}

TEST_F(PacketTest, BuildPacketDefaultsWhenUnitsAreAbsent) {
  // Line-end mode 1 is not sent; script type and mode take their defaults.
  BuildPacket p("cmd", "", kScriptNone, "", "", "", nullptr, "", "", 0, 0, 0, 1);
  p.pack();
  // Drop unit 105 from the body to see the receiver's default.
  Bytes body(reinterpret_cast<const char*>(p.body()), p.bodyLength());
  const Bytes u105 = unit(105, 2, be32(kScriptNone));
  const std::size_t at = body.find(u105);
  ASSERT_NE(Bytes::npos, at);
  body.erase(at, u105.size());
  // No unit 120 of kind 2 is in the body, so line-end mode 1 left nothing to drop; the receiver
  // must fall back to its defaults for both values.
  EXPECT_EQ(Bytes::npos, body.find(be32(120) + be32(2)));
  SendData(pair_.client(), frame(body).data(), frame(body).size());

  BuildPacket r(pair_.server());
  EXPECT_EQ(kScriptText, r.buildScriptFileType);
  EXPECT_EQ(1, r.eolModeOpt);
  EXPECT_FALSE(r.escapeCodePoints.has_value());
  EXPECT_FALSE(r.procLib.has_value());
}

TEST_F(PacketTest, BuildPacketDump) {
  BuildPacket p("make", "s.TXT", kScriptText, "ORV-1047", "ORV-850", "ORV-850", nullptr,
                "tb", "EQ", -1, 5, 1, 1);
  p.addInputFile("x.c.TXT");
  p.addDepFile("y.h.BIN");
  p.addOutputFile("z.o.NON");
  p.addVariable("V=1");
  p.setBuildParameters("parm");
  qx::testing::TempDir dir;
  const std::string path = dir.file("dump");
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  // The expected text is the exact dump format. File lists leave out a name's last dot suffix, so
  // x.c.TXT prints as x.c.
  p.dump(f);
  std::fclose(f);
  EXPECT_EQ(
      "Dump of BuildPacket\n"
      "Build script name=make\n"
      "Build script file name=s.TXT\n"
      "Build script type=26\n"
      "Server codepage =ORV-1047\n"
      "Client codepage =ORV-850\n"
      "Build directory =tb\n"
      "Good Return code=0\n"
      "Good Return cond=EQ\n"
      "Builder parms=parm\n"
      "Build options =1\n"
      "\nInput files:\n   x.c"
      "\nInclude files:\n   y.h"
      "\nOutput files:\n   z.o"
      "\nVariables:\n   V=1\n",
      qx::testing::readFile(path));
}

TEST_F(PacketTest, AuthPacketTravelsEnciphered) {
  AuthPacket p("DOM\\user", "secret pass");
  p.send(pair_.client(), 1);
  const Bytes got = readFrame(pair_.server());
  const auto* h = reinterpret_cast<const unsigned char*>(got.data());
  // The key index sits in the last byte of the 32-bit field at offset 8, and the three bytes above
  // it must be zero.
  const int key = h[11];
  EXPECT_EQ(0, h[8] | h[9] | h[10]);
  EXPECT_TRUE(validKeyIndex(key)) << key;
  EXPECT_EQ(Bytes::npos, got.find("secret pass"));

  // Deciphered, the body holds the header unit, 201, 202 and the end alone.
  Bytes body = got.substr(20);
  // Deciphering the body with the same index must give back exactly the plain body built by hand.
  Decipher(reinterpret_cast<unsigned char*>(body.data()), body.size(), key);
  EXPECT_EQ(headerUnit(5) + unit(201, 1, text("DOM\\user")) +
                unit(202, 1, text("secret pass")) + endUnit(),
            body);
}

TEST_F(PacketTest, AuthPacketRoundTrips) {
  struct Case {
    const char* name;
    AuthPacket sent;
  };
  const Case kCases[] = {
      {"user and password", AuthPacket("u", "pw-of-u")},
      {"all values", AuthPacket("u", "pw-of-u", "db", "ctu", "ct-pw", "http://x")},
      {"empty web address", AuthPacket("u", "pw-of-u", "db", nullptr, nullptr, "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The sender runs in its own thread because both ends block: it waits for the receiver's
    // request for authentication, while the main thread waits in the AuthPacket receive.
    testing::PeerThread sender([&] {
      CommPacket ask(pair_.client(), 10, nullptr, nullptr);
      if (ask.command != COMM_TYPE_SEND_AUTH) throw std::runtime_error("no request");
      // The case is const and send is not, so a copy of the packet is sent.
      AuthPacket(c.sent).send(pair_.client(), 1);
    });
    AuthPacket r(pair_.server());
    // join gives null only when the sender ended without throwing, for example when no request
    // arrived.
    EXPECT_EQ(nullptr, sender.join());
    EXPECT_EQ(c.sent.user, r.user);
    EXPECT_EQ(c.sent.password, r.password);
    EXPECT_EQ(c.sent.dbSet, r.dbSet);
    EXPECT_EQ(c.sent.webUrl, r.webUrl);
    EXPECT_EQ(c.sent.ctUser, r.ctUser);
    EXPECT_EQ(c.sent.ctPassword, r.ctPassword);
    // No password is left in clear in the shared packet buffer.
    const Bytes held(reinterpret_cast<const char*>(packetBufferBody()),
                     packetBufferCapacity());
    EXPECT_EQ(Bytes::npos, held.find("pw-of-u"));
    EXPECT_EQ(Bytes::npos, held.find("ct-pw"));
  }
}

TEST_F(PacketTest, BuildResPacketRoundTrips) {
  BuildResPacket empty;
  empty.pack();
  const Bytes body(reinterpret_cast<const char*>(empty.body()), empty.bodyLength());
  // Even an empty result sends unit 301 as integer 0 and unit 302 as an empty kind-3 text.
  EXPECT_EQ(headerUnit(2) + unit(301, 2, be32(0)) + unit(302, 3, text("")) + endUnit(),
            body);

  BuildResPacket p;
  p.success = 1;
  p.appendBuilderMessages("line 1\n");
  p.appendBuilderMessages("line 2\nrest", 7);
  p.setMessageFiles("a.MSG b.ERR");
  p.send(pair_.client(), 0);
  // As the assertions show, the third argument becomes the client code page and the last one the
  // line-end mode. The server code page falls back to its catalog message.
  BuildResPacket r(pair_.server(), nullptr, "CP-1", nullptr, nullptr, 2);
  EXPECT_EQ(1, r.success);
  EXPECT_EQ("line 1\nline 2\n", r.builderMessages);
  EXPECT_EQ("a.MSG b.ERR", r.messageFiles.value_or("?"));
  EXPECT_STREQ("CP-1", r.clientCodePage());
  EXPECT_EQ(std::string(msgGet(msg::kServerCodePage)), r.serverCodePage());
  EXPECT_EQ(2, r.eolMode);
}

TEST_F(PacketTest, CommPacketRoundTripsEveryField) {
  CommPacket p(COMM_TYPE_START, 7, "EN", "ORV-1047", "ORV-850");
  p.strdata2 = "job";
  p.strdata3 = "acct";
  p.strdata4 = "role";
  p.strdata5 = "five";
  // A negative value and one above 16 bits check that 4-byte signed integers survive in both
  // directions.
  p.intdata2 = -3;
  p.intdata3 = 70000;
  p.send(pair_.client(), 0);
  CommPacket r(pair_.server(), 10, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_START, r.command);
  // The receiver's own hostName is its host; the host the sender named arrives in peerHostName.
  EXPECT_EQ(p.hostName, r.peerHostName);
  EXPECT_EQ(platform::hostName(), r.hostName);
  EXPECT_EQ("EN", r.strdata1.value_or("?"));
  EXPECT_EQ("job", r.strdata2.value_or("?"));
  EXPECT_EQ("acct", r.strdata3.value_or("?"));
  EXPECT_EQ("role", r.strdata4.value_or("?"));
  EXPECT_EQ("five", r.strdata5.value_or("?"));
  EXPECT_EQ(7, r.intdata1);
  EXPECT_EQ(-3, r.intdata2);
  EXPECT_EQ(70000, r.intdata3);
  EXPECT_STREQ("ORV-1047", r.serverCodePage());
  EXPECT_STREQ("ORV-850", r.runtimeCodePage());
  EXPECT_EQ(kProtocolVersion, r.peerVersion());
}

TEST_F(PacketTest, CommPacketDefaultsAndUnsetUnits) {
  // Command 6 sends its first text as kind 1; unset texts and zero integers
  // are not sent; the receiver's defaults fill missing code pages.
  CommPacket p(COMM_TYPE_SEND_FILE, "f.TXT", nullptr, nullptr);
  p.send(pair_.client(), 0);
  const Bytes got = readFrame(pair_.server());
  EXPECT_EQ(frame(headerUnit(4) + unit(404, 1, text(p.hostName)) +
                  unit(402, 1, text("f.TXT")) + unit(403, 2, be32(0)) +
                  unit(401, 2, Bytes(1, '\6')) + endUnit()),
            got);
  CommPacket(COMM_TYPE_MESSAGE, "m", nullptr, nullptr).send(pair_.client(), 0);
  // SRV fills the missing server code page. With no runtime default the field stays unset, and
  // runtimeCodePage() falls back to the catalog client code page.
  CommPacket r(pair_.server(), 10, "SRV", nullptr);
  EXPECT_EQ(COMM_TYPE_MESSAGE, r.command);
  EXPECT_STREQ("SRV", r.serverCodePage());
  EXPECT_FALSE(r.runtimeCodepage.has_value());
  EXPECT_EQ(std::string(msgGet(msg::kClientCodePage)), r.runtimeCodePage());
}

TEST_F(PacketTest, CommPacketReceiveFailureIsCommandNone) {
  // Time-out (nothing sent within 1 s).
  CommPacket timed_out(pair_.server(), 1, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_NONE, timed_out.command);
  // Invalid frame.
  const Bytes bad = frame(headerUnit(4), 257, 1234);
  SendData(pair_.client(), bad.data(), bad.size());
  CommPacket invalid(pair_.server(), 5, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_NONE, invalid.command);
  // A header whose body stalls: the time limit holds for the body too (the
  // pair's own receive limit, 60 s, would end it much later).
  {
    testing::LoopbackPair slow(60);
    // Sends 30 bytes: a 20-byte header announcing 100 body bytes, then only 10 of them.
    const Bytes partial = frame(Bytes(100, 'x')).substr(0, 30);
    SendData(slow.client(), partial.data(), partial.size());
    const double start = platform::monotonicSeconds();
    CommPacket stalled(slow.server(), 1, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_NONE, stalled.command);
    // 30 s lies between the 1-second limit of the packet and the 60-second limit of the pair, so
    // passing shows which limit ended the wait.
    EXPECT_LT(platform::monotonicSeconds() - start, 30.0) << "body read without the limit";
  }
  // Closed connection.
  pair_.closeClient();
  // Timeout -1 sets no limit, so only the closed connection can end this receive.
  CommPacket closed(pair_.server(), -1, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_NONE, closed.command);
}

TEST(CompareVersions, Cases) {
  struct Case { const char* peer; const char* own; int want; };
  // In these cases a peer of the same major at an older or equal release is compatible, and so is
  // one major back. A newer release, minor or major, or two majors back, is incompatible. Another
  // last word, or an empty or null peer, is another product line.
  const Case kCases[] = {
      {"8.0.2.0.RTL", "8.0.2.0.RTL", 1},
      {"8.0.1.0.RTL", "8.0.2.0.RTL", 1},    // older release
      {"8.0.2.0.RTL", "8.0.1.0.RTL", -2},   // newer release
      {"8.1.0.0.RTL", "8.0.2.0.RTL", -2},   // newer minor
      {"7.9.9.0.RTL", "8.0.2.0.RTL", 1},    // one major back
      {"7.1.0.0.RTL", "8.0.2.0.RTL", 1},
      {"6.0.0.0.RTL", "8.0.2.0.RTL", -2},   // two majors back
      {"9.0.0.0.RTL", "8.0.2.0.RTL", -2},   // newer major
      {"8.0.2.0.XYZ", "8.0.2.0.RTL", -1},   // other product line
      {"1.0.0.0.ABC", "8.0.2.0.RTL", -1},
      {"2003.06.10.0.RTL", "7.0.0.0.RTL", 1},  // first dated line
      {"2003.06.10.0.RTL", "8.0.2.0.RTL", -2},
      {"8.0.2.5.RTL", "8.0.2.0.RTL", 1},    // level is not compared
      {"", "8.0.2.0.RTL", -1},
      {nullptr, "8.0.2.0.RTL", -1},
      {"8..0.2.0.RTL", "8.0.2.0.RTL", 1},   // empty words are skipped
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.peer ? c.peer : "(null)");
    EXPECT_EQ(c.want, compareVersions(c.peer, c.own));
  }
}

// Frames a peer may send to break a receiver: each must be refused as an
// invalid packet (ZEBE-015), never read out of bounds or allocate blindly.
TEST_F(PacketTest, HostileFramesAreRefused) {
  const Bytes good_body = headerUnit(4) + unit(401, 2, Bytes(1, '\2')) + endUnit();
  // This unit announces 1000 data bytes but only 8 follow, so it would end at size - 8 + 1000, the
  // received value the message reports.
  Bytes past_end = headerUnit(4) + be32(401) + be32(2) + be32(1000) + Bytes(8, '\0');
  // Length 0xFFFFFFF0 checks that adding header and padding to the offset does not wrap; the
  // message reports 28 + 12 + that length.
  Bytes huge_unit = headerUnit(4) + be32(401) + be32(2) + be32(0xFFFFFFF0u) + endUnit();
  struct Case {
    const char* name;
    Bytes frame;
    bool before_auth;
    long long expecting;
    long long received;
  };
  // Each case lists the two numbers the invalid-packet message must report: expected and received
  // magic, body size and unit end, terminator code and code found, or expected and received key
  // index or type.
  const Case kCases[] = {
      {"wrong magic", frame(good_body, 257, 0x01020304), false, 29292929, 0x01020304},
      {"unit past the end", frame(past_end), false, static_cast<long long>(past_end.size()),
       static_cast<long long>(past_end.size() - 8 + 1000)},
      {"unit length near 4 GiB", frame(huge_unit), false,
       static_cast<long long>(huge_unit.size()), 28 + 12 + 0xFFFFFFF0ll},
      {"no terminator", frame(headerUnit(4) + unit(401, 2, Bytes(1, '\2'))), false, 9999, 401},
      {"empty body", frame(""), false, 9999, 0},
      {"terminator cut short", frame(headerUnit(4) + endUnit().substr(0, 15)), false,
       static_cast<long long>(28 + 15), 28 + 12 + 4},
      {"odd key index", frame(good_body, 3), false, 257, 3},
      {"key index 252", frame(good_body, 252), false, 257, 252},
      {"key index 256", frame(good_body, 256), false, 257, 256},
      {"key index 258", frame(good_body, 258), false, 257, 258},
      {"wrong type", frame(headerUnit(3) + endUnit()), false, 4, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setPeerAuthenticated(!c.before_auth);
    testing::LoopbackPair pair(5);
    SendData(pair.client(), c.frame.data(), c.frame.size());
    // recvPacket is called directly, so the exception reaches the test instead of being turned
    // into COMM_TYPE_NONE as the receiving constructor does.
    CommPacket comm(COMM_TYPE_NONE);
    try {
      comm.recvPacket(pair.server(), PacketType::kComm, 5);
      ADD_FAILURE() << "accepted";
    } catch (const QXException& e) {
      // Code -1 marks an invalid packet.
      EXPECT_EQ(-1, e.code);
      EXPECT_EQ(std::string(msgGet(msg::kInvalidPacket, c.expecting, c.received)),
                textOf(e));
    }
    // The same bytes from memory (the path fuzzing takes) are refused alike.
    CommPacket mem(COMM_TYPE_NONE);
    EXPECT_THROW(mem.recvFromBytes(c.frame.data(), c.frame.size(), PacketType::kComm), QXException);
  }
}

TEST_F(PacketTest, InvalidPacketIsWordedFromTheReceivingSide) {
  struct Case {
    const char* name;
    SocketSide side;
    int message;
    const char* wording;
  };
  const Case kCases[] = {
      {"server", SocketSide::kServer, msg::kInvalidPacket,
       "The build server received an invalid packet from the client."},
      {"client", SocketSide::kClient, msg::kClientInvalidPacket,
       "The build client received an invalid packet from the build server."},
  };
  // One byte over the 1 GiB default, so the length check alone refuses the frame.
  const std::uint32_t length = (1u << 30) + 1;  // over the default cap
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setSocketSide(c.side);
    setPeerAuthenticated(true);
    unsetenv("ZEB_MAX_PACKET");
    // Only a frame header is sent: the magic from frame's first four bytes, then the length, key
    // 257 and the zero bytes.
    const Bytes header = frame("").substr(0, 4) + be32(length) + be32(257) + Bytes(8, '\0');
    testing::LoopbackPair pair(1);
    SendData(pair.client(), header.data(), header.size());
    CommPacket comm(COMM_TYPE_NONE);
    try {
      comm.recvPacket(pair.server(), PacketType::kComm, 1);
      ADD_FAILURE() << "accepted";
    } catch (const QXException& e) {
      const std::string text = textOf(e);
      EXPECT_EQ(std::string(msgGet(c.message, static_cast<long long>(maxBodyLength()), length)),
                text);
      // The message number and wording depend on which side the process has been set as.
      EXPECT_NE(std::string::npos, text.find(c.wording)) << text;
    }
  }
  setSocketSide(SocketSide::kServer);
}

TEST_F(PacketTest, BodyLengthCapsAreCheckedBeforeReading) {
  struct Case {
    const char* name;
    bool authenticated;
    const char* max_env;
    std::uint32_t length;
    bool refused;
  };
  // 64 KiB exactly passes before authentication and one byte more is refused. "abc" counts as
  // unset, so 100001 is under the 1 GiB default, and " -5" is negative, so the default applies as
  // well.
  const Case kCases[] = {
      {"before auth at 64 KiB", false, nullptr, 64 * 1024, false},
      {"before auth over 64 KiB", false, nullptr, 64 * 1024 + 1, true},
      {"default cap 1 GiB", true, nullptr, (1u << 30) + 1, true},
      {"4 GiB - 1", true, nullptr, 0xFFFFFFFFu, true},
      {"ZEB_MAX_PACKET", true, "100000", 100001, true},
      {"ZEB_MAX_PACKET not a number", true, "abc", 100001, false},
      {"ZEB_MAX_PACKET negative", true, " -5", (1u << 30) + 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setPeerAuthenticated(c.authenticated);
    if (c.max_env) setenv("ZEB_MAX_PACKET", c.max_env, 1);
    else unsetenv("ZEB_MAX_PACKET");
    // Only the frame header is sent: a receiver that accepts the length
    // waits for the body (its 1-second limit ends the wait).
    const std::size_t capacity = packetBufferCapacity();
    const Bytes header = frame("").substr(0, 4) + be32(c.length) + be32(257) + Bytes(8, '\0');
    testing::LoopbackPair pair(1);
    SendData(pair.client(), header.data(), header.size());
    CommPacket comm(COMM_TYPE_NONE);
    try {
      comm.recvPacket(pair.server(), PacketType::kComm, 1);
      ADD_FAILURE() << "accepted";
    } catch (const QXException& e) {
      const std::string invalid =
          msgGet(msg::kInvalidPacket, static_cast<long long>(maxBodyLength()), c.length);
      if (c.refused) {
        EXPECT_EQ(invalid, textOf(e));
        EXPECT_EQ(capacity, packetBufferCapacity()) << "allocated before the check";
      } else {
        EXPECT_NE(invalid, textOf(e));  // broken connection: the body never came
      }
    }
  }
}

TEST_F(PacketTest, TextsAreReadWithinTheirUnits) {
  // A text without its zero byte, and a 1000-byte version text.
  const Bytes no_zero = unit(402, 1, "abcdefgh");
  const Bytes long_version = unit(4, 1, Bytes(1000, '9'));
  // Command byte 012 (10) is what the unpack below must turn into COMM_TYPE_MESSAGE.
  const Bytes body1 = headerUnit(4) + no_zero + unit(401, 2, Bytes(1, '\12')) + endUnit();
  // This body begins with a 1000-byte version text in place of the usual header unit.
  const Bytes body2 = long_version + unit(401, 2, Bytes(1, '\2')) + endUnit();
  CommPacket a(COMM_TYPE_NONE);
  a.recvFromBytes(frame(body1).data(), frame(body1).size(), PacketType::kComm);
  // recvFromBytes only checks the frame; unpack is what fills the fields.
  a.unpack();
  EXPECT_EQ("abcdefgh", a.strdata1.value_or("?"));
  EXPECT_EQ(COMM_TYPE_MESSAGE, a.command);
  CommPacket b(COMM_TYPE_NONE);
  b.recvFromBytes(frame(body2).data(), frame(body2).size(), PacketType::kComm);
  // The version text is cut to kMaxVersionText characters.
  EXPECT_EQ(std::string(kMaxVersionText, '9'), b.peerVersion());
}

// A CommPacket that arrives where a BuildResPacket is expected raises according to the side. A
// client-side abort appends the peer's text only when its first integer is not 0.
TEST_F(PacketTest, CommandInPlaceOfExpectedPacketRaisesBySide) {
  struct Case {
    const char* name;
    SocketSide side;
    int command;
    int int1;
    int code;
    std::string text;
  };
  std::string aborted = msgGet(msg::kServerAborted);
  std::string aborted_with = aborted;
  appendMsg(aborted_with, "peer says no");
  const Case kCases[] = {
      {"server, abort", SocketSide::kServer, COMM_TYPE_ABORT, 1, 14,
       msgGet(msg::kClientTerminated)},
      {"server, other", SocketSide::kServer, COMM_TYPE_END, 0, 55,
       msgGet(msg::kClientConnBroken)},
      {"client, abort with text", SocketSide::kClient, COMM_TYPE_ABORT, 1, 48, aborted_with},
      {"client, abort without", SocketSide::kClient, COMM_TYPE_ABORT, 0, 48, aborted},
      {"client, other", SocketSide::kClient, COMM_TYPE_BUSY, 0, 54,
       msgGet(msg::kServerConnBroken)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setSocketSide(c.side);
    // The same text is always sent; int1 alone decides whether a client-side abort shows it.
    CommPacket(c.command, c.int1, "peer says no", nullptr, nullptr).send(pair_.client(), 0);
    try {
      BuildResPacket r(pair_.server());
      ADD_FAILURE() << "accepted";
    } catch (const QXException& e) {
      EXPECT_EQ(c.code, e.code);
      EXPECT_EQ(c.text, textOf(e));
    }
  }
}

TEST_F(PacketTest, FramesArriveInArbitraryPieces) {
  // The same BuildPacket, sent a byte at a time and in seeded random splits.
  BuildPacket p("make", "", kScriptNone, "S", "C", "R", nullptr, "tb", "", 0, 1, 0, 2);
  // Fifty input files make the body long enough to be cut into many pieces.
  for (int i = 0; i < 50; ++i) p.addInputFile("file" + std::to_string(i) + ".c.TXT");
  p.pack();
  const Bytes body(reinterpret_cast<const char*>(p.body()), p.bodyLength());
  const Bytes whole = frame(body);
  for (unsigned seed : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    testing::PeerThread sender([&] {
      std::mt19937 gen(seed);
      std::size_t at = 0;
      while (at < whole.size()) {
        // Seed 0 sends one byte at a time; the other seeds send pieces of 1 to 300 bytes.
        const std::size_t piece = seed == 0 ? 1 : 1 + gen() % 300;
        const std::size_t n = std::min(piece, whole.size() - at);
        SendData(pair_.client(), whole.data() + at, n);
        at += n;
      }
    });
    BuildPacket r(pair_.server());
    EXPECT_EQ(nullptr, sender.join());
    // Reading the receiver's request after each round keeps the stream in step for the next seed.
    CommPacket ask(pair_.client(), 5, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_SEND_BUILD, ask.command);
    EXPECT_EQ(p.inputFiles, r.inputFiles);
    EXPECT_EQ(2, r.eolModeOpt);
  }
}

TEST_F(PacketTest, BinDataPacketRoundTrips) {
  // Zero, CR, LF, 0x1a and 0xff must arrive unchanged; the length is passed explicitly, so the
  // leading zero byte does not cut the data short.
  const std::string bytes("\0\r\n\x1a\xff", 5);
  binDataPacket(bytes.data(), bytes.size()).send(pair_.client(), 0);
  binDataPacket r(pair_.server());
  EXPECT_EQ(bytes, std::string(r.data.begin(), r.data.end()));
}

}  // namespace
}  // namespace qx
