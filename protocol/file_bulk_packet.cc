#include "protocol/file_bulk_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "protocol/tcpfns.h"
#include "protocol/unit_table.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld";
// ZEBE-054: the file cannot be read.
constexpr int kFileReadError = 85;

using FileBulkUnitDesc = UnitDesc<FileBulkPacket, FileBulkUnit>;

// The units of a file chunk, in wire order.
constexpr FileBulkUnitDesc kFileBulkUnits[] = {
    {.code = FileBulkUnit::kName, .kind = UnitKind::kText, .field = &FileBulkPacket::name},
    {.code = FileBulkUnit::kLastChunk,
     .kind = UnitKind::kBinary,
     .field = &FileBulkPacket::lastChunk},
    {.code = FileBulkUnit::kData,
     .kind = UnitKind::kBinary,
     .field = ChunkBytes<FileBulkPacket>{&FileBulkPacket::data}},
    {.code = FileBulkUnit::kMode,
     .kind = UnitKind::kBinary,
     .field = &FileBulkPacket::mode,
     .send = Send::kUnlessValue,
     .unsent = -1},
};

// Only these bits of a received mode are applied: never set-id or sticky.
constexpr int kModeBits = 0777;

// Cuts the packet buffer back when a transfer ends, however it ends.
struct CutBackOnExit {
  ~CutBackOnExit() { packetBufferCutBack(); }
};

// Tells the observer, if any, that the transfer ended, however it ends.
struct EndedOnExit {
  TransferObserver* observer;
  const std::string& name;
  ~EndedOnExit() {
    if (observer != nullptr) observer->transferEnded(name);
  }
};

// Reads the next acknowledgement. A failed receive reads as COMM_TYPE_NONE, as
// the receiving constructor of CommPacket has it; only the command is used.
int readAck(int sock, CommPacket& ack) {
  ack.command = COMM_TYPE_NONE;
  try {
    ack.recvPacket(sock, PacketType::kComm, -1);
    ack.unpack();
  } catch (const QXException& e) {
    QX_TRACE(kTraceSource, "Receiving an acknowledgement failed: %s",
             e.getMessage());
    ack.command = COMM_TYPE_NONE;
  }
  return ack.command;
}

// Received data is written in blocks of this size, and a sender's frames
// leave in batches of at most this size: one system call for many chunks,
// and memory bounded whatever the file's size.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
// A receiver writes and acknowledges at least every this many chunks (a
// block of the usual 16 KiB chunks); a window of twice as many keeps the
// sender busy meanwhile.
constexpr int kAcksPerBlock = 16;

// Received data on its way to the file: gathered into blocks, each written
// with one call straight to the file's descriptor (no stdio copy).
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* file) : file_(file) {}
  // False when a write failed (the data of this call or of earlier ones).
  bool write(const std::uint8_t* p, std::size_t n) {
    if (pending_.size() + n > kBlockBytes && !flush()) return false;
    if (n >= kBlockBytes) return writeNow(p, n);
    pending_.insert(pending_.end(), p, p + n);
    return true;
  }
  bool flush() {
    if (pending_.empty()) return true;
    const bool ok = writeNow(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

 private:
  // A failed write is tried once more from where it stopped.
  bool writeNow(const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    if (platform::writeToStream(file_, p, n, &done).ok()) return true;
    return platform::writeToStream(file_, p + done, n - done).ok();
  }

  std::FILE* file_;
  std::vector<std::uint8_t> pending_;
};

// Frames on their way out: appended as they are built and sent with one
// call when the sender is about to wait (for its peer, or for the file), once
// they fill a batch, or once the first of them has waited kHoldSeconds (a
// sender that is slow between chunks still sends each soon). The bytes are
// those of one send per frame, in the same order.
constexpr double kHoldSeconds = 0.002;

class FrameBatch {
 public:
  explicit FrameBatch(int sock) : sock_(sock) {}
  void add(const std::uint8_t* frame, std::size_t n) {
    if (bytes_.size() + n > kBlockBytes) flush();
    if (n >= kBlockBytes) {
      SendFrames(sock_, frame, n);
      return;
    }
    const double now = platform::monotonicSeconds();
    if (bytes_.empty()) first_at_ = now;
    bytes_.insert(bytes_.end(), frame, frame + n);
    if (now - first_at_ >= kHoldSeconds) flush();
  }
  void flush() {
    if (bytes_.empty()) return;
    // Cleared first: a failed send must not be tried again by a later flush.
    std::vector<std::uint8_t> out;
    out.swap(bytes_);
    SendFrames(sock_, out.data(), out.size());
    out.clear();
    bytes_.swap(out);
  }

 private:
  int sock_;
  std::vector<std::uint8_t> bytes_;
  double first_at_ = 0;
};

}  // namespace

// The file being sent, read in blocks with one call each straight from its
// descriptor, and handed out chunk by chunk.
class FileBulkPacket::BlockReader {
 public:
  // `size`: the file's size when known (no read goes past it), else -1.
  BlockReader(std::FILE* file, std::int64_t size) : file_(file), size_(size) {}
  // Copies up to `n` bytes of the file to `out`; fewer only at the end of
  // the file or after a read error (failed()).
  std::size_t read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (at_ == block_.size()) {
        // A request of a block or more skips the block.
        if (n - got >= kBlockBytes) return got + readDirect(out + got, n - got);
        if (!refill()) break;
      }
      const std::size_t take = std::min(n - got, block_.size() - at_);
      std::memcpy(out + got, block_.data() + at_, take);
      at_ += take;
      got += take;
    }
    return got;
  }
  bool failed() const { return failed_; }
  // Whether the next read needs a system call (which may wait).
  bool empty() const { return at_ == block_.size() && !ended_ && !failed_; }

 private:
  std::size_t readDirect(std::uint8_t* out, std::size_t n) {
    if (file_ == nullptr || ended_ || failed_) return 0;
    if (size_ >= 0) {
      const auto left = static_cast<std::uint64_t>(size_) - std::min<std::uint64_t>(offset_, size_);
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      if (n == 0) {
        ended_ = true;
        return 0;
      }
    }
    std::size_t got = 0;
    failed_ = !platform::readFromStream(file_, out, n, offset_, &got).ok();
    offset_ += got;
    ended_ = got < n;
    return got;
  }
  bool refill() {
    block_.resize(kBlockBytes);
    const std::size_t got = readDirect(block_.data(), kBlockBytes);
    block_.resize(got);
    at_ = 0;
    return got > 0;
  }

  std::FILE* file_;
  std::int64_t size_;
  std::vector<std::uint8_t> block_;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;  // of the next block: sendBulk reads from the start
  bool ended_ = false;
  bool failed_ = false;
};

FileBulkPacket::FileBulkPacket(const std::string& n, FilePtr f,
                               const std::string& path)
    : name(n), file(std::move(f)), pathWritten(path) {}

FileBulkPacket::FileBulkPacket(const std::string& n, std::size_t size,
                               const void* bytes)
    : name(n), lastChunk(1) {
  try {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    data.assign(p, p + size);
  } catch (const std::bad_alloc&) {
    QX_TRACE(kTraceSource, "The system was unable to allocate memory.");
    raiseMsg(msg::kNoMemory, size);
  }
}

void FileBulkPacket::pack() { packUnits<kFileBulkUnits>(*this, PacketType::kFileBulk); }

void FileBulkPacket::unpack() { unpackUnits<kFileBulkUnits>(*this); }

void FileBulkPacket::unpackChunk() {
  data.clear();
  mode = -1;
  view_ = nullptr;
  view_len_ = 0;
  int pieces = 0;
  // The data stays where it arrived unless the chunk came in several units.
  unpackUnits<kFileBulkUnits>(*this, [&](const FileBulkUnitDesc& d, const ReceivedUnit& u) {
    if (d.code != FileBulkUnit::kData) return false;
    if (++pieces == 2) data.assign(view_, view_ + view_len_);
    if (pieces >= 2) {
      appendChunk(data, u);
      view_ = data.data();
      view_len_ = data.size();
    } else {
      view_ = u.data;
      view_len_ = u.length;
    }
    return true;
  });
}

std::size_t FileBulkPacket::packFromFile(std::size_t want, BlockReader& reader) {
  std::size_t flag_at = 0;
  std::size_t got = 0;
  // The data is read from the file straight into the packet buffer.
  packUnits<kFileBulkUnits>(*this, PacketType::kFileBulk, [&](const FileBulkUnitDesc& d) {
    if (d.code == FileBulkUnit::kLastChunk) flag_at = bodyLength() + kUnitHeaderSize;
    // The data is read by now: the bits go only with the last chunk.
    if (d.code == FileBulkUnit::kMode) return lastChunk == 0 && got == want;
    if (d.code != FileBulkUnit::kData) return false;
    std::uint8_t* at =
        beginUnit(static_cast<std::uint32_t>(d.code), static_cast<std::uint32_t>(want), d.kind);
    got = want > 0 ? reader.read(at, want) : 0;
    endUnit(static_cast<std::uint32_t>(got));
    return true;
  });
  // A short read ends the file here (it shrank, or has no size): the flag
  // already built becomes 1 (its last big-endian byte).
  if (got < want) {
    lastChunk = 1;
    packetBufferBody()[flag_at + 3] = 1;
  }
  return got;
}

void FileBulkPacket::fixcrlf(int direction, int eolMode, bool endOfFile) {
  qx::fixcrlf(data.data(), data.size(), direction, eolMode, kNativeLineEnd,
              endOfFile, scratch_);
  data.swap(scratch_);
}

void FileBulkPacket::Convert2ebcdic(void*) {}

void FileBulkPacket::appendRequest(std::vector<std::uint8_t>& out, const std::string& name,
                                   const char* serverCp, const char* runtimeCp) {
  CommPacket ask(COMM_TYPE_SEND_FILE, name.c_str(), serverCp, runtimeCp);
  ask.pack();
  std::size_t n = 0;
  const std::uint8_t* f = ask.finishFrame(0, &n);
  out.insert(out.end(), f, f + n);
}

void FileBulkPacket::recvBulk(int sock, int eolMode, void* converter,
                              const char* serverCp, const char* runtimeCp) {
  QX_TRACE(kTraceSource, "Entered FileBulkPacket::recvBulk. File name is %s",
           name.c_str());
  CutBackOnExit cut_back;
  const std::string wanted = name;
  EndedOnExit ended{observer, wanted};
  std::uint64_t received = 0;
  const std::string bare = stripKind(wanted);
  const bool binary = endsWith(wanted, ".BIN");
  lastChunk = 0;
  bytesWritten = 0;
  missing = false;
  data.clear();

  if (!requestSent) {
    CommPacket(COMM_TYPE_SEND_FILE, wanted.c_str(), serverCp, runtimeCp).sendQuietly(sock);
  }
  // Chunks handled whose acknowledgements have not left yet. They leave
  // together, once the data they acknowledge is written, when no further
  // chunk is already here: a sender that waits for one gets it at once,
  // and a run of chunks that arrived together costs one write and one send.
  int acks_due = 0;
  requestsTaken = 0;
  // A chunk but the last is acknowledged by a request the sender has not
  // taken yet, else by an acknowledgement of its own.
  auto acknowledge = [&]() {
    if (requestsTaken < requestsAhead) {
      ++requestsTaken;
    } else {
      ++acks_due;
    }
  };
  // The acknowledgement frame, built once: every acknowledgement is the
  // same bytes.
  std::vector<std::uint8_t> ack_frame;
  {
    CommPacket ack(COMM_TYPE_CONTINUE, "", serverCp, runtimeCp);
    ack.pack();
    std::size_t n = 0;
    const std::uint8_t* f = ack.finishFrame(0, &n);
    ack_frame.assign(f, f + n);
  }
  std::vector<std::uint8_t> acks;
  BlockWriter out(file.get());

  // A write failure is told to the sender in place of the first
  // acknowledgement it waits for (an abort when it waits for none: after
  // the last chunk it no longer reads), and raised here.
  auto writeFailed = [&]() {
    const std::string text = msgGet(msg::kFileWriteError, bare);
    CommPacket(lastChunk && acks_due == 0 ? COMM_TYPE_ABORT : COMM_TYPE_WRITE_FAILED, text.c_str(),
               serverCp, runtimeCp)
        .sendQuietly(sock);
    raiseMsg(msg::kFileWriteError, bare);
  };
  auto settle = [&]() {
    if (file && !out.flush()) writeFailed();
    if (acks_due == 0) return;
    acks.clear();
    for (int i = 0; i < acks_due; ++i) acks.insert(acks.end(), ack_frame.begin(), ack_frame.end());
    acks_due = 0;
    SendFrames(sock, acks.data(), acks.size());
  };

  try {
    while (lastChunk == 0) {
      if (!frameBuffered(sock)) settle();
      recvPacket(sock, PacketType::kFileBulk, -1);
      unpackChunk();
      QX_TRACE(kTraceSource, "Receiving bulk for file %s", name.c_str());
      QX_TRACE(kTraceSource, "Filesize= %d", static_cast<int>(view_len_));
      // A chunk of another file (one left over from a failed transfer) must
      // never be written into this one.
      if (name != wanted && name != bare) {
        QX_TRACE(kTraceSource, "Chunk of '%s' while receiving '%s'",
                 name.c_str(), wanted.c_str());
        name = wanted;
        const int type = static_cast<int>(PacketType::kFileBulk);
        raiseMsg(msg::kInvalidPacket, type, type);
      }
      // The sender's "no such file": one empty last chunk without the suffix.
      missing = received == 0 && lastChunk != 0 && view_len_ == 0 && name != wanted;
      name = wanted;
      received += view_len_;
      if (observer != nullptr) observer->transferProgress(wanted, received, 0);
      if (!file) {
        if (lastChunk == 0) acknowledge();
        continue;
      }
      // Binary data goes to the file straight from the packet buffer; text
      // through the conversion buffer.
      const std::uint8_t* bytes = view_;
      std::size_t n = view_len_;
      if (!binary) {
        qx::fixcrlf(view_, view_len_, kFixIncoming, eolMode, kNativeLineEnd,
                    lastChunk != 0, scratch_);
        Convert2ebcdic(converter);
        QX_TRACE(kTraceSource, "returned from Convert2ebcdic");
        bytes = scratch_.data();
        n = scratch_.size();
      }
      if (!out.write(bytes, n)) writeFailed();
      QX_TRACE(kTraceSource, "Wrote %d bytes", static_cast<int>(n));
      bytesWritten += n;
      if (lastChunk == 0) acknowledge();
      // A sender streaming a long file keeps frames here all the time: its
      // acknowledgements still leave with every block written, so it fills
      // the next block while this one goes to the file.
      if (acks_due >= kAcksPerBlock) settle();
    }
    settle();
    // An executable stays executable; what the umask withholds stays
    // withheld. A file we may not change the mode of keeps its own.
    if (file && mode >= 0) {
      const int bits = mode & kModeBits & ~static_cast<int>(platform::fileCreationMask());
      if (!platform::changeStreamMode(file.get(), bits).ok()) {
        QX_TRACE(kTraceSource, "Cannot set mode %o on %s", static_cast<unsigned>(bits),
                 bare.c_str());
      }
    }
    // The file is complete only once it is closed: a failure here is a
    // failed write too, never a silent loss.
    if (file && !platform::closeStream(file.release()).ok()) writeFailed();
  } catch (...) {
    file.reset();
    // No partial file is left looking like a complete one.
    if (!pathWritten.empty()) platform::removeFile(pathWritten);
    data.clear();
    throw;
  }
  data.clear();
}

void FileBulkPacket::sendBulk(int sock, int eolMode) {
  QX_TRACE(kTraceSource, "sendBulk: Enter");
  CutBackOnExit cut_back;
  const std::size_t chunk = chunkSize();
  const int window = sendWindow();
  const bool text = endsWith(name, ".TXT");
  const std::string bare = stripKind(name);
  const std::string sent_name = name;
  EndedOnExit ended{observer, sent_name};
  try {
    if (text) data.reserve(chunk);
  } catch (const std::bad_alloc&) {
    raiseMsg(msg::kNoMemory, chunk);
  }

  // The size decides which chunk is the last; a file that cannot tell its
  // size is read until a short read.
  bool sized = false;
  std::size_t left = 0;
  if (file && std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(file.get());
    if (end >= 0 && std::fseek(file.get(), 0, SEEK_SET) == 0) {
      sized = true;
      left = static_cast<std::size_t>(end);
    }
  }
  const std::uint64_t size = sized ? left : 0;

  // The permission bits travel with the last chunk.
  std::int32_t file_mode = -1;
  if (file) {
    if (const auto st = platform::streamStatus(file.get()); st.ok()) {
      file_mode = static_cast<std::int32_t>(st.value().mode) & kModeBits;
    }
  }

  bytesSent = 0;
  CommPacket ack(COMM_TYPE_NONE);
  int outstanding = 0;
  FrameBatch batch(sock);
  BlockReader reader(file.get(), sized ? static_cast<std::int64_t>(size) : -1);
  auto takeAck = [&]() {
    // Nothing is held back while we wait for the receiver.
    if (!frameBuffered(sock)) batch.flush();
    --outstanding;
    if (readAck(sock, ack) == COMM_TYPE_WRITE_FAILED) {
      file.reset();
      QX_TRACE(kTraceSource, "sendBulk: Exit - error");
      raiseMsg(msg::kFileWriteError, bare);
    }
  };

  while (true) {
    // Nothing is held back while the file is read.
    if (reader.empty()) batch.flush();
    const bool last_by_size = sized && left <= chunk;
    const std::size_t want = sized ? std::min(left, chunk) : chunk;
    lastChunk = last_by_size ? 1 : 0;
    std::size_t got = 0;
    mode = file_mode;
    if (!text) {
      // Binary chunks are read straight into the packet buffer.
      got = packFromFile(want, reader);
    } else {
      data.resize(chunk);
      got = want > 0 ? reader.read(data.data(), want) : 0;
      data.resize(got);
      if (got < want) lastChunk = 1;
    }
    // A read error is not the end of the file: sending what was read as the
    // last chunk would hand the receiver a cut file as a complete one.
    if (got < want && reader.failed()) {
      file.reset();
      QX_TRACE(kTraceSource, "sendBulk: Exit - error");
      while (outstanding > 0) takeAck();
      raiseMsg(kFileReadError, bare);
    }
    const bool last = lastChunk != 0;
    if (last) {
      QX_TRACE(kTraceSource, "Length of file = %d", static_cast<int>(got));
      file.reset();
    }
    if (text) {
      fixcrlf(kFixOutgoing, eolMode, last);
      if (!last) mode = -1;
      pack();
    }
    QX_TRACE(kTraceSource, "Length of file bulk packet = %d",
             static_cast<int>(text ? data.size() : got));
    std::size_t frame_size = 0;
    const std::uint8_t* frame = finishFrame(0, &frame_size);
    batch.add(frame, frame_size);
    bytesSent += got;
    if (observer != nullptr) observer->transferProgress(sent_name, bytesSent, size);
    if (last) break;
    ++outstanding;
    left -= got;
    // Acknowledgements already here are taken without waiting; then run
    // ahead of them by at most `window` chunks.
    while (outstanding > 0 && frameBuffered(sock)) takeAck();
    if (outstanding >= window) takeAck();
  }
  batch.flush();
  // Every acknowledgement is read before returning, so the next packet the
  // caller reads is never a stale one.
  while (outstanding > 0) takeAck();
  data.clear();
  QX_TRACE(kTraceSource, "sendBulk: Exit");
}

}  // namespace qx
