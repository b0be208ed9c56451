// Golden frames: every packet class packed with representative fields and
// sent, compared byte for byte with frames recorded once and kept below as
// hex, then received and unpacked back. Peers of every release read and
// write these bytes, so the wire may not change by a single byte.
//
// The hex is laid out one line per frame header and unit (blanks are
// ignored). On a mismatch the test prints the frame it got in that layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/auth_packet.h"
#include "protocol/bin_data_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/cipher.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/file_transfer.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using Bytes = std::string;

// The host name every CommPacket below carries, so the frames do not depend
// on the machine.
constexpr char kHost[] = "build-host.example";

// Turns the golden constants into bytes, two hex digits per byte with the high digit first. If the
// digit count is odd, the last digit is dropped: it stays in `high` and is never pushed.
Bytes fromHex(const char* hex) {
  Bytes out;
  int high = -1;
  for (const char* p = hex; *p != '\0'; ++p) {
    // Blanks are skipped so the constants can group bytes in words of four and split frames over
    // lines without changing the bytes.
    if (std::isspace(static_cast<unsigned char>(*p))) continue;
    // Digits map to 0 to 9, letters to 10 and up after tolower, so "C" and "c" both give 12.
    const int v =
        std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10;
    // A negative `high` means no digit is waiting, so this digit becomes the high half of the next
    // byte.
    if (high < 0) {
      high = v;
    } else {
      // The pending digit is shifted into the upper four bits, so "7f" gives 7 << 4 | 15 = 0x7f.
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Reads the unsigned big-endian word that starts `at` bytes into the frame. The caller must leave
// four bytes there; nothing here checks the size.
std::uint32_t be32At(const Bytes& b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return getBe32(p);
}

// Formats bytes [from, to) as lowercase hex, two digits per byte, and stops early at the end of
// `b`. A blank follows every fourth byte counted from `from`, but none after the last, so 8 bytes
// give "xxxxxxxx xxxxxxxx", the word grouping of the constants.
std::string hexOf(const Bytes& b, std::size_t from, std::size_t to) {
  std::string s;
  char two[3];
  for (std::size_t i = from; i < to && i < b.size(); ++i) {
    // A buffer of three holds the two digits and snprintf's zero byte.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b[i]));
    s += two;
    // The check on i + 1 < to keeps a trailing blank out of a line that ends on a word boundary.
    if ((i - from) % 4 == 3 && i + 1 < to) s += ' ';
  }
  return s;
}

// Bytes as lines of string literals, at most 32 bytes a line.
std::string lines(const Bytes& b, std::size_t from, std::size_t to) {
  // Each slice of at most 32 bytes, eight words, becomes one indented, quoted line, so failure
  // output can be pasted into a constant as it stands.
  std::string s;
  for (std::size_t at = from; at < to; at += 32) {
    s += "    \"" + hexOf(b, at, std::min(to, at + 32)) + "\"\n";
  }
  return s;
}

// A plain frame in the layout of the constants: the header, then each unit
// on lines of its own (the walk trusts the unit lengths; it is for reading
// only).
std::string layout(const Bytes& frame) {
  // The 20-byte frame header always gets a line of its own.
  std::string s = lines(frame, 0, 20);
  std::size_t at = 20;
  // Walks units only while a whole 12-byte unit header (code, kind, length) remains.
  while (at + 12 <= frame.size()) {
    // The data length is the word 8 bytes into the unit, rounded up to the 8-byte padding and
    // clipped to the frame. For length 19: (19 + 7) & ~7 = 24, so the next unit starts 36 bytes
    // later.
    const std::size_t next = std::min(
        frame.size(), at + 12 + ((be32At(frame, at + 8) + std::size_t{7}) & ~std::size_t{7}));
    // A unit of up to 32 bytes fits one line. A longer one gets its 12-byte header on one line and
    // its data on the lines after, as the long units in the constants do.
    if (next - at <= 32) {
      s += lines(frame, at, next);
    } else {
      s += lines(frame, at, at + 12) + lines(frame, at + 12, next);
    }
    at = next;
  }
  // Whatever follows the last whole unit header is printed too, so no received byte is hidden.
  return s + lines(frame, at, frame.size());
}

// Reads one whole frame (header and body) as it came off the wire.
Bytes readFrame(int sock) {
  // The header is read first because its second word, the body length, sizes the body read.
  Bytes header(20, '\0');
  RecvData(sock, header.data(), header.size(), 10);
  Bytes body(be32At(header, 4), '\0');
  RecvData(sock, body.data(), body.size(), 10);
  // The result is header then body, the exact bytes the golden constants hold.
  return header + body;
}

void expectFrame(const char* golden, const Bytes& got) {
  // The whole frame is compared at once. A mismatch prints `got` in the constants' layout, not the
  // golden one.
  EXPECT_TRUE(fromHex(golden) == got) << "got:\n" << layout(got);
}

// Sends `p` without encipherment and returns the frame that arrived.
Bytes sent(Packet& p) {
  // The packet goes through a real socket pair, so the frame checked is what `send` put on the
  // wire, not the packet buffer.
  testing::LoopbackPair pair(10);
  p.send(pair.client(), 0);
  return readFrame(pair.server());
}

// Receives a golden frame into `p` and unpacks it.
void receive(Packet& p, const Bytes& frame, PacketType type) {
  // recvFromBytes must report 0 before unpack runs, because unpack reads the units the receive
  // left in the buffer.
  ASSERT_EQ(0, p.recvFromBytes(frame.data(), frame.size(), type));
  p.unpack();
}

// A plain frame as it travels enciphered with `key`.
Bytes enciphered(Bytes frame, int key) {
  // The key is written big-endian into the key index word, bytes 8 to 11: for key 42 they become
  // 00 00 00 2a.
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<char>(key >> (24 - 8 * i));
  // Only the body, from byte 20 on, is enciphered. The header stays readable so a receiver can
  // find the length and key.
  Encipher(reinterpret_cast<unsigned char*>(frame.data()) + 20, frame.size() - 20, key);
  return frame;
}

CommPacket commWith(int command) {
  // Only the command and the fixed host name are set. Every other field stays as the constructor
  // leaves it.
  CommPacket p(command);
  p.hostName = kHost;
  return p;
}

// ---------------------------------------------------------------- CommPacket

// Command 2 with nothing else set: header unit, host, first integer 0,
// command byte, terminator.
const char kCommEnd[] =
    "01bef981 0000007c 00000101 00000000 00000000"
    "00000004 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "00000194 00000001 00000013"
    "6275696c 642d686f 73742e65 78616d70 6c650000 00000000"
    "00000193 00000002 00000004 00000000 00000000"
    "00000191 00000002 00000001 02000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Command 7 with every field set, the integers negative and large, the
// command above one byte (only its low byte travels).
const char kCommEveryField[] =
    "01bef981 00000158 00000101 00000000 00000000"
    "00000004 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "00000194 00000001 00000013"
    "6275696c 642d686f 73742e65 78616d70 6c650000 00000000"
    "00000192 00000003 00000003 454e0000 00000000"
    "00000195 00000001 00000009 6a6f6220 6e616d65 00000000 00000000"
    "00000196 00000001 00000001 00000000 00000000"
    "00000197 00000001 00000013"
    "726f6c65 206f6620 65786163 746c7920 31360000 00000000"
    "00000198 00000001 0000000b 66696674 68207465 78740000 00000000"
    "00000193 00000002 00000004 ffffffff 00000000"
    "00000199 00000002 00000004 7fffffff 00000000"
    "00000191 00000002 00000001 07000000 00000000"
    "0000019a 00000001 00000009 4f52562d 31303437 00000000 00000000"
    "0000019b 00000001 00000008 4f52562d 38353000"
    "0000019c 00000002 00000004 fffeee90 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Command 6: the file name goes as kind 1; an unset code page is not sent.
const char kCommSendFile[] =
    "01bef981 000000b4 00000101 00000000 00000000"
    "00000004 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "00000194 00000001 00000013"
    "6275696c 642d686f 73742e65 78616d70 6c650000 00000000"
    "00000192 00000001 00000010 6469722f 61253230 622e632e 54585400"
    "00000193 00000002 00000004 00000000 00000000"
    "00000191 00000002 00000001 06000000 00000000"
    "0000019a 00000001 00000009 4f52562d 31303437 00000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Each block packs a CommPacket, compares the frame with its golden constant, then unpacks it into
// a fresh packet made with COMM_TYPE_NONE, so every field checked has to come from the frame.
TEST(WireGolden, CommPacket) {
  {
    SCOPED_TRACE("end");
    CommPacket p = commWith(COMM_TYPE_END);
    const Bytes got = sent(p);
    expectFrame(kCommEnd, got);
    CommPacket r(COMM_TYPE_NONE);
    receive(r, got, PacketType::kComm);
    EXPECT_EQ(COMM_TYPE_END, r.command);
    // The sender's host name comes back in peerHostName, not hostName: its unit descriptor stores
    // received text through received_into, so a receiver keeps its own name.
    EXPECT_EQ(kHost, r.peerHostName);
    // Texts that were never set are not sent, so they stay unset on the receiver, not empty.
    EXPECT_FALSE(r.strdata1.has_value());
    EXPECT_FALSE(r.serverCodepage.has_value());
    // peerVersion is the text of the received header unit, not a unit in CommPacket's table.
    EXPECT_EQ("8.0.2.0.RTL", r.peerVersion());
  }
  {
    SCOPED_TRACE("end, from a program with its own version");
    // The client sends its own version, one level below the server's: only
    // the header unit's text differs.
    struct OwnVersion {
      // setHeaderVersion changes the header unit text for every packet sent while it is set.
      OwnVersion() { setHeaderVersion("8.0.1.0.RTL"); }
      // The destructor restores the default text even if the block is left early, so later blocks
      // and tests send kProtocolVersion again.
      ~OwnVersion() { setHeaderVersion(nullptr); }
    } own_version;
    CommPacket p = commWith(COMM_TYPE_END);
    const Bytes got = sent(p);
    Bytes want = fromHex(kCommEnd);
    // Offset 20 skips the frame header and 12 skips the header unit's own header. Four characters
    // into "8.0.2.0.RTL" is the '2'. Both versions have the same length, so no length, padding or
    // body length changes, and one byte differs.
    want[20 + 12 + 4] = '1';  // "8.0.2.0.RTL" -> "8.0.1.0.RTL"
    EXPECT_TRUE(want == got) << "got:\n" << layout(got);
    CommPacket r(COMM_TYPE_NONE);
    receive(r, got, PacketType::kComm);
    EXPECT_EQ("8.0.1.0.RTL", r.peerVersion());
  }
  {
    SCOPED_TRACE("every field");
    // 0x1207 exceeds a byte. CommandByte sends only its low byte, 0x07, so the receiver reads
    // COMM_TYPE_START.
    CommPacket p = commWith(0x1207);
    p.strdata1 = "EN";
    p.strdata2 = "job name";
    // A set but empty text still travels as a unit holding just the zero byte and comes back set
    // and empty. An unset text would not.
    p.strdata3 = "";
    p.strdata4 = "role of exactly 16";
    p.strdata5 = "fifth text";
    // -1, the largest int32 and -70000 check that the 4-byte big-endian integers keep their sign
    // both ways.
    p.intdata1 = -1;
    p.intdata2 = 0x7FFFFFFF;
    p.intdata3 = -70000;
    p.serverCodepage = "ORV-1047";
    p.runtimeCodepage = "ORV-850";
    const Bytes got = sent(p);
    expectFrame(kCommEveryField, got);
    CommPacket r(COMM_TYPE_NONE);
    receive(r, got, PacketType::kComm);
    EXPECT_EQ(COMM_TYPE_START, r.command);
    EXPECT_EQ("EN", r.strdata1.value_or("?"));
    EXPECT_EQ("job name", r.strdata2.value_or("?"));
    EXPECT_EQ("", r.strdata3.value_or("?"));
    EXPECT_EQ("role of exactly 16", r.strdata4.value_or("?"));
    EXPECT_EQ("fifth text", r.strdata5.value_or("?"));
    EXPECT_EQ(-1, r.intdata1);
    EXPECT_EQ(0x7FFFFFFF, r.intdata2);
    EXPECT_EQ(-70000, r.intdata3);
    EXPECT_EQ("ORV-1047", r.serverCodepage.value_or("?"));
    EXPECT_EQ("ORV-850", r.runtimeCodepage.value_or("?"));
  }
  {
    SCOPED_TRACE("send file");
    // The receiver is expected to find the first text in strdata1 and the second in
    // serverCodepage. The null leaves runtimeCodepage unset, so it is neither sent nor received.
    CommPacket p(COMM_TYPE_SEND_FILE, "dir/a%20b.c.TXT", "ORV-1047", nullptr);
    // Set after construction so this frame carries the same host as the others.
    p.hostName = kHost;
    const Bytes got = sent(p);
    expectFrame(kCommSendFile, got);
    CommPacket r(COMM_TYPE_NONE);
    receive(r, got, PacketType::kComm);
    EXPECT_EQ(COMM_TYPE_SEND_FILE, r.command);
    EXPECT_EQ("dir/a%20b.c.TXT", r.strdata1.value_or("?"));
    EXPECT_EQ("ORV-1047", r.serverCodepage.value_or("?"));
    EXPECT_FALSE(r.runtimeCodepage.has_value());
  }
}

// ---------------------------------------------------------------- BuildPacket

// No lists, no optional texts, line-end mode 1 (not sent), empty texts.
const char kBuildEmpty[] =
    "01bef981 00000120 00000101 00000000 00000000"
    "00000001 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "00000065 00000001 00000001 00000000 00000000"
    "00000066 00000001 00000001 00000000 00000000"
    "0000006a 00000002 00000004 00000000 00000000"
    "0000006b 00000002 00000004 00000000 00000000"
    "00000074 00000002 00000004 00000000 00000000"
    "00000069 00000002 00000004 00000019 00000000"
    "0000006d 00000001 00000001 00000000 00000000"
    "00000068 00000001 00000001 00000000 00000000"
    "00000076 00000001 00000001 00000000 00000000"
    "0000006c 00000001 00000001 00000000 00000000"
    "00000073 00000001 00000001 00000000 00000000"
    "00000067 00000001 00000001 00000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Every list and optional unit, line-end mode 0, a text of 300 characters.
const char kBuildFull[] =
    "01bef981 00000324 00000101 00000000 00000000"
    "00000001 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "0000006f 00000001 0000000c 61253230 622e632e 54585400 00000000"
    "0000006f 00000001 00000008 782e6f2e 42494e00"
    "0000006e 00000001 00000008 682e682e 54585400"
    "00000070 00000001 00000008 6f75742e 4e4f4e00"
    "00000071 00000001 00000004 413d3100 00000000"
    "00000071 00000001 00000007 454d5054 593d0000"
    "00000065 00000001 00000009 6d616b65 20616c6c 00000000 00000000"
    "00000066 00000001 00000009 622e7368 2e545854 00000000 00000000"
    "0000006a 00000002 00000004 fffffffc 00000000"
    "0000006b 00000002 00000004 0000001e 00000000"
    "00000074 00000002 00000004 00000005 00000000"
    "00000069 00000002 00000004 0000001a 00000000"
    "0000006d 00000001 00000003 4c450000 00000000"
    "00000068 00000001 00000008 4f52562d 38353000"
    "00000076 00000001 00000008 4f52562d 38353100"
    "00000077 00000001 00000003 5c780000 00000000"
    "0000006c 00000001 00000004 2d4f3200 00000000"
    "00000075 00000001 00000009 50524f43 2e4c4942 00000000 00000000"
    "00000073 00000001 0000012d"
    "61626364 65666768 696a6b6c 6d6e6f70 71727374 75767778 797a6162 63646566"
    "6768696a 6b6c6d6e 6f707172 73747576 7778797a 61626364 65666768 696a6b6c"
    "6d6e6f70 71727374 75767778 797a6162 63646566 6768696a 6b6c6d6e 6f707172"
    "73747576 7778797a 61626364 65666768 696a6b6c 6d6e6f70 71727374 75767778"
    "797a6162 63646566 6768696a 6b6c6d6e 6f707172 73747576 7778797a 61626364"
    "65666768 696a6b6c 6d6e6f70 71727374 75767778 797a6162 63646566 6768696a"
    "6b6c6d6e 6f707172 73747576 7778797a 61626364 65666768 696a6b6c 6d6e6f70"
    "71727374 75767778 797a6162 63646566 6768696a 6b6c6d6e 6f707172 73747576"
    "7778797a 61626364 65666768 696a6b6c 6d6e6f70 71727374 75767778 797a6162"
    "63646566 6768696a 6b6c6d6e 00000000"
    "00000067 00000001 00000009 4f52562d 31303437 00000000 00000000"
    "00000078 00000002 00000004 00000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

std::string longText() {
  // One letter is appended per pass, cycling a to z (i = 26 gives 'a' again). The loop ends at
  // exactly 300, so the unit's length, text plus zero byte, is 301.
  std::string s;
  for (int i = 0; s.size() < 300; ++i) s += static_cast<char>('a' + i % 26);
  return s.substr(0, 300);
}

TEST(WireGolden, BuildPacket) {
  {
    SCOPED_TRACE("empty");
    // All texts are empty and the integers zero. The receiver below starts from 7s and nulls, so
    // each field that changes shows a unit was received.
    BuildPacket p("", "", kScriptNone, "", "", "", nullptr, "", "", 0, 0, 0, 1);
    const Bytes got = sent(p);
    expectFrame(kBuildEmpty, got);
    BuildPacket r(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 7, 7,
                  7, 7);
    receive(r, got, PacketType::kBuild);
    EXPECT_EQ(kScriptNone, r.buildScriptFileType);
    EXPECT_EQ(0, r.goodrc);
    // eolModeOpt is sent only when it differs from its unsent value. With mode 1 no unit goes out
    // and the receiver's 7 stays.
    EXPECT_EQ(7, r.eolModeOpt) << "an absent unit 120 leaves the field";
    // buildParameters is sent even when empty and arrives set. escapeCodePoints and procLib, given
    // nothing, are not sent and stay unset.
    EXPECT_EQ("", r.buildParameters.value_or("?"));
    EXPECT_FALSE(r.escapeCodePoints.has_value());
    EXPECT_FALSE(r.procLib.has_value());
  }
  {
    SCOPED_TRACE("full");
    BuildPacket p("make all", "b.sh.TXT", kScriptText, "ORV-1047", "ORV-850", "ORV-851", "\\x",
                  longText().c_str(), "LE", -4, 30, kBuildOptionC | kBuildOptionA, 0);
    // Lists go one unit per entry in insertion order. The receiver appends entries, so vector
    // equality below checks both order and count.
    p.addInputFile("a%20b.c.TXT");
    p.addInputFile("x.o.BIN");
    p.addDepFile("h.h.TXT");
    p.addOutputFile("out.NON");
    p.addVariable("A=1");
    // A variable with an empty value still travels as its own text unit.
    p.addVariable("EMPTY=");
    p.setBuildParameters("-O2");
    p.setProcLib("PROC.LIB");
    const Bytes got = sent(p);
    expectFrame(kBuildFull, got);
    // The receiver starts with empty lists, so what it appends can equal the sender's lists
    // exactly.
    BuildPacket r(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                  0, 1);
    receive(r, got, PacketType::kBuild);
    EXPECT_EQ(p.inputFiles, r.inputFiles);
    EXPECT_EQ(p.depFiles, r.depFiles);
    EXPECT_EQ(p.outputFiles, r.outputFiles);
    EXPECT_EQ(p.varList, r.varList);
    EXPECT_EQ("make all", r.buildScript);
    EXPECT_EQ("b.sh.TXT", r.buildScriptFileName);
    EXPECT_EQ(-4, r.goodrc);
    EXPECT_EQ(30, r.timeout);
    EXPECT_EQ(5, r.buildOptions);
    EXPECT_EQ(kScriptText, r.buildScriptFileType);
    EXPECT_EQ("LE", r.goodcond);
    EXPECT_EQ("ORV-850", r.clientCodepage);
    EXPECT_EQ("ORV-851", r.clientRuntimeCodepage);
    EXPECT_EQ("\\x", r.escapeCodePoints.value_or("?"));
    EXPECT_EQ("-O2", r.buildParameters.value_or("?"));
    EXPECT_EQ("PROC.LIB", r.procLib.value_or("?"));
    // The 300-character text arrives whole: a received text is bounded by its unit length, not by
    // any fixed size.
    EXPECT_EQ(longText(), r.buildDirectory);
    EXPECT_EQ("ORV-1047", r.serverCodepage);
    EXPECT_EQ(0, r.eolModeOpt);
  }
}

// ---------------------------------------------------------------- BuildResPacket

// Never appended to: 302 is an empty text (kind 3), no 303.
const char kResEmpty[] =
    "01bef981 00000058 00000101 00000000 00000000"
    "00000002 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "0000012d 00000002 00000004 00000000 00000000"
    "0000012e 00000003 00000001 00000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Success, multi-line messages of 1000 characters, message files.
const char kResFull[] =
    "01bef981 0000045c 00000101 00000000 00000000"
    "00000002 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "0000012d 00000002 00000004 00000001 00000000"
    "0000012e 00000003 000003e9"
    "6c696e65 20300a6c 696e6520 310a6c69 6e652032 0a6c696e 6520330a 6c696e65"
    "20340a6c 696e6520 350a6c69 6e652036 0a6c696e 6520370a 6c696e65 20380a6c"
    "696e6520 390a6c69 6e652031 300a6c69 6e652031 310a6c69 6e652031 320a6c69"
    "6e652031 330a6c69 6e652031 340a6c69 6e652031 350a6c69 6e652031 360a6c69"
    "6e652031 370a6c69 6e652031 380a6c69 6e652031 390a6c69 6e652032 300a6c69"
    "6e652032 310a6c69 6e652032 320a6c69 6e652032 330a6c69 6e652032 340a6c69"
    "6e652032 350a6c69 6e652032 360a6c69 6e652032 370a6c69 6e652032 380a6c69"
    "6e652032 390a6c69 6e652033 300a6c69 6e652033 310a6c69 6e652033 320a6c69"
    "6e652033 330a6c69 6e652033 340a6c69 6e652033 350a6c69 6e652033 360a6c69"
    "6e652033 370a6c69 6e652033 380a6c69 6e652033 390a6c69 6e652034 300a6c69"
    "6e652034 310a6c69 6e652034 320a6c69 6e652034 330a6c69 6e652034 340a6c69"
    "6e652034 350a6c69 6e652034 360a6c69 6e652034 370a6c69 6e652034 380a6c69"
    "6e652034 390a6c69 6e652035 300a6c69 6e652035 310a6c69 6e652035 320a6c69"
    "6e652035 330a6c69 6e652035 340a6c69 6e652035 350a6c69 6e652035 360a6c69"
    "6e652035 370a6c69 6e652035 380a6c69 6e652035 390a6c69 6e652036 300a6c69"
    "6e652036 310a6c69 6e652036 320a6c69 6e652036 330a6c69 6e652036 340a6c69"
    "6e652036 350a6c69 6e652036 360a6c69 6e652036 370a6c69 6e652036 380a6c69"
    "6e652036 390a6c69 6e652037 300a6c69 6e652037 310a6c69 6e652037 320a6c69"
    "6e652037 330a6c69 6e652037 340a6c69 6e652037 350a6c69 6e652037 360a6c69"
    "6e652037 370a6c69 6e652037 380a6c69 6e652037 390a6c69 6e652038 300a6c69"
    "6e652038 310a6c69 6e652038 320a6c69 6e652038 330a6c69 6e652038 340a6c69"
    "6e652038 350a6c69 6e652038 360a6c69 6e652038 370a6c69 6e652038 380a6c69"
    "6e652038 390a6c69 6e652039 300a6c69 6e652039 310a6c69 6e652039 320a6c69"
    "6e652039 330a6c69 6e652039 340a6c69 6e652039 350a6c69 6e652039 360a6c69"
    "6e652039 370a6c69 6e652039 380a6c69 6e652039 390a6c69 6e652031 30300a6c"
    "696e6520 3130310a 6c696e65 20313032 0a6c696e 65203130 330a6c69 6e652031"
    "30340a6c 696e6520 3130350a 6c696e65 20313036 0a6c696e 65203130 370a6c69"
    "6e652031 30380a6c 696e6520 3130390a 6c696e65 20313130 0a6c696e 65203131"
    "310a6c69 6e652031 31320a6c 696e6520 3131330a 6c696e65 20313134 0a6c696e"
    "65203131 350a6c69 6e652031 31360a6c 696e6520 3131370a 6c696e65 20313138"
    "0a6c696e 65203131 390a6c69 6e652031 32300a6c 696e6520 3132310a 6c696e65"
    "20313232 0a6c696e 00000000 00000000"
    "0000012f 00000001 0000000c 612e4d53 4720622e 45525200 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

TEST(WireGolden, BuildResPacket) {
  {
    SCOPED_TRACE("empty");
    // A result packet never appended to still sends the builder messages, as an empty text of kind
    // 3, and no message files unit.
    BuildResPacket p;
    const Bytes got = sent(p);
    expectFrame(kResEmpty, got);
    BuildResPacket r;
    // The sentinel 9 shows the received 0 really overwrote the field.
    r.success = 9;
    receive(r, got, PacketType::kBuildRes);
    EXPECT_EQ(0, r.success);
    EXPECT_EQ("", r.builderMessages);
    EXPECT_FALSE(r.messageFiles.has_value());
  }
  {
    SCOPED_TRACE("full");
    BuildResPacket p;
    p.success = 1;
    std::string messages;
    for (int i = 0; messages.size() < 1000; ++i) messages += "line " + std::to_string(i) + "\n";
    messages.resize(1000);
    // Goes through the text's zero byte to find its length. The large-result test passes the
    // length instead.
    p.appendBuilderMessages(messages.c_str());
    p.setMessageFiles("a.MSG b.ERR");
    const Bytes got = sent(p);
    expectFrame(kResFull, got);
    BuildResPacket r;
    receive(r, got, PacketType::kBuildRes);
    EXPECT_EQ(1, r.success);
    EXPECT_EQ(messages, r.builderMessages);
    EXPECT_EQ("a.MSG b.ERR", r.messageFiles.value_or("?"));
  }
}

// Builder messages too large to copy into the packet buffer go out from the
// text itself: the frame is byte for byte the one built in the buffer, at
// the size where streaming starts and well beyond it, with and without the
// message files after them, and the receiver reads the same result back.
TEST(WireGolden, LargeBuildResultIsSentAsBuilt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool files;
  };
  // The cases sit one byte below the streaming size, which is still built in the buffer, at the
  // size itself, and at 2^20 + 5 bytes. The last gives a length, 1048582 with the zero byte, that
  // needs padding.
  const Case kCases[] = {
      {"just below streaming", BuildResPacket::kStreamedMessages - 1, true},
      {"at the streaming size", BuildResPacket::kStreamedMessages, false},
      {"a megabyte and an odd tail", (std::size_t{1} << 20) + 5, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildResPacket p;
    p.success = 1;
    std::string messages(c.size, 'm');
    // A newline every 97 bytes, from byte 0 on, gives the text lines that do not line up with any
    // power of two.
    for (std::size_t i = 0; i < messages.size(); i += 97) messages[i] = '\n';
    // The length is given explicitly, so the whole string is taken however large.
    p.appendBuilderMessages(messages.data(), messages.size());
    if (c.files) p.setMessageFiles("a.MSG b.ERR");
    testing::LoopbackPair pair(10);
    // Sent from a thread of its own: a frame this size does not fit the
    // socket buffers while nobody reads.
    testing::PeerThread sender([&] { p.send(pair.client(), 0); });
    const Bytes got = readFrame(pair.server());
    // The sender has to finish before the packet is packed again below, because both use the same
    // packet.
    ASSERT_EQ(nullptr, sender.join());
    // The same packet built whole in this thread's packet buffer.
    p.pack();
    // The zero fill also sets the 8 reserved header bytes, which nothing below writes.
    Bytes built(kFrameHeaderSize, '\0');
    auto* head = reinterpret_cast<std::uint8_t*>(built.data());
    putBe32(head, kFrameMagic);
    putBe32(head + 4, p.bodyLength());
    putBe32(head + 8, kNotEnciphered);
    built.append(reinterpret_cast<const char*>(p.body()), p.bodyLength());
    // Equal sizes are asserted first, because std::mismatch walks `got` as far as `built` and must
    // not run past its end.
    ASSERT_EQ(built.size(), got.size());
    EXPECT_TRUE(built == got) << "first difference at byte "
                              << std::mismatch(built.begin(), built.end(), got.begin()).first -
                                     built.begin();
    BuildResPacket r;
    receive(r, got, PacketType::kBuildRes);
    EXPECT_EQ(1, r.success);
    // EXPECT_TRUE on == keeps a failure from printing two strings of up to a megabyte.
    EXPECT_TRUE(messages == r.builderMessages);
    // The message files unit arrives exactly when it was set.
    EXPECT_EQ(c.files, r.messageFiles.has_value());
  }
}

// ---------------------------------------------------------------- AuthPacket

// User and password only.
const char kAuthPlain[] =
    "01bef981 00000060 00000101 00000000 00000000"
    "00000005 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000000c9 00000001 00000009 444f4d5c 75736572 00000000 00000000"
    "000000ca 00000001 00000001 00000000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// Every change-tracking value, sent enciphered: the body below is the one
// enciphered with key index 42 (kAuthAllKey42), the plain form is
// kAuthAllPlain.
const char kAuthAllPlain[] =
    "01bef981 000000c8 00000101 00000000 00000000"
    "00000005 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000000c9 00000001 00000005 75736572 00000000"
    "000000ca 00000001 00000012"
    "70617373 20776f72 64203132 33343536 37000000 00000000"
    "000000cd 00000001 00000007 64622073 65740000"
    "000000ce 00000001 00000014"
    "68747470 3a2f2f63 742e6578 616d706c 652f7800 00000000"
    "000000cb 00000001 00000008 63742075 73657200"
    "000000cc 00000001 00000006 63742070 77000000"
    "0000270f 00000001 00000004 454e4400 00000000";
const char kAuthAllKey42[] =
    "01bef981 000000c8 0000002a 00000000 00000000"
    "70c66ee2 f6613da9 f54aec1e c9b9ec9e 3c03b178 32bd77e4 af8dd0bc f01c8180"
    "6362d266 8fe6d8a7 5908c41e e5681ae4 88dcfcbe e98b244b 8d7d0cb4 cdf6b2c3"
    "316290d0 4de7e3bb ab7ee8f7 6f5e28f2 b93310ca b126eaf0 4a07c67a 55d10d1b"
    "0feed70a 1c4eb33e 6091857c c7c584dc d3492aa1 e176822e 3d43a29a 25e99b34"
    "1d3435f4 b2bcb8b4 e0b52793 be41e4e5 df2612e8 43f444b2 be89017a cd2e202e"
    "5b7ac7ba 755ff4fc 4ac5ef2e faf6dd74 4b2b8165 f0fab840 b13c7381 65dfe51a"
    "ec66455d 80d95280";

TEST(WireGolden, AuthPacket) {
  {
    SCOPED_TRACE("plain");
    // An empty password still goes as a text unit holding only the zero byte and comes back set
    // and empty.
    AuthPacket p("DOM\\user", "");
    const Bytes got = sent(p);
    expectFrame(kAuthPlain, got);
    AuthPacket r("", "");
    receive(r, got, PacketType::kAuth);
    EXPECT_EQ("DOM\\user", r.user.value_or("?"));
    EXPECT_EQ("", r.password.value_or("?"));
    // The change-tracking fields were never given, so they are not sent and stay unset on the
    // receiver.
    EXPECT_FALSE(r.dbSet.has_value());
    EXPECT_FALSE(r.webUrl.has_value());
    EXPECT_FALSE(r.ctUser.has_value());
    EXPECT_FALSE(r.ctPassword.has_value());
  }
  {
    SCOPED_TRACE("enciphered");
    AuthPacket p("user", "pass word 1234567", "db set", "ct user", "ct pw", "http://ct.example/x");
    const Bytes plain = sent(p);
    expectFrame(kAuthAllPlain, plain);

    // Enciphered with key 42: the frame header names the key, the body is
    // the plain body enciphered.
    const Bytes with42 = enciphered(fromHex(kAuthAllPlain), 42);
    EXPECT_TRUE(fromHex(kAuthAllKey42) == with42)
        << "got:\n"
        << lines(with42, 0, 20) << lines(with42, 20, with42.size());

    // Sent enciphered, the frame carries a random key and the same body
    // enciphered with it.
    testing::LoopbackPair pair(10);
    // With 1 as the second argument, send enciphers with a key it chooses. The test reads that key
    // back from the header and checks the body against the plain golden enciphered with it.
    p.send(pair.client(), 1);
    const Bytes got = readFrame(pair.server());
    const int key = static_cast<int>(be32At(got, 8));
    // ASSERT stops here, so an unusable index is never passed on to enciphered.
    ASSERT_TRUE(validKeyIndex(key)) << key;
    EXPECT_EQ(enciphered(fromHex(kAuthAllPlain), key), got);

    AuthPacket r("", "");
    // Only the frame and the type are given, so the key index in the frame header is all
    // recvFromBytes has to decipher by.
    receive(r, fromHex(kAuthAllKey42), PacketType::kAuth);
    EXPECT_EQ("user", r.user.value_or("?"));
    // The password's unit is marked secret: its data is copied into the field before it is wiped
    // in the buffer, so the value still arrives whole.
    EXPECT_EQ("pass word 1234567", r.password.value_or("?"));
    EXPECT_EQ("db set", r.dbSet.value_or("?"));
    EXPECT_EQ("http://ct.example/x", r.webUrl.value_or("?"));
    EXPECT_EQ("ct user", r.ctUser.value_or("?"));
    EXPECT_EQ("ct pw", r.ctPassword.value_or("?"));
  }
}

// ---------------------------------------------------------------- binDataPacket

const char kBinEmpty[] =
    "01bef981 0000003c 00000101 00000000 00000000"
    "00000006 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000002 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";
const char kBinBytes[] =
    "01bef981 0000004c 00000101 00000000 00000000"
    "00000006 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000002 0000000a 000d0a1a ff80206e 696e0000 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

TEST(WireGolden, BinDataPacket) {
  {
    SCOPED_TRACE("empty");
    // Empty data still sends the data unit, 12 bytes of header with length 0 and no padding, since
    // 0 rounds up to 0.
    binDataPacket p;
    const Bytes got = sent(p);
    expectFrame(kBinEmpty, got);
    // The receiver starts with one byte. A received raw unit replaces the vector rather than
    // appending, so the empty unit leaves it empty.
    binDataPacket r(Bytes("x").data(), 1);
    receive(r, got, PacketType::kBinData);
    EXPECT_TRUE(r.data.empty());
  }
  {
    SCOPED_TRACE("bytes");
    // The length is passed explicitly, so the leading zero byte does not end the string.
    const Bytes bytes("\0\r\n\x1a\xff\x80 nine", 10);
    binDataPacket p(bytes.data(), bytes.size());
    const Bytes got = sent(p);
    expectFrame(kBinBytes, got);
    binDataPacket r;
    receive(r, got, PacketType::kBinData);
    EXPECT_EQ(bytes, Bytes(r.data.begin(), r.data.end()));
  }
}

// ---------------------------------------------------------------- FileBulkPacket

// A whole file in one chunk (constructor (b)): binary data with zero bytes.
const char kBulkOneChunk[] =
    "01bef981 0000007c 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 0000000c 6f626a2f 782e6f2e 42494e00 00000000"
    "000001f7 00000002 00000004 00000001 00000000"
    "000001f6 00000002 0000000c 00010203 0d0a00fe 7461696c 00000000"
    "0000270f 00000001 00000004 454e4400 00000000";

// The chunks sendBulk sends for a 20-byte file with ZEB_CHUNK=8: a binary
// file (data read straight into the packet buffer) and a text file (data
// converted first), each 8 + 8 + 4 bytes, the last chunk flagged and
// carrying the file's permission bits (0754).
const char* const kBulkBinaryChunks[] = {
    "01bef981 0000006c 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e4249 4e000000"
    "000001f7 00000002 00000004 00000000 00000000"
    "000001f6 00000002 00000008 30313233 34353637"
    "0000270f 00000001 00000004 454e4400 00000000",
    "01bef981 0000006c 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e4249 4e000000"
    "000001f7 00000002 00000004 00000000 00000000"
    "000001f6 00000002 00000008 38390d0a 61626364"
    "0000270f 00000001 00000004 454e4400 00000000",
    "01bef981 00000080 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e4249 4e000000"
    "000001f7 00000002 00000004 00000001 00000000"
    "000001f6 00000002 00000004 00015a00 00000000"
    "000001f8 00000002 00000004 000001ec 00000000"
    "0000270f 00000001 00000004 454e4400 00000000",
};
const char* const kBulkTextChunks[] = {
    "01bef981 0000006c 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e5458 54000000"
    "000001f7 00000002 00000004 00000000 00000000"
    "000001f6 00000002 00000008 6c696e65 206f6e65"
    "0000270f 00000001 00000004 454e4400 00000000",
    "01bef981 0000006c 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e5458 54000000"
    "000001f7 00000002 00000004 00000000 00000000"
    "000001f6 00000002 00000007 0a6c696e 65203200"
    "0000270f 00000001 00000004 454e4400 00000000",
    "01bef981 00000080 00000101 00000000 00000000"
    "00000003 00000001 0000000c 382e302e 322e302e 52544c00 00000000"
    "000001f5 00000001 00000006 662e5458 54000000"
    "000001f7 00000002 00000004 00000001 00000000"
    "000001f6 00000002 00000003 0a787900 00000000"
    "000001f8 00000002 00000004 000001ec 00000000"
    "0000270f 00000001 00000004 454e4400 00000000",
};

TEST(WireGolden, FileBulkPacketOneChunk) {
  // The literal is split after \xfe so the hex escape cannot run into the text after it. Its 8 + 4
  // bytes include zero bytes that a string length would stop at.
  const Bytes bytes(
      "\0\1\2\3\r\n\0\xfe"
      "tail",
      12);
  // Given the name, size and data at once, the packet carries the whole file as one chunk, and the
  // receiver finds its last chunk flag set.
  FileBulkPacket p("obj/x.o.BIN", bytes.size(), bytes.data());
  const Bytes got = sent(p);
  expectFrame(kBulkOneChunk, got);
  // A receiving packet without a file: the received chunk units are appended to `data` only.
  FileBulkPacket r("", FilePtr());
  receive(r, got, PacketType::kFileBulk);
  EXPECT_EQ("obj/x.o.BIN", r.name);
  EXPECT_EQ(1, r.lastChunk);
  EXPECT_EQ(bytes, Bytes(r.data.begin(), r.data.end()));
}

// sendBulk reads a 20-byte file in chunks of 8, so each file travels as three frames of 8, 8 and 4
// source bytes. Only the third is flagged last and carries the mode.
TEST(WireGolden, FileBulkPacketChunksOfSendBulk) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* const* golden;
  };
  const Case kCases[] = {
      {"f.BIN", "0123456789\r\nabcd\0\1Z", kBulkBinaryChunks},
      {"f.TXT", "line one\r\nline 2\r\nxy", kBulkTextChunks},
  };
  // Chunks of 8 bytes for this test only.
  struct ChunkOf8 {
    // The variable is removed in the destructor, so later tests use the default chunk size even if
    // this one is left early.
    ChunkOf8() { platform::setEnv("ZEB_CHUNK", "8"); }
    ~ChunkOf8() { platform::unsetEnv("ZEB_CHUNK"); }
  } chunk_of_8;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("src");
    // Bytes(content, 20) keeps the binary case's zero byte, which a C string would end at.
    testing::writeFile(path, Bytes(c.content, 20));
    // 0754 is the mode the last chunk's mode unit is expected to carry.
    ASSERT_TRUE(platform::changeMode(path, 0754).ok());
    testing::LoopbackPair pair(10);
    // sendBulk runs on its own thread while this thread reads each chunk and answers the first two
    // with COMM_TYPE_CONTINUE. No answer follows the last chunk.
    testing::PeerThread sender([&] {
      // The file is opened in binary mode, so any conversion the text case shows is done by
      // sendBulk, not by the C library.
      FileBulkPacket(c.name, FilePtr(std::fopen(path.c_str(), "rb")))
          .sendBulk(pair.client(), kEolDef);
    });
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const Bytes got = readFrame(pair.server());
      expectFrame(c.golden[i], got);
      if (i < 2) CommPacket(COMM_TYPE_CONTINUE, "", nullptr, nullptr).send(pair.server(), 0);
    }
    // The sender thread must finish before the next case rewrites the same file path.
    EXPECT_EQ(nullptr, sender.join());
  }
}

}  // namespace
}  // namespace qx
