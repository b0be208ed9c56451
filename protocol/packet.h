#pragma once
// Packet framing and the packet class tree.
//
// A frame is a 20-byte header (magic 29292929, body length, key index, 8
// reserved bytes; all big-endian) followed by a body of units. A unit is
// code, kind, length (each 4 bytes big-endian), the data and zero padding up
// to the next multiple of 8 of the data length. Every body starts with the
// header unit (code = packet type, text "8.0.2.0.RTL") and ends with the
// terminator unit (code 9999, text "END").
//
// Ownership and process-wide state:
// - The packet buffer is process-wide (strictly: one per thread, so that
//   tests can run both ends of a connection in two threads) and shared by
//   all packets: only one packet can be built or parsed at a time. Building
//   a packet (pack) and receiving one (recvPacket) both overwrite it. It is
//   reused from packet to packet; it only grows, and is cut back to a fresh
//   buffer by packetBufferCutBack() once it exceeds 10,000,000 bytes (the
//   file transfer calls it when a transfer ends).
// - A packet object owns its fields (std::string / std::vector copies); a
//   received packet's texts are copied out of the buffer by unpack, so they
//   stay valid when the next packet is received.
// - Body length limits are process-wide (see setPeerAuthenticated).
// One thread per process: nothing here is locked.
//
// Unit headers are written big-endian as the packet is built (the buffer
// always holds wire bytes), so sending is one SendData of header and body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

// Frame and unit layout.
constexpr std::uint32_t kPacketMagic = 29292929;
constexpr std::size_t kFrameHeaderSize = 20;
constexpr std::size_t kUnitHeaderSize = 12;
constexpr std::uint32_t kUnitEnd = 9999;  // terminator unit code
constexpr std::uint32_t kKeyNotEnciphered = 257;
// The protocol version this build sends in every header unit.
constexpr char kProtocolVersion[] = "8.0.2.0.RTL";

// Unit kinds.
constexpr int kUnitText = 1;
constexpr int kUnitBinary = 2;
constexpr int kUnitText3 = 3;  // text; kept only for units 302 and 402

// Packet types (code of the header unit).
constexpr int kPacketBuild = 1;     // BuildPacket
constexpr int kPacketBuildRes = 2;  // BuildResPacket
constexpr int kPacketFileBulk = 3;  // FileBulkPacket
constexpr int kPacketComm = 4;      // CommPacket
constexpr int kPacketAuth = 5;      // AuthPacket
constexpr int kPacketBinData = 6;   // binDataPacket

// CommPacket commands (unit 401).
constexpr int COMM_TYPE_NONE = 0;  // what a failed receive leaves
constexpr int COMM_TYPE_ABORT = 1;
constexpr int COMM_TYPE_END = 2;
constexpr int COMM_TYPE_SEND_AUTH = 3;
constexpr int COMM_TYPE_SEND_BUILD = 4;
constexpr int COMM_TYPE_SEND_RESULT = 5;
constexpr int COMM_TYPE_SEND_FILE = 6;
constexpr int COMM_TYPE_START = 7;
constexpr int COMM_TYPE_QUERY = 8;
constexpr int COMM_TYPE_SERVER_INFO = 9;
constexpr int COMM_TYPE_MESSAGE = 10;
constexpr int COMM_TYPE_CONTINUE = 15;
constexpr int COMM_TYPE_WRITE_FAILED = 16;
constexpr int COMM_TYPE_BUSY = 17;
constexpr int COMM_TYPE_CREDENTIALS = 18;

// Body length limits. A frame announcing a longer body is refused as an
// invalid packet (message 47, ZEBE-015) before anything is allocated.
constexpr std::size_t kMaxBodyBeforeAuth = 64 * 1024;
constexpr std::size_t kDefaultMaxBody = std::size_t{1} << 30;  // 1 GiB
// Longest peer version text kept from a header unit.
constexpr std::size_t kMaxVersionText = 64;

// Process-wide: whether the peer of this process has authenticated. While
// false (the dispatcher, which reads only the opening command and the
// AuthPacket, calls setPeerAuthenticated(false) at start-up) every received
// body is capped at kMaxBodyBeforeAuth bytes. While true (the default: the
// client and the worker) the cap is ZEB_MAX_PACKET (decimal bytes, read for every frame;
// unset, 0, negative or not a number means kDefaultMaxBody).
void setPeerAuthenticated(bool authenticated);
bool peerAuthenticated();
// The cap that applies now.
std::size_t maxBodyLength();

// The process-wide packet buffer (one per thread; the programs have one
// thread, and tests may run both ends of a connection in two threads). The
// first kFrameHeaderSize bytes hold the frame header; the body follows.
// Capacity counts body bytes.
std::uint8_t* packetBufferBody();
std::size_t packetBufferCapacity();
// Frees a buffer that grew beyond 10,000,000 bytes and starts afresh with
// 1024 bytes.
void packetBufferCutBack();

// Version compatibility: 1 compatible, -1 other product line, -2 incompatible
// level. Null texts count as empty.
int compareVersions(const char* peer, const char* own);

class Packet {
 public:
  Packet();
  // Virtual because the class has virtual operations
  // and packets may be held through a base pointer.
  virtual ~Packet();
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;

  // Code pages (catalog messages 2 and 3 unless a class has its own).
  virtual const char* serverCodePage() const;
  virtual const char* clientCodePage() const;
  virtual const char* runtimeCodePage() const;

  // Builds the class's units into the packet buffer.
  virtual void pack() = 0;
  // Fills the fields from the received body (after recvPacket).
  virtual void unpack() = 0;

  // pack, then sendPacket.
  int send(int sock, int encipher);

  // Starts a body in the packet buffer: body length 0, then the header unit.
  void buildHeader(int type);
  // Appends one unit; kind 3 is turned into 1 for codes other than 302 and
  // 402. Writes exactly the unit's bytes, padding zeroed. Returns 0.
  int xmitAddUnit(std::uint32_t code, std::uint32_t length, const void* data,
                  int kind);
  // Convenience forms: a text with its zero byte, a 4-byte big-endian int.
  void addText(std::uint32_t code, const std::string& text,
               int kind = kUnitText);
  void addInt(std::uint32_t code, std::int32_t value);
  void addByte(std::uint32_t code, std::uint8_t value);
  // Appends the terminator unit.
  void addTerminator();
  // A unit whose data is written in place: beginUnit makes room for up to
  // maxLength data bytes and returns where they go; endUnit sets the actual
  // length (at most maxLength), zeroes the padding and appends the unit.
  // Nothing else may be built in between.
  std::uint8_t* beginUnit(std::uint32_t code, std::uint32_t maxLength, int kind);
  void endUnit(std::uint32_t length);

  // Sends the frame built by pack: key index 257, or a new random index and
  // the body enciphered when `encipher` is not 0. Returns 0; raises as
  // SendData does.
  int sendPacket(int sock, int encipher);

  // Receives one frame into the packet buffer (timeout in seconds per wait,
  // -1 = none; it bounds the waits for the body as well as for the header)
  // and checks it: magic, body length against maxBodyLength(), key index,
  // every unit inside the body and a terminator unit present (all ZEBE-015),
  // then the packet type. Returns 0 when the type is `type`. A CommPacket
  // in place of another type raises by socketSide(): server 14 (ZEBI-005)
  // for an abort, 55 (ZEBE-023) otherwise; client 48 (ZEBE-016, with the
  // abort's text appended when its first integer is not 0), 54 (ZEBE-022)
  // otherwise. Any other type: ZEBE-015 with expected and received type.
  int recvPacket(int sock, int type, int timeout);

  // The same checks on a frame held in memory (header and body, `size`
  // bytes in all, which must equal 20 + its body length); for tests and
  // fuzzing.
  int recvFromBytes(const void* frame, std::size_t size, int type);

  std::uint32_t bodyLength() const { return body_length_; }
  // Start of the body in the packet buffer (wire bytes after pack; plain
  // bytes after a receive).
  const std::uint8_t* body() const;
  // The header-unit text of the last packet received into this object
  // (at most kMaxVersionText characters).
  const std::string& peerVersion() const { return peer_version_; }

 protected:
  // One unit of a received body.
  struct Unit {
    std::uint32_t code;
    std::uint32_t kind;
    std::uint32_t length;
    const std::uint8_t* data;
    // Text of a text unit, read within its length (no zero byte needed).
    std::string text() const;
    // The same into an existing string (its capacity is reused, so a
    // packet received again and again allocates nothing).
    void textInto(std::string& out) const;
    void textInto(std::optional<std::string>& out) const;
    // First 4 data bytes big-endian (0 when shorter); first byte for
    // one-byte units.
    std::int32_t int32() const;
  };
  // Calls f(unit) for each unit between the header unit and the
  // terminator of the received body. The body was checked by recvPacket.
  template <class F>
  void forEachUnit(F&& f) const {
    std::size_t at = 0;
    bool first = true;
    while (true) {
      Unit u = unitAt(at);
      if (u.code == kUnitEnd) return;
      if (!first) f(u);
      first = false;
      at += kUnitHeaderSize + padded(u.length);
    }
  }
  static std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  std::uint32_t body_length_ = 0;
  std::string peer_version_;

 private:
  Unit unitAt(std::size_t offset) const;
  void checkReceived(std::uint32_t key_index, int type);
  void growFor(std::size_t need);
};

// Command packet (type 4).
class CommPacket : public Packet {
 public:
  // (a) command only.
  explicit CommPacket(int cmd);
  // (b) command, first text, server and runtime code pages (null = unset).
  CommPacket(int cmd, const char* text1, const char* serverCp,
             const char* runtimeCp);
  // (c) as (b) with the first integer.
  CommPacket(int cmd, int int1, const char* text1, const char* serverCp,
             const char* runtimeCp);
  // (d) receiving: waits at most `timeout` seconds per wait (-1 = none).
  // Never raises a QXException: a failed receive leaves command 0
  // (COMM_TYPE_NONE). The defaults fill the code pages when the peer sent
  // none (null = leave unset).
  CommPacket(int sock, int timeout, const char* defServerCp,
             const char* defRuntimeCp);

  const char* serverCodePage() const override;
  const char* runtimeCodePage() const override;

  void pack() override;
  void unpack() override;
  // pack and send without encipherment; a QXException is swallowed.
  void sendQuietly(int sock);

  int command = COMM_TYPE_NONE;
  std::string hostName;      // this host (404 when sending)
  std::string peerHostName;  // 404 of a received packet
  std::optional<std::string> strdata1;  // 402
  std::optional<std::string> strdata2;  // 405
  std::optional<std::string> strdata3;  // 406
  std::optional<std::string> strdata4;  // 407
  std::optional<std::string> strdata5;  // 408
  std::int32_t intdata1 = 0;            // 403, always sent
  std::int32_t intdata2 = 0;            // 409, sent when not 0
  std::int32_t intdata3 = 0;            // 412, sent when not 0
  std::optional<std::string> serverCodepage;   // 410
  std::optional<std::string> runtimeCodepage;  // 411
};

}  // namespace qx
