#pragma once
// Packet framing and the packet class tree. The frame and unit layout and
// every number on the wire are named in protocol/wire.h; each class lists
// its units once in a unit table (protocol/unit_table.h) that both pack and
// unpack follow.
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
#include <vector>

#include "protocol/wire.h"

namespace qx {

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

// The version every packet this process builds carries in its header unit:
// kProtocolVersion unless set (a program sends its own version). `version`
// must live as long as the process (a literal).
void setHeaderVersion(const char* version);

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

  // pack, then sendPacket. Virtual: a class with a large unit may send it
  // without copying it into the packet buffer first (the same bytes).
  virtual int send(int sock, int encipher);

  // Starts a body in the packet buffer: body length 0, then the header unit.
  void buildHeader(PacketType type);
  // Appends one unit; UnitKind::kMessageText is turned into kText for codes
  // other than BuildResUnit::kBuilderMessages and CommUnit::kText1. Writes
  // exactly the unit's bytes, padding zeroed. Returns 0.
  int xmitAddUnit(std::uint32_t code, std::uint32_t length, const void* data, UnitKind kind);

  // Sends the frame built by pack: key index kNotEnciphered, or a new random
  // index and the body enciphered when `encipher` is not 0. Returns 0;
  // raises as SendData does.
  int sendPacket(int sock, int encipher);
  // The frame sendPacket would send, finished in the packet buffer (valid
  // until the next packet is built or received): its first byte; `size`
  // receives header and body length. For senders that send several frames
  // in one call (SendFrames).
  const std::uint8_t* finishFrame(int encipher, std::size_t* size);

  // Receives one frame into the packet buffer (timeout in seconds per wait,
  // -1 = none; it bounds the waits for the body as well as for the header)
  // and checks it: magic, body length against maxBodyLength(), key index,
  // every unit inside the body and a terminator unit present (all ZEBE-015),
  // then the packet type. Returns 0 when the type is `type`. A CommPacket
  // in place of another type raises by socketSide(): server 14 (ZEBI-005)
  // for an abort, 55 (ZEBE-023) otherwise; client 48 (ZEBE-016, with the
  // abort's text appended when its first integer is not 0), 54 (ZEBE-022)
  // otherwise. Any other type: ZEBE-015 with expected and received type.
  int recvPacket(int sock, PacketType type, int timeout);

  // The same checks on a frame held in memory (header and body, `size`
  // bytes in all, which must equal 20 + its body length); for tests and
  // fuzzing.
  int recvFromBytes(const void* frame, std::size_t size, PacketType type);

  std::uint32_t bodyLength() const { return body_length_; }
  // Start of the body in the packet buffer (wire bytes after pack; plain
  // bytes after a receive).
  const std::uint8_t* body() const;
  // The header-unit text of the last packet received into this object
  // (at most kMaxVersionText characters).
  const std::string& peerVersion() const { return peer_version_; }

 protected:
  // One unit of a received body. Units are decoded by code alone: the kind
  // is never looked at.
  struct ReceivedUnit {
    std::uint32_t code;
    std::uint32_t length;
    const std::uint8_t* data;
    // Text of a text unit, read within its length (no zero byte needed).
    std::string text() const;
    // The same into an existing string (its capacity is reused, so a
    // packet received again and again allocates nothing).
    void textInto(std::string& out) const;
    void textInto(std::optional<std::string>& out) const;
    // The first 4 data bytes big-endian; a shorter unit reads as the
    // big-endian number of its bytes (0 when empty).
    std::int32_t int32() const;
  };

  // What a class's own code does in place of the table for some units
  // (see packUnits and unpackUnits): nothing.
  struct NoOwnUnits {
    template <class... A>
    bool operator()(const A&...) const {
      return false;
    }
  };

  // pack by a unit table (protocol/unit_table.h): the header unit of
  // `type`, each unit of kUnits in order, the terminator. `own(desc)` may
  // write a unit itself (returning true), for data written in place.
  template <const auto& kUnits, class P, class Own = NoOwnUnits>
  void packUnits(const P& p, PacketType type, Own&& own = Own{});
  // unpack by a unit table: each received unit whose code is in kUnits
  // goes to its field, unless `own(desc, unit)` takes it (returning true).
  template <const auto& kUnits, class P, class Own = NoOwnUnits>
  void unpackUnits(P& p, Own&& own = Own{});

  // Sends the frame built by pack, not enciphered, with the data of the unit
  // at body offset `unit_at` replaced by `length` bytes at `data`: header
  // and the units before it from the packet buffer, the data from where it
  // lies, then its padding and the units after it. The bytes on the wire are
  // those of a buffer built with that data in place, but the data is never
  // copied. The packet buffer keeps the unit as pack built it.
  void sendWithUnitData(int sock, std::size_t unit_at, const void* data, std::size_t length);

  // Appends a received chunk; ZEBE-057 when memory runs out.
  static void appendChunk(std::vector<std::uint8_t>& out, const ReceivedUnit& u);

  // A unit whose data is written in place: beginUnit makes room for up to
  // maxLength data bytes and returns where they go; endUnit sets the actual
  // length (at most maxLength), zeroes the padding and appends the unit.
  // Nothing else may be built in between.
  std::uint8_t* beginUnit(std::uint32_t code, std::uint32_t maxLength, UnitKind kind);
  void endUnit(std::uint32_t length);

  // Calls f(unit) for each unit between the header unit and the
  // terminator of the received body. The body was checked by recvPacket.
  template <class F>
  void forEachUnit(F&& f) const {
    std::size_t at = 0;
    bool first = true;
    while (true) {
      ReceivedUnit u = unitAt(at);
      if (u.code == kTerminatorCode) return;
      if (!first) f(u);
      first = false;
      at += kUnitHeaderSize + padded(u.length);
    }
  }
  static std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  std::uint32_t body_length_ = 0;
  std::string peer_version_;

 private:
  // The forms of xmitAddUnit the unit tables use: a text with its zero
  // byte, a 4-byte big-endian integer, one byte; and the terminator.
  void addText(std::uint32_t code, const std::string& text, UnitKind kind);
  void addInt(std::uint32_t code, std::int32_t value);
  void addByte(std::uint32_t code, std::uint8_t value);
  void addTerminator();
  template <const auto& kUnits, std::size_t I, class P>
  void packUnit(const P& p);
  template <const auto& kUnits, std::size_t I, class P>
  static void unpackUnit(P& p, const ReceivedUnit& u);
  // Clears a received unit's data in the packet buffer.
  static void wipe(const ReceivedUnit& u);

  ReceivedUnit unitAt(std::size_t offset) const;
  void checkReceived(std::uint32_t key_index, PacketType type);
  void growFor(std::size_t need);
};

// Command packet (PacketType::kComm).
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
  // Never raises a QXException: a failed receive leaves COMM_TYPE_NONE. The defaults fill the code
  // pages when the peer sent none (null = leave unset).
  CommPacket(int sock, int timeout, const char* defServerCp,
             const char* defRuntimeCp);

  const char* serverCodePage() const override;
  const char* runtimeCodePage() const override;

  void pack() override;
  void unpack() override;
  // pack and send without encipherment; a QXException is swallowed.
  void sendQuietly(int sock);

  // The units are listed in kCommUnits (packet.cc).
  int command = COMM_TYPE_NONE;         // a CommCommand, or whatever byte a peer sent
  std::string hostName;                 // this host; sent
  std::string peerHostName;             // the host name a received packet carries
  std::optional<std::string> strdata1;  // texts: sent when set
  std::optional<std::string> strdata2;
  std::optional<std::string> strdata3;
  std::optional<std::string> strdata4;
  std::optional<std::string> strdata5;
  std::int32_t intdata1 = 0;                   // always sent
  std::int32_t intdata2 = 0;                   // sent when not 0
  std::int32_t intdata3 = 0;                   // sent when not 0
  std::optional<std::string> serverCodepage;   // sent when set
  std::optional<std::string> runtimeCodepage;  // sent when set
};

}  // namespace qx
