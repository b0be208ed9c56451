/*
 * Builds, sends and receives length-framed packets whose body is a run of tagged units, all held
 * in one per-thread buffer with a frame header followed by the body. To send, buildHeader and
 * xmitAddUnit (or beginUnit with endUnit) append big-endian code, kind and length words with
 * padded data. finishFrame then writes the frame header and may encipher the body, while
 * sendWithUnitData streams one large unit from outside the buffer. To receive, recvPacket or
 * recvFromBytes check magic, length limit and key before filling the buffer, and checkReceived
 * deciphers, walks the units to the terminator, records the peer version and turns an unexpected
 * command packet into an error. Every Packet on a thread shares that buffer, so only one packet
 * can be built or read at a time, and unit pointers go stale when it grows or is cut back;
 * CommPacket maps its fields to units through a descriptor table.
 */
#include "protocol/packet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "common/file_util.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/socket.h"
#include "protocol/cipher.h"
#include "protocol/tcpfns.h"
#include "protocol/unit_table.h"

namespace qx {
namespace {

// Source tag passed to every QX_TRACE call in this file.
constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld";
constexpr std::size_t kInitialCapacity = 1024;
// A buffer that must grow takes this much beyond what it needs, so that a
// run of slightly larger packets does not reallocate every time.
constexpr std::size_t kGrowthMargin = 1024;
// A buffer whose body capacity exceeds this is freed and rebuilt at kInitialCapacity by
// packetBufferCutBack; smaller ones are kept as they are.
constexpr std::size_t kCutBackAbove = 10000000;

// The packet buffer: kFrameHeaderSize bytes of frame header, then `capacity`
// bytes of body. One per thread; the programs have one thread, so this is
// the process-wide buffer. (Per thread, so tests can run both ends of a
// connection in one process.)
struct PacketBuffer {
  // Start of the frame header; the body begins kFrameHeaderSize bytes in. Null until ensureBuffer
  // first runs.
  std::uint8_t* mem = nullptr;
  // Body bytes available, counting neither the header nor the rounding that allocateAligned adds.
  std::size_t capacity = 0;
  ~PacketBuffer() { std::free(mem); }
};
thread_local PacketBuffer g_buffer;
// Only the pointer is kept, so a text given to setHeaderVersion must stay alive for as long as
// packets are built.
const char* g_header_version = kProtocolVersion;

// Whether the peer has authenticated; see setPeerAuthenticated.
bool g_peer_authenticated = true;

// The buffer starts on a 64 KiB boundary: SendData never lets a piece
// cross such a boundary, so every frame up to 64 KiB leaves in one call.
constexpr std::size_t kAlignment = 65536;

// aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up:
// kFrameHeaderSize plus 1024 bytes becomes one 65536-byte block, and a 70000-byte body takes two.
std::uint8_t* allocateAligned(std::size_t bytes) {
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  return static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded));
}

// Allocates lazily, so every entry point can call it; later calls return at once. A failed
// allocation raises kNoMemory and leaves the buffer empty.
void ensureBuffer() {
  if (g_buffer.mem != nullptr) return;
  g_buffer.mem = allocateAligned(kFrameHeaderSize + kInitialCapacity);
  if (g_buffer.mem == nullptr) raiseMsg(msg::kNoMemory, kInitialCapacity);
  g_buffer.capacity = kInitialCapacity;
}

// Worded from the side that received the packet: the client says it got it
// from the build server.
[[noreturn]] void raiseInvalid(long long expecting, long long received) {
  raiseMsg(socketSide() == SocketSide::kClient ? msg::kClientInvalidPacket : msg::kInvalidPacket,
           expecting, received);
}

// Read on every frame (a few hundred nanoseconds), so a change of the
// variable takes effect at once.
std::size_t configuredMaxBody() {
  const char* text = std::getenv("ZEB_MAX_PACKET");
  if (text == nullptr || *text == '\0') return kDefaultMaxBody;
  // strtoull would skip blanks and then accept " -5" as a huge value.
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return kDefaultMaxBody;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Anything after the digits, such as "64k", and a value of zero fall back to the default. An
  // overflowing number comes back from strtoull as its maximum and is then clamped. Example: "
  // 2048" gives 2048.
  if (*end != '\0' || v == 0) return kDefaultMaxBody;
  // The wire's body length is 32 bits.
  return static_cast<std::size_t>(std::min<unsigned long long>(v, 0xFFFFFFFFull));
}

// Splits a version text into its dot-separated words, skipping empty ones.
std::vector<std::string_view> versionWords(const char* text) {
  std::vector<std::string_view> words;
  if (text == nullptr) return words;
  std::string_view s(text, ::strnlen(text, kMaxVersionText));
  std::size_t at = 0;
  // At most eight words are kept, and the text is read only up to kMaxVersionText bytes even
  // without a NUL. Empty words between dots are dropped, so "7..1" gives "7" and "1", and later
  // words move down one index.
  while (at < s.size() && words.size() < 8) {
    std::size_t dot = s.find('.', at);
    if (dot == std::string_view::npos) dot = s.size();
    if (dot > at) words.push_back(s.substr(at, dot - at));
    at = dot + 1;
  }
  return words;
}

// Reads only the leading digits: "12rc" gives 12, while "" or "x" gives 0. Once the value passes
// 100000000 no further digit is added, which keeps it well inside a long.
long versionNumber(std::string_view word) {
  long v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    if (v > 100000000) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Until this is called with false, maxBodyLength uses the configured limit.
void setPeerAuthenticated(bool authenticated) {
  g_peer_authenticated = authenticated;
}

// The limit that recvPacket and recvFromBytes check before touching the body: the lower
// kMaxBodyBeforeAuth until the peer authenticates, then the environment setting.
std::size_t maxBodyLength() {
  return g_peer_authenticated ? configuredMaxBody() : kMaxBodyBeforeAuth;
}

// Allocates on first use; the returned pointer becomes invalid after any growth or cut-back.
std::uint8_t* packetBufferBody() {
  ensureBuffer();
  return g_buffer.mem + kFrameHeaderSize;
}

std::size_t packetBufferCapacity() {
  ensureBuffer();
  return g_buffer.capacity;
}

// Gives back the memory that a very large packet left behind. Any packet data still in the buffer
// is lost, so this belongs between packets.
void packetBufferCutBack() {
  if (g_buffer.capacity <= kCutBackAbove) return;
  std::free(g_buffer.mem);
  g_buffer.mem = nullptr;
  g_buffer.capacity = 0;
  ensureBuffer();
}

// A null version restores the built-in protocol version.
void setHeaderVersion(const char* version) {
  g_header_version = version != nullptr ? version : kProtocolVersion;
}

// Returns -1 when the fifth words differ, 1 when the peer is accepted and -2 when it is not;
// missing words compare as empty. Trace: peer "5.2.9.a.X" against own "5.3.0.b.X" has matching
// fifth words, different first three words and equal majors, and its minor 2 is below 3, so the
// result is 1. A peer minor of 4 would give -2.
int compareVersions(const char* peer, const char* own) {
  std::vector<std::string_view> p = versionWords(peer);
  std::vector<std::string_view> o = versionWords(own);
  auto word = [](const std::vector<std::string_view>& w, std::size_t i) {
    return i < w.size() ? w[i] : std::string_view();
  };
  const bool first_dated =
      word(p, 0) == "2003" && word(p, 1) == "06" && word(p, 2) == "10";
  if (word(p, 4) != word(o, 4)) return -1;
  if (word(p, 0) == word(o, 0) && word(p, 1) == word(o, 1) &&
      word(p, 2) == word(o, 2)) {
    return 1;
  }
  const long peer_major = versionNumber(word(p, 0));
  const long own_major = versionNumber(word(o, 0));
  if (peer_major != own_major) {
    // A different major is accepted only when it is exactly one below ours, or when ours is 7 and
    // the peer has the literal words tested in first_dated.
    if ((own_major == 7 && first_dated) || own_major == peer_major + 1) return 1;
    return -2;
  }
  const long peer_minor = versionNumber(word(p, 1));
  const long own_minor = versionNumber(word(o, 1));
  if (peer_minor > own_minor) return -2;
  if (peer_minor < own_minor) return 1;
  // With the same major and minor, the peer is refused only if its third number is higher than
  // ours.
  if (versionNumber(word(p, 2)) > versionNumber(word(o, 2))) return -2;
  return 1;
}

// ---------------------------------------------------------------- Packet

Packet::Packet() { ensureBuffer(); }

Packet::~Packet() = default;

// msgGet's buffer is shared, so a copy is kept; it stays valid until the next call of this method
// on the same thread.
const char* Packet::serverCodePage() const {
  // The message buffer is reused: keep a copy per thread.
  thread_local std::string text;
  text = msgGet(msg::kServerCodePage);
  return text.c_str();
}

const char* Packet::clientCodePage() const {
  thread_local std::string text;
  text = msgGet(msg::kClientCodePage);
  return text.c_str();
}

// The qualified call always runs Packet's own clientCodePage.
const char* Packet::runtimeCodePage() const { return Packet::clientCodePage(); }

// pack fills the shared buffer from the object's fields, and sendPacket then frames and sends it;
// the result is sendPacket's, which is always 0.
int Packet::send(int sock, int encipher) {
  pack();
  return sendPacket(sock, encipher);
}

const std::uint8_t* Packet::body() const { return packetBufferBody(); }

// Grows when need reaches capacity, so a need equal to capacity grows too. The new capacity is old
// plus need plus margin: a capacity of 1024 and a need of 1500 give 3548. On allocation failure
// the old buffer is freed as well, so the next ensureBuffer starts again at the initial size.
void Packet::growFor(std::size_t need) {
  ensureBuffer();
  if (need < g_buffer.capacity) return;
  const std::size_t capacity = g_buffer.capacity + need + kGrowthMargin;
  std::uint8_t* grown = allocateAligned(kFrameHeaderSize + capacity);
  if (grown == nullptr) {
    std::free(g_buffer.mem);
    g_buffer.mem = nullptr;
    g_buffer.capacity = 0;
    raiseMsg(msg::kNoMemory, capacity);
  }
  // Only the body built so far is kept (nothing when receiving).
  std::memcpy(grown, g_buffer.mem, kFrameHeaderSize + body_length_);
  std::free(g_buffer.mem);
  g_buffer.mem = grown;
  g_buffer.capacity = capacity;
}

// Resets the body, so it must come first. The first unit's code is the packet type, and its text
// (with NUL) is the header version that checkReceived reads back as the peer version.
void Packet::buildHeader(PacketType type) {
  body_length_ = 0;
  xmitAddUnit(static_cast<std::uint32_t>(type),
              static_cast<std::uint32_t>(std::strlen(g_header_version) + 1), g_header_version,
              UnitKind::kText);
}

// A unit is three big-endian 32-bit words (code, kind, length) followed by the data, padded by
// padded(). Only kBuilderMessages and kText1 units may keep kMessageText; other codes go as plain
// kText. Always returns 0, since failures throw.
int Packet::xmitAddUnit(std::uint32_t code, std::uint32_t length, const void* data, UnitKind kind) {
  if (kind == UnitKind::kMessageText &&
      code != static_cast<std::uint32_t>(BuildResUnit::kBuilderMessages) &&
      code != static_cast<std::uint32_t>(CommUnit::kText1)) {
    kind = UnitKind::kText;
  }
  const std::size_t unit = kUnitHeaderSize + padded(length);
  const std::size_t need = std::size_t{body_length_} + unit;
  // The body length travels as 32 bits, so a body that would not fit is refused before anything is
  // written.
  if (need > 0xFFFFFFFFull) raiseMsg(msg::kNoMemory, need);
  growFor(need);
  std::uint8_t* p = g_buffer.mem + kFrameHeaderSize + body_length_;
  putBe32(p, code);
  putBe32(p + 4, static_cast<std::uint32_t>(kind));
  putBe32(p + 8, length);
  if (length > 0) std::memcpy(p + kUnitHeaderSize, data, length);
  // Only the padding is cleared: the rest of the buffer is never read.
  std::memset(p + kUnitHeaderSize + length, 0, padded(length) - length);
  body_length_ = static_cast<std::uint32_t>(need);
  return 0;
}

// Reserves room for maxLength data bytes and writes the code and kind, but neither the length nor
// body_length_. The caller fills the returned pointer and then calls endUnit with at most
// maxLength. Any unit added in between would be written over this one.
std::uint8_t* Packet::beginUnit(std::uint32_t code, std::uint32_t maxLength, UnitKind kind) {
  growFor(std::size_t{body_length_} + kUnitHeaderSize + padded(maxLength));
  std::uint8_t* p = g_buffer.mem + kFrameHeaderSize + body_length_;
  putBe32(p, code);
  putBe32(p + 4, static_cast<std::uint32_t>(kind));
  return p + kUnitHeaderSize;
}

// Completes the unit that beginUnit started at the current body end.
void Packet::endUnit(std::uint32_t length) {
  std::uint8_t* p = g_buffer.mem + kFrameHeaderSize + body_length_;
  putBe32(p + 8, length);
  std::memset(p + kUnitHeaderSize + length, 0, padded(length) - length);
  body_length_ += static_cast<std::uint32_t>(kUnitHeaderSize + padded(length));
}

// The length counts the terminating NUL, so an empty string still sends one byte.
void Packet::addText(std::uint32_t code, const std::string& text, UnitKind kind) {
  xmitAddUnit(code, static_cast<std::uint32_t>(text.size() + 1), text.c_str(),
              kind);
}

// Sent as four big-endian bytes, which ReceivedUnit::int32 reads back.
void Packet::addInt(std::uint32_t code, std::int32_t value) {
  std::uint8_t be[4];
  putBe32(be, static_cast<std::uint32_t>(value));
  xmitAddUnit(code, 4, be, UnitKind::kBinary);
}

void Packet::addByte(std::uint32_t code, std::uint8_t value) {
  xmitAddUnit(code, 1, &value, UnitKind::kBinary);
}

// checkReceived requires this unit: a body without it is refused, and units after it are never
// walked.
void Packet::addTerminator() {
  xmitAddUnit(kTerminatorCode, sizeof kTerminatorText, kTerminatorText, UnitKind::kText);
}

int Packet::sendPacket(int sock, int encipher) {
  std::size_t size = 0;
  const std::uint8_t* frame = finishFrame(encipher, &size);
  // Header and body leave in one call: the same bytes as two sends, one
  // segment fewer.
  SendData(sock, frame, size);
  return 0;
}

// Writes the magic, the body length, the key index (or kNotEnciphered) and a reserved zero word.
// The body is enciphered in place, so after this call the plain body is no longer in the buffer.
const std::uint8_t* Packet::finishFrame(int encipher, std::size_t* size) {
  ensureBuffer();
  std::uint8_t* frame = g_buffer.mem;
  std::uint32_t key = kNotEnciphered;
  if (encipher != 0) key = static_cast<std::uint32_t>(newKeyIndex());
  putBe32(frame, kFrameMagic);
  putBe32(frame + 4, body_length_);
  putBe32(frame + 8, key);
  putBe64(frame + 12, 0);  // reserved
  if (key != kNotEnciphered) {
    QX_TRACE(kTraceSource, "Enciphering, key=%d", static_cast<int>(key));
    Encipher(frame + kFrameHeaderSize, body_length_, static_cast<int>(key));
  }
  *size = kFrameHeaderSize + body_length_;
  return frame;
}

// Sends the built packet with the payload of the unit at body offset unit_at replaced by the
// caller's data, which is never copied into the buffer. That unit must already be built, because
// its current size is read from its own length field. The frame is never enciphered.
void Packet::sendWithUnitData(int sock, std::size_t unit_at, const void* data,
                              std::size_t length) {
  ensureBuffer();
  std::uint8_t* frame = g_buffer.mem;
  std::uint8_t* unit = frame + kFrameHeaderSize + unit_at;
  const std::size_t built = kUnitHeaderSize + padded(getBe32(unit + 8));
  const std::size_t after = body_length_ - unit_at - built;
  // Example: a unit built empty at offset 40, with 30 bytes after it, sent with 5000 data bytes,
  // gives a body of 40 + kUnitHeaderSize + padded(5000) + 30.
  const std::uint64_t body = std::uint64_t{unit_at} + kUnitHeaderSize + padded(length) + after;
  if (length > 0xFFFFFFFFull || body > 0xFFFFFFFFull) raiseMsg(msg::kNoMemory, body);
  putBe32(frame, kFrameMagic);
  putBe32(frame + 4, static_cast<std::uint32_t>(body));
  putBe32(frame + 8, kNotEnciphered);
  putBe64(frame + 12, 0);  // reserved
  // The unit's length as sent, put back however the sends end.
  struct LengthBack {
    std::uint8_t* at;
    std::uint32_t value;
    ~LengthBack() { putBe32(at, value); }
  } length_back{unit + 8, getBe32(unit + 8)};
  // The header chunk sent next carries the caller's length. length_back's destructor puts the
  // built length back even if a send throws, so the buffer stays as built.
  putBe32(unit + 8, static_cast<std::uint32_t>(length));
  // Four sends: everything up to and including the unit header, then the caller's data, its zero
  // padding and the units after it.
  SendData(sock, frame, kFrameHeaderSize + unit_at + kUnitHeaderSize);
  SendData(sock, data, length);
  static constexpr std::uint8_t kZeros[8] = {};
  SendData(sock, kZeros, padded(length) - length);
  SendData(sock, unit + built, after);
}

// The header is read into a local array and checked first, so a refused header never touches the
// buffer. Returns 0 or throws.
int Packet::recvPacket(int sock, PacketType type, int timeout) {
  ensureBuffer();
  std::uint8_t header[kFrameHeaderSize];
  RecvData(sock, header, sizeof header, timeout);
  const std::uint32_t magic = getBe32(header);
  if (magic != kFrameMagic) raiseInvalid(kFrameMagic, magic);
  const std::uint32_t length = getBe32(header + 4);
  // Checked before anything is allocated or read.
  if (length > maxBodyLength()) {
    QX_TRACE(kTraceSource, "Body length %u over the limit %zu", length,
             maxBodyLength());
    raiseInvalid(static_cast<long long>(maxBodyLength()), length);
  }
  const std::uint32_t key = getBe32(header + 8);
  if (key != kNotEnciphered && !validKeyIndex(static_cast<int>(key))) {
    raiseInvalid(kNotEnciphered, key);
  }
  body_length_ = 0;
  // body_length_ is zeroed so that growFor copies only the header area and no stale body bytes.
  growFor(length);
  std::memcpy(g_buffer.mem, header, sizeof header);
  // The caller's time limit holds for the body too: a peer that sends a
  // header and then stalls must not hold a timed reader (the dispatcher)
  // for ever.
  RecvData(sock, g_buffer.mem + kFrameHeaderSize, length, timeout);
  body_length_ = length;
  checkReceived(key, type);
  return 0;
}

// Makes the same checks as recvPacket on a frame already in memory. The size must be exactly the
// header plus the declared body length, so trailing bytes are refused as well.
int Packet::recvFromBytes(const void* frame, std::size_t size, PacketType type) {
  ensureBuffer();
  if (size < kFrameHeaderSize) {
    raiseInvalid(static_cast<long long>(kFrameHeaderSize),
                 static_cast<long long>(size));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(frame);
  const std::uint32_t magic = getBe32(bytes);
  if (magic != kFrameMagic) raiseInvalid(kFrameMagic, magic);
  const std::uint32_t length = getBe32(bytes + 4);
  // size - kFrameHeaderSize cannot wrap, because sizes below the header were refused above.
  if (length > maxBodyLength() || size - kFrameHeaderSize != length) {
    raiseInvalid(static_cast<long long>(size - kFrameHeaderSize), length);
  }
  const std::uint32_t key = getBe32(bytes + 8);
  if (key != kNotEnciphered && !validKeyIndex(static_cast<int>(key))) {
    raiseInvalid(kNotEnciphered, key);
  }
  body_length_ = 0;
  growFor(length);
  std::memcpy(g_buffer.mem, bytes, size);
  body_length_ = length;
  checkReceived(key, type);
  return 0;
}

// Has no bounds check, so callers must pass the offset of a unit header inside the body. The kind
// word at offset 4 is not read.
Packet::ReceivedUnit Packet::unitAt(std::size_t offset) const {
  const std::uint8_t* p = g_buffer.mem + kFrameHeaderSize + offset;
  return ReceivedUnit{getBe32(p), getBe32(p + 8), p + kUnitHeaderSize};
}

void Packet::checkReceived(std::uint32_t key, PacketType type) {
  std::uint8_t* body = g_buffer.mem + kFrameHeaderSize;
  if (key != kNotEnciphered) {
    QX_TRACE(kTraceSource, "Deciphering, key=%d", static_cast<int>(key));
    Decipher(body, body_length_, static_cast<int>(key));
  }
  // Walk the units inside the body; the unit headers stay big-endian in the
  // buffer and are decoded where they are read.
  const std::size_t length = body_length_;
  std::size_t at = 0;
  std::uint32_t last_code = 0;
  bool ended = false;
  while (at + kUnitHeaderSize <= length) {
    const ReceivedUnit u = unitAt(at);
    // The subtraction cannot wrap, because the loop condition keeps at + kUnitHeaderSize within
    // the body.
    if (u.length > length - at - kUnitHeaderSize) {
      QX_TRACE(kTraceSource, "Unit %u of %u bytes runs past the body end %zu",
               u.code, u.length, length);
      raiseInvalid(static_cast<long long>(length),
                   static_cast<long long>(at + kUnitHeaderSize + u.length));
    }
    last_code = u.code;
    // Only the first unit's data is taken as the peer version.
    if (at == 0) {
      // Bounded: never more than kMaxVersionText bytes of the unit.
      const auto* v = reinterpret_cast<const char*>(u.data);
      const std::size_t n = std::min<std::size_t>(u.length, kMaxVersionText);
      peer_version_.assign(v, std::find(v, v + n, '\0'));
    }
    if (u.code == kTerminatorCode) {
      ended = true;
      break;
    }
    at += kUnitHeaderSize + padded(u.length);
  }
  // last_code stays 0 when the body is too short to hold a single unit header.
  if (!ended) {
    QX_TRACE(kTraceSource, "Body of %zu bytes without a terminator unit", length);
    raiseInvalid(kTerminatorCode, last_code);
  }
  const std::uint32_t received = unitAt(0).code;
  if (received == static_cast<std::uint32_t>(type)) return;
  // A command packet arriving where another type was expected is unpacked and turned into a
  // termination or broken-connection error, worded by which side of the socket this is.
  if (received == static_cast<std::uint32_t>(PacketType::kComm)) {
    // The temporary reads the same per-thread buffer, so only the body length and the version need
    // copying.
    CommPacket comm(COMM_TYPE_NONE);
    comm.body_length_ = body_length_;
    comm.peer_version_ = peer_version_;
    comm.unpack();
    const bool abort = comm.command == COMM_TYPE_ABORT;
    if (socketSide() == SocketSide::kServer) {
      if (abort) raiseMsgCoded(msg::kClientTerminated);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    if (abort) {
      std::string text = msgGet(msg::kServerAborted);
      // The abort text is appended only when intdata1 is nonzero and text1 arrived.
      if (comm.intdata1 != 0 && comm.strdata1) appendMsg(text, *comm.strdata1);
      throw QXException(msg::kServerAborted, text.c_str());
    }
    raiseMsgCoded(msg::kServerConnBroken);
  }
  raiseInvalid(static_cast<long long>(type), received);
}

// Stops at the first NUL or at the unit length, whichever comes first, so an unterminated text
// never reads past the unit.
std::string Packet::ReceivedUnit::text() const {
  const auto* p = reinterpret_cast<const char*>(data);
  return std::string(p, std::find(p, p + length, '\0'));
}

void Packet::ReceivedUnit::textInto(std::string& out) const {
  const auto* p = reinterpret_cast<const char*>(data);
  out.assign(p, std::find(p, p + length, '\0'));
}

// Creates the string if it is absent, so a received unit marks the optional field as set even when
// its text is empty.
void Packet::ReceivedUnit::textInto(std::optional<std::string>& out) const {
  if (!out) out.emplace();
  textInto(*out);
}

// Longer units use their first four bytes, and shorter ones are read big-endian from what is
// there: one byte 0x05 gives 5, two bytes 0x01 0x00 give 256, and none gives 0.
std::int32_t Packet::ReceivedUnit::int32() const {
  if (length >= 4) return static_cast<std::int32_t>(getBe32(data));
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < length; ++i) v = (v << 8) | data[i];
  return static_cast<std::int32_t>(v);
}

// An allocation failure while the vector grows becomes the program's kNoMemory error, with the
// unit's length as detail.
void Packet::appendChunk(std::vector<std::uint8_t>& out, const ReceivedUnit& u) {
  try {
    out.insert(out.end(), u.data, u.data + u.length);
  } catch (const std::bad_alloc&) {
    raiseMsg(msg::kNoMemory, u.length);
  }
}

void Packet::wipe(const ReceivedUnit& u) {
  // The packet buffer is the packet's own (the unit view is const only so
  // that parsing cannot change it by mistake).
  std::memset(const_cast<std::uint8_t*>(u.data), 0, u.length);
}

// ---------------------------------------------------------------- CommPacket

namespace {

using CommUnitDesc = UnitDesc<CommPacket, CommUnit>;

// The units of a command packet, in wire order.
constexpr CommUnitDesc kCommUnits[] = {
    {.code = CommUnit::kHostName,
     .kind = UnitKind::kText,
     .field = &CommPacket::hostName,
     .received_into = &CommPacket::peerHostName},
    {.code = CommUnit::kText1,
     .kind = UnitKind::kMessageText,
     .field = &CommPacket::strdata1,
     .send = Send::kWhenSet,
     // The name in a file request goes as plain text.
     .kind_of =
         [](const CommPacket& p) {
           // kText1 is one of the two codes that xmitAddUnit leaves as kMessageText; for a file
           // request this picks kText instead.
           return p.command == COMM_TYPE_SEND_FILE ? UnitKind::kText : UnitKind::kMessageText;
         }},
    {.code = CommUnit::kText2,
     .kind = UnitKind::kText,
     .field = &CommPacket::strdata2,
     .send = Send::kWhenSet},
    {.code = CommUnit::kText3,
     .kind = UnitKind::kText,
     .field = &CommPacket::strdata3,
     .send = Send::kWhenSet},
    {.code = CommUnit::kText4,
     .kind = UnitKind::kText,
     .field = &CommPacket::strdata4,
     .send = Send::kWhenSet},
    {.code = CommUnit::kText5,
     .kind = UnitKind::kText,
     .field = &CommPacket::strdata5,
     .send = Send::kWhenSet,
     .on_pack =
         [](const CommPacket& p) {
           QX_TRACE(kTraceSource, "invoking xmitAddUnit with strdata5 = '%s'", p.strdata5->c_str());
         },
     .on_unpack = [] { QX_TRACE(kTraceSource, "case COMM_STRDATA5"); }},
    {.code = CommUnit::kInt1, .kind = UnitKind::kBinary, .field = &CommPacket::intdata1},
    {.code = CommUnit::kInt2,
     .kind = UnitKind::kBinary,
     .field = &CommPacket::intdata2,
     .send = Send::kUnlessValue,
     .unsent = 0},
    {.code = CommUnit::kCommand,
     .kind = UnitKind::kBinary,
     .field = CommandByte<CommPacket>{&CommPacket::command}},
    {.code = CommUnit::kServerCodePage,
     .kind = UnitKind::kText,
     .field = &CommPacket::serverCodepage,
     .send = Send::kWhenSet},
    {.code = CommUnit::kRuntimeCodePage,
     .kind = UnitKind::kText,
     .field = &CommPacket::runtimeCodepage,
     .send = Send::kWhenSet},
    {.code = CommUnit::kInt3,
     .kind = UnitKind::kBinary,
     .field = &CommPacket::intdata3,
     .send = Send::kUnlessValue,
     .unsent = 0},
};

}  // namespace

// The local host name is taken at construction.
CommPacket::CommPacket(int cmd) : command(cmd), hostName(platform::hostName()) {}

CommPacket::CommPacket(int cmd, const char* text1, const char* serverCp,
                       const char* runtimeCp)
    : CommPacket(cmd, 0, text1, serverCp, runtimeCp) {}

// A null text leaves the matching optional field unset.
CommPacket::CommPacket(int cmd, int int1, const char* text1,
                       const char* serverCp, const char* runtimeCp)
    : command(cmd), hostName(platform::hostName()), intdata1(int1) {
  if (text1 != nullptr) strdata1 = text1;
  if (serverCp != nullptr) serverCodepage = serverCp;
  if (runtimeCp != nullptr) runtimeCodepage = runtimeCp;
}

// Never lets a QXException escape from receiving or unpacking: any failure is traced and leaves
// command as COMM_TYPE_NONE, so callers test command. The default code pages fill only fields
// still unset afterwards, including after a failure.
CommPacket::CommPacket(int sock, int timeout, const char* defServerCp,
                       const char* defRuntimeCp)
    : hostName(platform::hostName()) {
  try {
    recvPacket(sock, PacketType::kComm, timeout);
    unpack();
  } catch (const QXException& e) {
    QX_TRACE(kTraceSource, "Receiving a command packet failed: %s",
             e.getMessage());
    command = COMM_TYPE_NONE;
  }
  if (!serverCodepage && defServerCp != nullptr) serverCodepage = defServerCp;
  if (!runtimeCodepage && defRuntimeCp != nullptr) runtimeCodepage = defRuntimeCp;
}

// Falls back to the message-catalog value when no server code page was set or received.
const char* CommPacket::serverCodePage() const {
  return serverCodepage ? serverCodepage->c_str() : Packet::serverCodePage();
}

const char* CommPacket::runtimeCodePage() const {
  return runtimeCodepage ? runtimeCodepage->c_str() : Packet::runtimeCodePage();
}

// Serializes through kCommUnits in its wire order.
void CommPacket::pack() { packUnits<kCommUnits>(*this, PacketType::kComm); }

// Reads the units currently in the per-thread buffer, so it must follow a receive into it.
void CommPacket::unpack() { unpackUnits<kCommUnits>(*this); }

// Sends unenciphered; a QXException from packing or sending is traced and goes no further.
void CommPacket::sendQuietly(int sock) {
  try {
    pack();
    sendPacket(sock, 0);
  } catch (const QXException& e) {
    QX_TRACE(kTraceSource, "sendQuietly: %s", e.getMessage());
  }
}

}  // namespace qx
