/*
 * Tests the transfer helpers and the bulk transfer built on them by running a real sender and
 * receiver over a loopback socket pair, inside a fresh temporary directory per test. TransferTest
 * changes into that directory, so wire names and "out/..." destinations resolve inside it.
 * serveOne plays the side that has the file: it takes one send-file request, opens the named file
 * and answers with sendBulk. transfer drives the receiving side against it. Other tests build
 * packets and frames by hand (receiveRaw, explicit FileBulkPacket chunks) to see or produce exact
 * wire traffic. Pure helpers (fixcrlf, localFileName, stripKind, chunkSize, sendWindow) are
 * checked through case tables.
 */
#include "protocol/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/file_util.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using Bytes = std::string;

// Turns an exception carried back from a peer thread or child into its message, or "" when nothing
// was thrown, so tests can compare against "" and still show the text on failure. A QXException
// gives getMessage(), any other std::exception gives what().
std::string errorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const QXException& q) {
    return q.getMessage();
  } catch (const std::exception& s) {
    return s.what();
  }
}

// Deterministic for a seed: the same seed always yields the same bytes, so a failing size can be
// reproduced. Each byte is the low 8 bits of one draw, so zeros, CRs, LFs and 26s all occur.
Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen() & 0xFF);
  return b;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which is how the tests reach the unset
  // defaults; setenv with 1 overwrites an existing value.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // On leaving the scope the variable is removed, so later cases see chunkSize and sendWindow
  // unset unless they set them again.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept; every caller passes a string literal, which outlives the object.
  const char* name_;
};

// Each test runs in a fresh directory: received names are relative to it.
class TransferTest : public ::testing::Test {
 protected:
  // Every relative path the code under test opens lands in dir_ because the working directory is
  // changed first; a failed change stops the test before any file is touched.
  void SetUp() override {
    old_dir_ = platform::currentDir();
    ASSERT_TRUE(platform::changeDir(dir_.path().c_str()).ok());
    setSocketSide(SocketSide::kServer);
  }
  // Returns to the old directory so dir_ can be removed and the next test starts from the same
  // place.
  void TearDown() override { platform::changeDir(old_dir_.c_str()); }

  // The side that has the file: answers one CommPacket 6 with sendBulk.
  // With `read_ahead` the socket is read through a ReceiveBuffer, as the
  // programs' sessions read theirs.
  static void serveOne(int sock, int eolMode, bool read_ahead = false) {
    // The buffer is made only with read_ahead and lives in the optional until serveOne returns,
    // covering the whole exchange.
    std::optional<ReceiveBuffer> ahead;
    if (read_ahead) ahead.emplace(sock);
    // The first packet must be a send-file request with a name; anything else throws, and the
    // PeerThread hands the exception back through join.
    CommPacket ask(sock, 10, nullptr, nullptr);
    if (ask.command != COMM_TYPE_SEND_FILE || !ask.strdata1)
      throw std::runtime_error("no file request");
    // The wire name keeps its kind suffix here; openFile4read strips it, so "f.bin.BIN" reads the
    // local "f.bin".
    FilePtr f = openFile4read(*ask.strdata1);
    if (!f) throw std::runtime_error("cannot open " + *ask.strdata1);
    // The FilePtr is moved into the packet, which then owns and closes the file; sendBulk applies
    // eolMode to text names.
    FileBulkPacket(*ask.strdata1, std::move(f)).sendBulk(sock, eolMode);
  }

  // Moves `wire_name` (read from src_dir) into dst_dir with the real sender
  // and receiver; returns the receiver's bytes written.
  std::uint64_t transfer(const std::string& wire_name, int eolMode, testing::LoopbackPair& pair,
                         bool read_ahead = false) {
    // The sender runs on the client end in its own thread while the receiver runs on the test
    // thread on the server end; the references it captures stay valid because join is called
    // before transfer returns.
    testing::PeerThread sender([&] { serveOne(pair.client(), eolMode, read_ahead); });
    std::optional<ReceiveBuffer> ahead;
    if (read_ahead) ahead.emplace(pair.server());
    std::string path;
    // The destination gets an "out/" prefix so sent and received files do not collide; path
    // receives the local name without suffix, e.g. "out/f.bin" for "f.bin.BIN".
    FileBulkPacket r(wire_name, openfile4write("out/" + wire_name, &path), path);
    r.name = wire_name;
    r.recvBulk(pair.server(), eolMode, nullptr, "ORV-1047", "ORV-850");
    // Checked after recvBulk returns, so both ends have finished; a sender exception shows as its
    // message.
    EXPECT_EQ("", errorText(sender.join()));
    return r.bytesWritten;
  }

  testing::TempDir dir_;
  std::string old_dir_;
};

// With the default 16384-byte chunk the sizes cover an empty file, one byte, one below, at and
// above a chunk, two chunks, and multi-chunk sizes; 262144 is exactly 256 KiB. The nested loops
// run 2 read-ahead settings × 2 windows × 9 sizes = 36 transfers.
TEST_F(TransferTest, BinaryFilesArriveByteExactAtChunkBoundaries) {
  // Sizes around the chunk and around the blocks the ends read and write in
  // (256 KiB), with and without read-ahead (many frames per receive,
  // acknowledgements and chunks sent in batches).
  const std::size_t kSizes[] = {0, 1, 16383, 16384, 16385, 32768, 100000, 262144, 700001};
  for (bool read_ahead : {false, true}) {
    // The casts give the braced list one element type; nullptr unsets ZEB_SEND_WINDOW so the
    // default window of 32 applies, while "1" forces strict stop-and-wait.
    for (const char* window : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
      ScopedEnv w("ZEB_SEND_WINDOW", window);
      for (std::size_t size : kSizes) {
        SCOPED_TRACE(::testing::Message()
                     << "size " << size << " window " << (window ? window : "default")
                     << " read-ahead " << read_ahead);
        // Random bytes hold zeros, CRs, LFs and 26s: a .BIN is never converted.
        const Bytes content = randomBytes(size, static_cast<unsigned>(size));
        // Written under the local name "f.bin" and requested as "f.bin.BIN", so the sender's
        // suffix stripping is exercised too.
        testing::writeFile(dir_.file("f.bin"), content);
        testing::LoopbackPair pair;
        // A .BIN is never converted, so the receiver's bytesWritten must equal the file size
        // exactly.
        EXPECT_EQ(size, transfer("f.bin.BIN", kEolDef, pair, read_ahead));
        EXPECT_EQ(content, testing::readFile(dir_.file("out/f.bin")));
      }
    }
  }
}

// What the receiver sees on the wire: chunk lengths, flags and data.
struct Chunk {
  // The length after unpack, which is what the sender put in the chunk after any conversion.
  std::size_t length;
  int last;
  Bytes data;
};

// A packet-level receiver: sends the send-file request, then reads chunks and acknowledges each
// with CONTINUE until one carries lastChunk. The 1000-iteration cap stops a sender that never
// marks a last chunk from looping the test forever.
std::vector<Chunk> receiveRaw(int sock, const std::string& name) {
  CommPacket(COMM_TYPE_SEND_FILE, name.c_str(), nullptr, nullptr).sendQuietly(sock);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 1000; ++i) {
    // A fresh packet with a null file for each chunk, used only to receive and unpack; nothing is
    // written to disk.
    FileBulkPacket c(name, FilePtr());
    c.recvPacket(sock, PacketType::kFileBulk, 10);
    c.unpack();
    chunks.push_back({c.data.size(), c.lastChunk, Bytes(c.data.begin(), c.data.end())});
    if (c.lastChunk) break;
    // No acknowledgement follows the last chunk, matching a sender that stops waiting once it has
    // sent it.
    CommPacket(COMM_TYPE_CONTINUE, "", nullptr, nullptr).send(sock, 0);
  }
  return chunks;
}

// With the default chunk size, 16385 bytes travel as a full 16384-byte chunk flagged 0 and a
// 1-byte chunk flagged 1. An empty file is still one chunk of length 0 flagged last, and an exact
// multiple such as 16384 ends on a full chunk without adding an empty one.
TEST_F(TransferTest, ChunksOnTheWire) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::size_t, int>> chunks;
  };
  const Case kCases[] = {
      {0, {{0, 1}}},
      {1, {{1, 1}}},
      {16383, {{16383, 1}}},
      {16384, {{16384, 1}}},
      {16385, {{16384, 0}, {1, 1}}},
      {32768, {{16384, 0}, {16384, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    // The local file "w" is requested below as "w.BIN", so it goes unconverted.
    testing::writeFile(dir_.file("w"), Bytes(c.size, 'x'));
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] { serveOne(pair.client(), kEolDef); });
    std::vector<std::pair<std::size_t, int>> got;
    for (const Chunk& ch : receiveRaw(pair.server(), "w.BIN")) got.push_back({ch.length, ch.last});
    EXPECT_EQ("", errorText(sender.join()));
    EXPECT_EQ(c.chunks, got);
  }
}

// ZEB_CHUNK 1000 with 10500 bytes gives ten 1000-byte chunks and one of 500, eleven in all, so ten
// acknowledgements are expected in every case.
TEST_F(TransferTest, BatchedEndsKeepTheWireOfAStopAndWaitPeer) {
  // Peers that send one chunk and wait for its acknowledgement, or that
  // acknowledge one chunk at a time, against both ends reading ahead: every
  // acknowledgement is the same frame as an unbatched one, one per chunk
  // but the last, and nobody waits for what the other holds back.
  ScopedEnv chunk("ZEB_CHUNK", "1000");
  const Bytes content = randomBytes(10500, 7);  // 11 chunks
  // The reference acknowledgement is packed once and its frame copied, so the bytes outlive `ack`,
  // which ends with the block; the two texts are the ones recvBulk receives below.
  std::vector<std::uint8_t> ack_frame;
  {
    CommPacket ack(COMM_TYPE_CONTINUE, "", "ORV-1047", "ORV-850");
    ack.pack();
    std::size_t n = 0;
    const std::uint8_t* f = ack.finishFrame(0, &n);
    ack_frame.assign(f, f + n);
  }
  // Receives s.BIN from the peer `sender` serves on `sock`, reading ahead,
  // and checks the file and that the peer saw what it expected.
  auto receiveWithReadAhead = [&](int sock, testing::PeerThread& sender) {
    ReceiveBuffer ahead(sock);
    std::string path;
    FileBulkPacket r("s.BIN", openfile4write("out/s.BIN", &path), path);
    r.recvBulk(sock, kEolDef, nullptr, "ORV-1047", "ORV-850");
    EXPECT_EQ("", errorText(sender.join()));
    EXPECT_EQ(content, testing::readFile(dir_.file("out/s")));
  };
  {
    SCOPED_TRACE("stop-and-wait sender, receiver reading ahead");
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] {
      const int sock = pair.client();
      CommPacket ask(sock, 10, nullptr, nullptr);
      // i counts the eleven chunks and at is the byte offset of chunk i.
      for (std::size_t at = 0, i = 0; i < 11; ++i, at += 1000) {
        // For the last chunk, i = 10 and at = 10000, this gives 10500 - 10000 = 500.
        const std::size_t n = std::min<std::size_t>(1000, content.size() - at);
        FileBulkPacket c("s.BIN", n, content.data() + at);
        c.lastChunk = i == 10 ? 1 : 0;
        c.send(sock, 0);
        // The sender stops here without reading, since no acknowledgement follows the last chunk.
        if (c.lastChunk) break;
        // Exactly one acknowledgement, the same bytes as ever.
        std::vector<std::uint8_t> got(ack_frame.size());
        // Exactly one frame's worth of bytes is read; a different frame or an extra byte shifts
        // what follows and fails the comparison.
        RecvData(sock, got.data(), got.size(), 10);
        if (got != ack_frame) throw std::runtime_error("not the acknowledgement frame");
      }
    });
    receiveWithReadAhead(pair.server(), sender);
  }
  {
    SCOPED_TRACE("windowed sender reading ahead, stop-and-wait receiver");
    // The real windowed sender, reading ahead, against receiveRaw, which acknowledges one chunk at
    // a time after each arrives.
    testing::writeFile(dir_.file("w"), content);
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] { serveOne(pair.client(), kEolDef, true); });
    std::vector<Chunk> chunks = receiveRaw(pair.server(), "w.BIN");
    EXPECT_EQ("", errorText(sender.join()));
    Bytes joined;
    for (const Chunk& c : chunks) joined += c.data;
    // Batching must not change the chunking: still eleven chunks whose data joins back into the
    // file.
    EXPECT_EQ(11u, chunks.size());
    EXPECT_EQ(content, joined);
  }
  {
    // All eleven frames go out in one SendFrames call so they arrive together; the receiver must
    // still answer with ten acknowledgements, each byte-identical to the reference frame, checked
    // slice by slice in one read of ten frame lengths.
    SCOPED_TRACE("a run of chunks that arrived together");
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] {
      const int sock = pair.client();
      CommPacket ask(sock, 10, nullptr, nullptr);
      std::vector<std::uint8_t> all;
      for (std::size_t at = 0, i = 0; i < 11; ++i, at += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, content.size() - at);
        FileBulkPacket c("s.BIN", n, content.data() + at);
        c.lastChunk = i == 10 ? 1 : 0;
        c.pack();
        std::size_t size = 0;
        const std::uint8_t* f = c.finishFrame(0, &size);
        all.insert(all.end(), f, f + size);
      }
      SendFrames(sock, all.data(), all.size());
      std::vector<std::uint8_t> got(ack_frame.size() * 10);
      RecvData(sock, got.data(), got.size(), 10);
      for (std::size_t i = 0; i < 10; ++i) {
        if (!std::equal(ack_frame.begin(), ack_frame.end(), got.begin() + i * ack_frame.size()))
          throw std::runtime_error("acknowledgement " + std::to_string(i) + " differs");
      }
    });
    receiveWithReadAhead(pair.server(), sender);
  }
}

// Each case is checked twice: on the wire through receiveRaw, showing the sender's outgoing
// conversion, then end to end through transfer, showing the receiver's incoming one with native
// LF. In "DEF", "a\r\nb\r\nc\r\n" loses its CRs on the way out. In "zero bytes", NO sends "x\0y\0"
// untouched but the receiver drops the zeros, writing "xy". The final 26 is dropped by the sender
// even in NO.
TEST_F(TransferTest, LineEndModes) {
  struct Case {
    const char* name;
    int mode;
    Bytes file;
    Bytes wire;
    Bytes written;
  };
  const Case kCases[] = {
      {"DEF", kEolDef, "a\r\nb\r\nc\r\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"RM", kEolRm, "a\r\nb\r\nc\r\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"NO", kEolNo, "a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"end-of-file mark", kEolNo, "text\x1a", "text", "text"},
      {"zero bytes", kEolNo, Bytes("x\0y\0", 4), Bytes("x\0y\0", 4), "xy"},
      {"lone CR in DEF", kEolDef, "a\rb", "ab", "ab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written as "t.c" and requested as "t.c.TXT", so the text conversions apply.
    testing::writeFile(dir_.file("t.c"), c.file);
    {
      testing::LoopbackPair pair;
      testing::PeerThread sender([&] { serveOne(pair.client(), c.mode); });
      const std::vector<Chunk> chunks = receiveRaw(pair.server(), "t.c.TXT");
      EXPECT_EQ("", errorText(sender.join()));
      // Every case is far below the chunk size, so one chunk carries all of it.
      ASSERT_EQ(1u, chunks.size());
      EXPECT_EQ(c.wire, chunks[0].data);
    }
    testing::LoopbackPair pair;
    transfer("t.c.TXT", c.mode, pair);
    EXPECT_EQ(c.written, testing::readFile(dir_.file("out/t.c")));
  }
}

// With 16384-byte chunks the 40000-byte file has 26s at offsets 16383 and 32767, the last bytes of
// its first two chunks, and at 39999. Only the chunk sent with endOfFile may lose a final 26, so
// exactly one byte goes and 39999 are expected.
TEST_F(TransferTest, EndOfFileMarkInsideTheFileArrivesWhole) {
  // 26 as the last byte of the first chunk (and of every chunk of a window)
  // stays; only the file's own final 26 is dropped.
  Bytes content(40000, 'q');
  content[16383] = '\x1a';
  content[32767] = '\x1a';
  content.back() = '\x1a';
  testing::writeFile(dir_.file("eof"), content);
  testing::LoopbackPair pair;
  transfer("eof.TXT", kEolDef, pair);
  content.pop_back();
  EXPECT_EQ(content, testing::readFile(dir_.file("out/eof")));
}

// Direction 1 is kFixOutgoing and 2 is kFixIncoming. In "out 26 before CR at end", DEF drops the
// CR, which leaves 26 as the last byte kept, so it is dropped too and "a" remains. In "in CRLF
// native zeros", the zero is dropped and the line feed gets a CR inserted, giving "a\r\n".
TEST_F(TransferTest, FixcrlfConversions) {
  struct Case {
    const char* name;
    int direction;
    int mode;
    LineEnd native;
    bool eof;
    Bytes in;
    Bytes out;
  };
  const Case kCases[] = {
      {"out DEF drops CR", 1, kEolDef, LineEnd::kLf, false, "a\r\nb\r", "a\nb"},
      {"out RM drops CR", 1, kEolRm, LineEnd::kLf, false, "\r\r\n", "\n"},
      {"out NO keeps CR", 1, kEolNo, LineEnd::kLf, false, "a\r\n", "a\r\n"},
      {"out 26 kept inside file", 1, kEolNo, LineEnd::kLf, false, "a\x1a", "a\x1a"},
      {"out 26 dropped at end", 1, kEolNo, LineEnd::kLf, true, "a\x1a", "a"},
      {"out 26 before CR at end", 1, kEolDef, LineEnd::kLf, true, "a\x1a\r", "a"},
      {"out only CRs at end", 1, kEolDef, LineEnd::kLf, true, "\r\r", ""},
      {"out empty", 1, kEolDef, LineEnd::kLf, true, "", ""},
      {"in LF native DEF", 2, kEolDef, LineEnd::kLf, false, "a\nb\n", "a\nb\n"},
      {"in LF native zeros", 2, kEolNo, LineEnd::kLf, false, Bytes("\0a\0\0b\0", 6), "ab"},
      {"in CRLF native DEF", 2, kEolDef, LineEnd::kCrLf, false, "a\nb\n", "a\r\nb\r\n"},
      {"in CRLF native keeps CRLF", 2, kEolDef, LineEnd::kCrLf, false, "a\r\nb", "a\r\nb"},
      {"in CRLF native LF first", 2, kEolDef, LineEnd::kCrLf, false, "\n\n", "\r\n\r\n"},
      {"in CRLF native RM", 2, kEolRm, LineEnd::kCrLf, false, "a\nb\n", "a\nb\n"},
      {"in CRLF native NO", 2, kEolNo, LineEnd::kCrLf, false, "a\n", "a\n"},
      {"in CRLF native zeros", 2, kEolDef, LineEnd::kCrLf, false, Bytes("a\0\n", 3),
       "a\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The output starts with three 0x55 bytes; every expected value lacks them, which proves
    // fixcrlf replaces the contents rather than appending.
    std::vector<std::uint8_t> out(3, 0x55);  // stale content must go
    fixcrlf(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(), c.direction,
            c.mode, c.native, c.eof, out);
    EXPECT_EQ(c.out, Bytes(out.begin(), out.end()));
  }
}

// Traced for "C:\\w\\y.TXT": the suffix goes ("C:\\w\\y"), backslashes become slashes ("C:/w/y"),
// the drive prefix is skipped ("/w/y"), then the leading slash ("w/y"). "LIB(MEMBER).TXT" keeps
// only what follows the first "(", "MEMBER)". "%20" is not decoded, and the lower-case ".txt" is
// not a kind suffix.
TEST_F(TransferTest, NamesAreMadeLocal) {
  struct Case { const char* wire; const char* local; };
  const Case kCases[] = {
      {"dir/sub/x.c.TXT", "dir/sub/x.c"},
      {"dir\\sub\\x.c.BIN", "dir/sub/x.c"},
      {"C:\\w\\y.TXT", "w/y"},
      {"\\abs\\z.NON", "abs/z"},
      {"//twice.TXT", "twice"},
      {"LIB(MEMBER).TXT", "MEMBER)"},
      {"a%20b.c.TXT", "a%20b.c"},
      {"x.txt", "x.txt"},  // suffixes are case-sensitive
      {"m.MSG", "m"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.local, localFileName(c.wire));
  }
}

// The source directories d1/d2 are made by hand for the sender; the receiver's out/d1/d2 must be
// made by openfile4write. The backslash case is read from d1/d2/back because the sender maps
// backslashes too.
TEST_F(TransferTest, ReceivedNamesMakeTheirDirectoriesAndTurnBackslashesToSlashes) {
  struct Case { const char* wire; const char* src; const char* dst; };
  const Case kCases[] = {
      {"a%20b.c.TXT", "a%20b.c", "out/a%20b.c"},
      {"d1/d2/deep.BIN", "d1/d2/deep", "out/d1/d2/deep"},
      {"d1\\d2\\back.BIN", "d1/d2/back", "out/d1/d2/back"},
  };
  platform::makeDirectory(dir_.file("d1"), 0755);
  platform::makeDirectory(dir_.file("d1/d2"), 0755);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire);
    testing::writeFile(dir_.file(c.src), std::string("content of ") + c.wire);
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] { serveOne(pair.client(), kEolDef); });
    std::string path;
    // The directories of the received name are made first.
    FileBulkPacket r(c.wire, openfile4write(std::string("out/") + c.wire, &path), path);
    r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
    EXPECT_EQ("", errorText(sender.join()));
    // path is the local destination, suffix removed and backslashes turned into slashes.
    EXPECT_EQ(c.dst, path);
    EXPECT_EQ(std::string("content of ") + c.wire, testing::readFile(dir_.file(c.dst)));
  }
}

// The sender reads the local "MEMBER)" while the chunk travels under the full wire name, which
// receiveRaw accepts.
TEST_F(TransferTest, NameWithParenthesisUsesWhatFollowsIt) {
  // LIB(MEMBER).TXT is read from MEMBER) and travels under its full name.
  testing::writeFile(dir_.file("MEMBER)"), "member text\n");
  testing::LoopbackPair pair;
  testing::PeerThread sender([&] { serveOne(pair.client(), kEolDef); });
  const std::vector<Chunk> chunks = receiveRaw(pair.server(), "LIB(MEMBER).TXT");
  EXPECT_EQ("", errorText(sender.join()));
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ("member text\n", chunks[0].data);
  std::string path;
  // Run in the test directory, so "OUT(MEMBER2).TXT" opens "MEMBER2)" there; the FilePtr is only
  // tested and closed at once.
  EXPECT_TRUE(openfile4write("OUT(MEMBER2).TXT", &path));
  EXPECT_EQ("MEMBER2)", path);
}

// ZEB_CHUNK 1000 turns the 50000-byte file into 50 chunks; with ZEB_SEND_WINDOW unset the window
// of 32 lets the sender have ten chunks out before any answer arrives. The receiver then sends
// three CONTINUEs and a WRITE_FAILED, and sendBulk must raise the file-write error and drop the
// file.
TEST_F(TransferTest, WindowedSenderSeesALateWriteFailure) {
  // The receiver holds its answers back until ten chunks have arrived, then
  // acknowledges three and reports a failed write; the sender reads ahead
  // and batches its chunks, or not.
  ScopedEnv chunk("ZEB_CHUNK", "1000");
  testing::writeFile(dir_.file("big"), Bytes(50000, 'b'));
  for (bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "plain");
    testing::LoopbackPair pair;
    std::optional<ReceiveBuffer> ahead;
    // Here the read-ahead buffer is on the sender's end, the client.
    if (read_ahead) ahead.emplace(pair.client());
    testing::PeerThread receiver([&] {
      const int sock = pair.server();
      CommPacket(COMM_TYPE_SEND_FILE, "big.BIN", nullptr, nullptr).send(sock, 0);
      // One packet is reused for all ten receives; with a null file nothing is written.
      FileBulkPacket c("big.BIN", FilePtr());
      for (int i = 0; i < 10; ++i) {
        c.recvPacket(sock, PacketType::kFileBulk, 10);
        c.unpack();
      }
      for (int i = 0; i < 3; ++i)
        CommPacket(COMM_TYPE_CONTINUE, "", nullptr, nullptr).send(sock, 0);
      CommPacket(COMM_TYPE_WRITE_FAILED, "disk full", nullptr, nullptr).send(sock, 0);
    });
    // The file is opened by its wire name; openFile4read maps "big.BIN" to the local "big".
    FileBulkPacket s("big.BIN", openFile4read("big.BIN"));
    CommPacket ask(pair.client(), 10, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_SEND_FILE, ask.command);
    try {
      s.sendBulk(pair.client(), kEolDef);
      ADD_FAILURE() << "sendBulk ignored the write failure";
    } catch (const QXException& e) {
      // The message names the file without its suffix, "big".
      EXPECT_EQ(std::string(msgGet(msg::kFileWriteError, "big")), e.getMessage());
    }
    EXPECT_FALSE(s.file) << "file left open";
    EXPECT_EQ("", errorText(receiver.join()));
  }
}

// 4500 bytes at ZEB_CHUNK 1000 is five chunks and four acknowledgements. After recvBulk the
// receiver sends END; if sendBulk returned with an acknowledgement still unread, the next packet
// the test reads would be that CONTINUE instead of END.
TEST_F(TransferTest, EveryAcknowledgementIsReadBeforeSendBulkReturns) {
  ScopedEnv chunk("ZEB_CHUNK", "1000");
  testing::writeFile(dir_.file("five"), Bytes(4500, 'f'));
  testing::LoopbackPair pair;
  testing::PeerThread receiver([&] {
    std::string path;
    FileBulkPacket r("five.BIN", openfile4write("out/five.BIN", &path), path);
    r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
    CommPacket(COMM_TYPE_END).send(pair.server(), 0);
  });
  serveOne(pair.client(), kEolDef);
  CommPacket next(pair.client(), 10, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_END, next.command) << "a stale acknowledgement was left";
  EXPECT_EQ("", errorText(receiver.join()));
  EXPECT_EQ(Bytes(4500, 'f'), testing::readFile(dir_.file("out/five")));
}

// The sender answers the request with a single empty chunk named chunk_name. The same name is
// accepted and creates an empty file. The bare name "r" is also accepted but sets missing. Another
// file or another suffix raises the invalid-packet error and leaves no file.
TEST_F(TransferTest, ReceiverChecksTheChunkName) {
  struct Case {
    const char* name;
    const char* chunk_name;
    bool accepted;
    bool missing;
  };
  const Case kCases[] = {
      {"same name", "r.TXT", true, false},
      {"missing-file answer without suffix", "r", true, true},
      {"another file", "other.TXT", false, false},
      {"other suffix", "r.BIN", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] {
      CommPacket ask(pair.client(), 10, nullptr, nullptr);
      FileBulkPacket(c.chunk_name, 0, "").send(pair.client(), 0);
    });
    std::string path;
    FileBulkPacket r("r.TXT", openfile4write("r.TXT", &path), path);
    std::string err;
    try {
      r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
    } catch (const QXException& e) {
      err = e.getMessage();
    }
    EXPECT_EQ("", errorText(sender.join()));
    // An empty file and "no such file" arrive alike but must not be taken
    // for one another.
    EXPECT_EQ(c.missing, r.missing);
    if (c.accepted) {
      EXPECT_EQ("", err);
      EXPECT_EQ(0u, r.bytesWritten);
      // The local file is "r", the wire name without its suffix; it must exist although no data
      // arrived.
      EXPECT_TRUE(platform::statPath(dir_.file("r")).ok()) << "empty file not created";
    } else {
      const int type = static_cast<int>(PacketType::kFileBulk);
      // The invalid-packet message is formatted with the bulk packet type in both places.
      EXPECT_EQ(std::string(msgGet(msg::kInvalidPacket, type, type)), err);
      EXPECT_FALSE(platform::statPath(dir_.file("r")).ok()) << "partial file left";
    }
  }
}

// The receiver writes to /dev/full. sender_then_reads is -1 when the sender must raise the write
// error itself, or COMM_TYPE_ABORT when sendBulk must return normally and the next packet the
// sender reads must be an abort. The child's exit code reports the outcome.
TEST_F(TransferTest, WriteFailureReachesBothSides) {
  // /dev/full refuses every write. Several chunks: the receiver answers 16;
  // one chunk: the failure shows when the file is closed, and an abort goes
  // back since the sender no longer waits.
  // The sender runs in a child process: both sides format ZEBE-055 at the
  // same moment, and the message buffer is one per process.
  const std::string expected = msgGet(msg::kFileWriteError, "full");
  // Both ends read ahead or neither; with read-ahead the failure shows when
  // the gathered data is written, and the sender still raises ZEBE-055 on
  // a file of several chunks.
  struct Case {
    const char* name;
    std::size_t size;
    int sender_then_reads;
    bool read_ahead;
  };
  const Case kCases[] = {
      {"several chunks", 50000, -1, false},
      {"one chunk", 100, COMM_TYPE_ABORT, false},
      {"several chunks, read-ahead", 600000, -1, true},
      {"one chunk, read-ahead", 100, COMM_TYPE_ABORT, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The sender reads the local "full"; the receiver never opens it, being handed /dev/full
    // below.
    testing::writeFile(dir_.file("full"), Bytes(c.size, 'z'));
    testing::LoopbackPair pair;
    // Exit codes: 0 as expected, 1 raised something else, 2 no raise but
    // the wrong packet after, 3 raised where it should not have.
    auto sender = platform::Process::forkCall([&]() -> int {
      try {
        serveOne(pair.client(), kEolDef, c.read_ahead);
      } catch (const QXException& e) {
        // In the one-chunk cases any raise is wrong, reported as exit code 3.
        if (c.sender_then_reads >= 0) return 3;
        return expected == e.getMessage() ? 0 : 1;
      } catch (...) {
        return 1;
      }
      if (c.sender_then_reads < 0) return 2;
      return CommPacket(pair.client(), 10, nullptr, nullptr).command ==
                     c.sender_then_reads
                 ? 0
                 : 2;
    });
    ASSERT_TRUE(sender.ok());
    std::optional<ReceiveBuffer> ahead;
    if (c.read_ahead) ahead.emplace(pair.server());
    // valueOr(nullptr) turns a failed open into a null FilePtr, which the ASSERT below then stops
    // on.
    FileBulkPacket r("full.BIN", FilePtr(platform::openStream("/dev/full", "wb").valueOr(nullptr)));
    ASSERT_TRUE(r.file);
    try {
      r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
      ADD_FAILURE() << "write failure not reported";
    } catch (const QXException& e) {
      EXPECT_EQ(expected, e.getMessage());
    }
    // A wait that yields no value gives -1, which fails against the expected exit code 0.
    EXPECT_EQ(0, sender->wait(30000).valueOr(-1));
  }
}

// The expected sender message is formatted from id 85 with the name without its suffix. The
// receiver must raise with kClientTerminated after the sender's abort, never treat the missing
// data as a complete file.
TEST_F(TransferTest, ReadErrorIsNotTheEndOfTheFile) {
  // A directory opens for reading and then fails every read, as a failing
  // disk would under the sender. openFile4read refuses it outright; opened
  // anyway, sendBulk raises ZEBE-054 and sends no chunk, so the receiver sees
  // the abort the programs send on a failed send, never a cut file taken as
  // complete.
  platform::makeDirectory(dir_.file("unreadable"), 0755);
  // openFile4read refuses the directory whatever the kind suffix of the name.
  EXPECT_FALSE(openFile4read("unreadable.BIN"));
  EXPECT_FALSE(openFile4read("unreadable.TXT"));
  const std::string expected = msgGet(85, "unreadable");
  for (const char* name : {"unreadable.BIN", "unreadable.TXT"}) {
    SCOPED_TRACE(name);
    testing::LoopbackPair pair;
    std::string sender_err;
    testing::PeerThread sender([&] {
      CommPacket ask(pair.client(), 10, nullptr, nullptr);
      // Opened directly through openStream, bypassing openFile4read, so the read failure happens
      // inside sendBulk.
      FilePtr f(platform::openStream("unreadable", "rb").valueOr(nullptr));
      if (!f) throw std::runtime_error("the directory did not open");
      try {
        FileBulkPacket(name, std::move(f)).sendBulk(pair.client(), kEolDef);
      } catch (const QXException& e) {
        sender_err = e.getMessage();
        // The abort carries the sender's message, as the programs do on a failed send.
        CommPacket(COMM_TYPE_ABORT, sender_err.c_str(), nullptr, nullptr)
            .sendQuietly(pair.client());
      }
    });
    std::string path;
    FileBulkPacket r(name, openfile4write(std::string("out/") + name, &path), path);
    try {
      r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
      ADD_FAILURE() << "a cut file was taken as complete";
    } catch (const QXException& e) {
      EXPECT_EQ(msg::kClientTerminated, e.code);
    }
    EXPECT_EQ("", errorText(sender.join()));
    EXPECT_EQ(expected, sender_err);
    std::size_t len = 0;
    // readFile returns null when the file cannot be opened, so a null here shows the destination
    // was not left behind.
    EXPECT_EQ(nullptr, readFile(path, len)) << "partial file left";
  }
}

// What a transfer told its observer.
struct Recorded : TransferObserver {
  // Every call appends in order, so tests can compare the whole sequence of names, progress steps
  // and ends.
  void transferProgress(const std::string& name, std::uint64_t done,
                        std::uint64_t total) override {
    names.push_back(name);
    steps.push_back({done, total});
  }
  void transferEnded(const std::string& name) override { ended.push_back(name); }
  std::vector<std::string> names, ended;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
};

// The sender sends one 5000-byte chunk, waits for its acknowledgement, then closes either between
// chunks or after part of a frame. Either way recvBulk must raise with code 55, no local "gone"
// may remain, and the observer must have seen one progress step and one end.
TEST_F(TransferTest, SenderGoneMidFileLeavesNoPartialFile) {
  struct Case { const char* name; bool inside_chunk; };
  const Case kCases[] = {{"between chunks", false}, {"inside a chunk", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] {
      CommPacket ask(pair.client(), 10, nullptr, nullptr);
      FileBulkPacket first("gone.BIN", 5000, Bytes(5000, 'g').data());
      first.lastChunk = 0;
      first.send(pair.client(), 0);
      CommPacket ack(pair.client(), 10, nullptr, nullptr);
      if (c.inside_chunk) {
        // The frame header and part of the next chunk's body, then nothing.
        first.pack();
        Bytes frame(20, '\0');
        const std::uint32_t len = first.bodyLength();
        // Bytes 4 to 7 carry the body length, most significant byte first, from the shifts of len.
        const unsigned char head[12] = {0x01, 0xBE, 0xF9, 0x81,
                                        static_cast<unsigned char>(len >> 24),
                                        static_cast<unsigned char>(len >> 16),
                                        static_cast<unsigned char>(len >> 8),
                                        static_cast<unsigned char>(len),
                                        0, 0, 1, 1};
        // The first 12 of the 20 zero bytes are replaced by the header, the other 8 stay zero,
        // then half of the body follows; the receiver is promised len body bytes and gets fewer
        // before the close.
        frame.replace(0, 12, reinterpret_cast<const char*>(head), 12);
        frame.append(reinterpret_cast<const char*>(first.body()), len / 2);
        SendData(pair.client(), frame.data(), frame.size());
      }
      // Closing the client end gives the receiver end of stream while it waits for more.
      pair.closeClient();
    });
    std::string path;
    FileBulkPacket r("gone.BIN", openfile4write("gone.BIN", &path), path);
    Recorded seen;
    // The observer is lent, not owned: seen outlives r.
    r.observer = &seen;
    try {
      r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
      ADD_FAILURE() << "end of stream not reported";
    } catch (const QXException& e) {
      EXPECT_EQ(55, e.code);
    }
    EXPECT_EQ("", errorText(sender.join()));
    EXPECT_FALSE(platform::statPath(dir_.file("gone")).ok());
    // A progress display hears the end of a failed transfer too.
    EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5000, 0}}), seen.steps);
    EXPECT_EQ(std::vector<std::string>{"gone.BIN"}, seen.ended);
  }
}

// At 16384 bytes per chunk the 40000-byte file is chunks of 16384, 16384 and 7232; done is
// cumulative, so steps read 16384, 32768, 40000. The sender's total is the file size, the
// receiver's 0, and each side reports exactly one end.
TEST_F(TransferTest, ObserversSeeEveryChunkAndOneEnd) {
  ScopedEnv chunk("ZEB_CHUNK", "16384");
  testing::writeFile(dir_.file("f.bin"), randomBytes(40000, 7));
  testing::LoopbackPair pair;
  Recorded sent, received;
  testing::PeerThread sender([&] {
    CommPacket ask(pair.client(), 10, nullptr, nullptr);
    FileBulkPacket out(*ask.strdata1, openFile4read(*ask.strdata1));
    out.observer = &sent;
    out.sendBulk(pair.client(), kEolDef);
  });
  std::string path;
  FileBulkPacket in("f.bin.BIN", openfile4write("out/f.bin.BIN", &path), path);
  in.observer = &received;
  in.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
  ASSERT_EQ("", errorText(sender.join()));
  using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The sender knows the size; the receiver cannot (no size on the wire).
  EXPECT_EQ((Steps{{16384, 40000}, {32768, 40000}, {40000, 40000}}), sent.steps);
  EXPECT_EQ((Steps{{16384, 0}, {32768, 0}, {40000, 0}}), received.steps);
  EXPECT_EQ(std::vector<std::string>(3, "f.bin.BIN"), received.names);
  EXPECT_EQ(std::vector<std::string>{"f.bin.BIN"}, sent.ended);
  EXPECT_EQ(std::vector<std::string>{"f.bin.BIN"}, received.ended);
}

// ZEB_CHUNK 12000000 is below kMaxChunk (67108864), so 25000000 bytes travel as two 12000000-byte
// chunks and one of 1000000. Afterwards the packet buffer capacity must be back to at most
// 10000000, measured on the sender's thread after serveOne and on the test thread after recvBulk.
TEST_F(TransferTest, LargeChunksCutTheBufferBackAfterTheTransfer) {
  ScopedEnv chunk("ZEB_CHUNK", "12000000");
  const Bytes content = randomBytes(25000000, 7);
  testing::writeFile(dir_.file("large"), content);
  testing::LoopbackPair pair;
  std::size_t sender_capacity = 0;
  testing::PeerThread sender([&] {
    serveOne(pair.client(), kEolDef);
    sender_capacity = packetBufferCapacity();
  });
  std::string path;
  FileBulkPacket r("large.BIN", openfile4write("out/large.BIN", &path), path);
  r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
  EXPECT_EQ("", errorText(sender.join()));
  EXPECT_EQ(content, testing::readFile(dir_.file("out/large")));
  EXPECT_LE(packetBufferCapacity(), 10000000u);
  EXPECT_LE(sender_capacity, 10000000u);
}

// Both variables get the same text. "0", "abc" and "-5" fall back to 16384 and 32. "257" is a
// valid chunk but above kMaxSendWindow 256, so the window is 32. 67108864 equals kMaxChunk and is
// taken, 67108865 is not, and the 20-digit value, too large for any range, also falls back.
TEST_F(TransferTest, SettingsFromTheEnvironment) {
  struct Case { const char* value; std::size_t chunk; int window; };
  const Case kCases[] = {
      {nullptr, 16384, 32},  {"0", 16384, 32},     {"abc", 16384, 32},
      {"-5", 16384, 32},     {"1", 1, 1},           {"100", 100, 100},
      {"256", 256, 256},     {"257", 257, 32},      {"67108864", 67108864, 32},
      {"67108865", 16384, 32}, {"99999999999999999999", 16384, 32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv chunk("ZEB_CHUNK", c.value);
    ScopedEnv window("ZEB_SEND_WINDOW", c.value);
    EXPECT_EQ(c.chunk, chunkSize());
    EXPECT_EQ(c.window, sendWindow());
  }
}

TEST_F(TransferTest, OpenForWriteFailures) {
  testing::writeFile(dir_.file("plain"), "x");
  platform::makeDirectory(dir_.file("adir"), 0755);
  try {
    // "plain" is a file, so the directory "plain/sub" cannot be made; the message names
    // "plain/sub/f", the suffix removed.
    openfile4write("plain/sub/f.TXT", nullptr);
    ADD_FAILURE() << "directory under a file";
  } catch (const QXException& e) {
    EXPECT_EQ(std::string(msgGet(msg::kCannotCreateFileDir, "plain/sub/f")), e.getMessage());
  }
  try {
    // "adir.BIN" maps to the existing directory "adir", which cannot be written, so the message
    // names it with its owner.
    openfile4write("adir.BIN", nullptr);
    ADD_FAILURE() << "opened a directory for writing";
  } catch (const QXException& e) {
    const std::optional<std::string> owner = FileUtil(kSystemUnix).getOwner("adir");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(std::string(msgGet(msg::kFileExistsOwner, "adir", *owner)), e.getMessage());
  }
}

// The mode a received file should get from bits sent by its sender.
unsigned receivedMode(unsigned sent) { return sent & 0777 & ~platform::fileCreationMask(); }

// 2 names × 6 modes × 3 sizes = 36 transfers; with ZEB_CHUNK 4096 the 10000-byte file is three
// chunks, and the bits ride only on the last. With a umask of 022, 04755 arrives as 04755 & 0777 &
// ~022 = 0755, and 01777 as 0755 too.
TEST_F(TransferTest, PermissionBitsTravelWithTheLastChunk) {
  ScopedEnv chunk("ZEB_CHUNK", "4096");
  // Set-id and sticky bits never arrive; the umask applies.
  const unsigned kModes[] = {0755, 0640, 0777, 04755, 01777, 0400};
  const std::size_t kSizes[] = {0, 100, 10000};
  for (const char* name : {"m.BIN", "m.TXT"}) {
    for (unsigned mode : kModes) {
      for (std::size_t size : kSizes) {
        SCOPED_TRACE(::testing::Message() << name << " mode " << std::oct << mode << std::dec
                                          << " size " << size);
        // Removed first so each transfer makes the file anew and no mode from an earlier case can
        // carry over.
        platform::removeFile(dir_.file("out/m"));
        testing::writeFile(dir_.file("m"), Bytes(size, 'a'));
        // The source gets the full mode, set-id and sticky bits included, so the test shows which
        // bits survive.
        ASSERT_TRUE(platform::changeMode(dir_.file("m"), static_cast<int>(mode)).ok());
        testing::LoopbackPair pair;
        EXPECT_EQ(size, transfer(name, kEolDef, pair));
        EXPECT_EQ(receivedMode(mode), platform::statPath(dir_.file("out/m")).value().mode);
      }
    }
  }
}

// Expected is 0666 under the umask, the mode of a newly made file. In the second case the first
// chunk carries 0777 with lastChunk 0 and the last chunk none, so 0777 must not be applied.
TEST_F(TransferTest, WithoutModeBitsOnTheLastChunkTheFileKeepsItsMode) {
  // Peers that send no bits (or send them on an earlier chunk only) leave
  // the mode the receiver gave the file.
  struct Case {
    const char* name;
    int first_chunk_mode;  // -1: a single chunk, no bits
  };
  const Case kCases[] = {{"no unit at all", -1}, {"bits on a chunk that is not the last", 0777}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::removeFile(dir_.file("plain"));
    testing::LoopbackPair pair;
    testing::PeerThread sender([&] {
      CommPacket ask(pair.client(), 10, nullptr, nullptr);
      if (c.first_chunk_mode >= 0) {
        FileBulkPacket first("plain.BIN", 3, "abc");
        first.lastChunk = 0;
        first.mode = c.first_chunk_mode;
        first.send(pair.client(), 0);
        // The hand-made sender waits for the acknowledgement of the non-last chunk before sending
        // the final one, as a stop-and-wait peer does.
        CommPacket ack(pair.client(), 10, nullptr, nullptr);
      }
      FileBulkPacket("plain.BIN", 3, "def").send(pair.client(), 0);
    });
    std::string path;
    FileBulkPacket r("plain.BIN", openfile4write("plain.BIN", &path), path);
    r.recvBulk(pair.server(), kEolDef, nullptr, nullptr, nullptr);
    EXPECT_EQ("", errorText(sender.join()));
    EXPECT_EQ(receivedMode(0666), platform::statPath(dir_.file("plain")).value().mode);
  }
}

// Each case writes "new" through an IncomingFile and commits or not. nested (no link, no commit)
// uses "d/e/f/out" so the constructor makes three directories that the destructor must remove. A
// link's target must never change, and a failed transfer must leave a link where it was.
TEST_F(TransferTest, IncomingFileReplacesInOneStepAndLeavesNothingUnlessCommitted) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* link_to;   // the destination is a link to this (null: no link)
    bool victim_exists;    // the link's target exists
    bool commit;
  };
  const Case kCases[] = {
      {"plain new file", nullptr, false, true},
      {"link to a file", "victim", true, true},
      {"dangling link", "victim", false, true},
      {"link, transfer failed", "victim", true, false},
      {"new file in new directories, transfer failed", nullptr, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case go first; fs::remove removes a link itself without following
    // it.
    fs::remove_all(dir_.file("d"));
    fs::remove_all(dir_.file("victim"));
    const bool nested = c.link_to == nullptr && !c.commit;
    const std::string dest = nested ? "d/e/f/out" : "out";
    fs::remove(dest);
    if (c.victim_exists) testing::writeFile(dir_.file("victim"), "precious");
    // dest becomes a link to "victim", dangling when victim_exists is false.
    if (c.link_to != nullptr) fs::create_symlink(c.link_to, dest);
    {
      IncomingFile in(dest);
      // Only the prefix is compared: the temporary name begins with dest followed by ".part"; what
      // comes after is not checked.
      EXPECT_EQ(dest + ".part", in.tempPath().substr(0, dest.size() + 5));
      FilePtr f = in.takeFile();
      ASSERT_TRUE(f);
      std::fputs("new", f.get());
      // The file is closed before commit; commit closes it only when still open.
      f.reset();
      if (c.commit) in.commit();
    }
    // What a link pointed to is never written or created.
    EXPECT_EQ(c.victim_exists ? "precious" : "", testing::readFile(dir_.file("victim")));
    EXPECT_EQ(c.victim_exists, fs::exists(dir_.file("victim")));
    if (c.commit) {
      EXPECT_FALSE(fs::is_symlink(dest));
      EXPECT_EQ("new", testing::readFile(dir_.file(dest)));
    } else if (c.link_to != nullptr) {
      EXPECT_TRUE(fs::is_symlink(dest)) << "a failed transfer replaced the destination";
    }
    // No temporary file is left, nor a directory made for a file that
    // never came.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".part")) << e.path();
    }
    if (nested) {
      EXPECT_FALSE(fs::exists(dir_.file("d")));
    }
  }
  // A name at the length limit is received under a shorter temporary name.
  const std::string longest(255, 'n');
  {
    IncomingFile in(longest);
    EXPECT_EQ(".zeb.part", in.tempPath().substr(0, 9));
    in.commit();
  }
  EXPECT_TRUE(fs::is_regular_file(dir_.file(longest)));
  // An existing directory is never replaced.
  fs::create_directory(dir_.file("adir"));
  // A directory at the destination makes the constructor raise, and the directory stays.
  EXPECT_THROW(IncomingFile("adir"), QXException);
  EXPECT_TRUE(fs::is_directory(dir_.file("adir")));
}

TEST_F(TransferTest, ReadFileAndSuffixes) {
  // The zero inside the content shows that readFile's result is used with its length, not as a
  // NUL-terminated text.
  const Bytes content("ab\0cd", 5);
  testing::writeFile(dir_.file("rf"), content);
  // len starts at 99 so the miss below proves readFile sets it to 0.
  std::size_t len = 99;
  // p points into the process-wide buffer, so it is compared before the next readFile call reuses
  // that buffer.
  const char* p = readFile("rf", len);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(content, Bytes(p, len));
  EXPECT_EQ(nullptr, readFile("missing", len));
  EXPECT_EQ(0u, len);

  // stripKind removes one suffix only: "a.TXT.BIN" keeps ".TXT". ".TXT" strips to "", while "TXT"
  // has no dot and stays. Case matters: "a.Txt" is kept whole.
  struct Case { const char* name; const char* stripped; };
  const Case kCases[] = {{"a.TXT", "a"}, {"a.BIN", "a"}, {"a.MSG", "a"}, {"a.ERR", "a"},
                         {"a.OUT", "a"}, {"a.NON", "a"}, {"a.Txt", "a.Txt"},
                         {".TXT", ""},   {"TXT", "TXT"}, {"", ""},
                         {"a.TXT.BIN", "a.TXT"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.stripped, stripKind(c.name));
  }
  EXPECT_EQ("", stripKind(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(endsWith("x.BIN", ".BIN"));
  EXPECT_FALSE(endsWith("x.bin", ".BIN"));
  // "BIN" is shorter than ".BIN", so the suffix cannot match.
  EXPECT_FALSE(endsWith("BIN", ".BIN"));
  EXPECT_FALSE(endsWith(static_cast<const char*>(nullptr), ".BIN"));
}

}  // namespace
}  // namespace qx
