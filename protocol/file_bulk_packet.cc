#include "protocol/file_bulk_packet.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/fs.h"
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

// fwrite that gives the count written; on a short write the rest is tried
// once more line by line (each piece through its line feed).
bool writeAllOrRetry(std::FILE* f, const std::uint8_t* p, std::size_t n) {
  std::size_t done = n == 0 ? 0 : std::fwrite(p, 1, n, f);
  if (done == n) return true;
  std::clearerr(f);
  while (done < n) {
    const void* lf = std::memchr(p + done, '\n', n - done);
    const std::size_t piece =
        lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) -
                                      (p + done)) + 1
           : n - done;
    if (std::fwrite(p + done, 1, piece, f) != piece) return false;
    done += piece;
  }
  return true;
}

}  // namespace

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

std::size_t FileBulkPacket::packFromFile(std::size_t want) {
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
    got = (file && want > 0) ? std::fread(at, 1, want, file.get()) : 0;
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

  CommPacket(COMM_TYPE_SEND_FILE, wanted.c_str(), serverCp, runtimeCp)
      .sendQuietly(sock);
  CommPacket ack(COMM_TYPE_CONTINUE, "", serverCp, runtimeCp);

  // A write failure is told to the sender (16, or an abort after the last
  // chunk, which the sender no longer answers) and raised here.
  auto writeFailed = [&]() {
    const std::string text = msgGet(msg::kFileWriteError, bare);
    CommPacket(lastChunk ? COMM_TYPE_ABORT : COMM_TYPE_WRITE_FAILED,
               text.c_str(), serverCp, runtimeCp)
        .sendQuietly(sock);
    raiseMsg(msg::kFileWriteError, bare);
  };

  try {
    while (lastChunk == 0) {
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
        if (lastChunk == 0) ack.send(sock, 0);
        continue;
      }
      // Binary data is written straight from the packet buffer; text goes
      // through the conversion buffer.
      const std::uint8_t* out = view_;
      std::size_t out_len = view_len_;
      if (!binary) {
        qx::fixcrlf(view_, view_len_, kFixIncoming, eolMode, kNativeLineEnd,
                    lastChunk != 0, scratch_);
        Convert2ebcdic(converter);
        QX_TRACE(kTraceSource, "returned from Convert2ebcdic");
        out = scratch_.data();
        out_len = scratch_.size();
      }
      if (!writeAllOrRetry(file.get(), out, out_len)) writeFailed();
      QX_TRACE(kTraceSource, "Wrote %d bytes", static_cast<int>(out_len));
      bytesWritten += out_len;
      if (lastChunk == 0) ack.send(sock, 0);
    }
    // An executable stays executable; what the umask withholds stays
    // withheld. A file we may not change the mode of keeps its own.
    if (file && mode >= 0) {
      const int bits = mode & kModeBits & ~static_cast<int>(platform::fileCreationMask());
      if (!platform::changeStreamMode(file.get(), bits).ok()) {
        QX_TRACE(kTraceSource, "Cannot set mode %o on %s", static_cast<unsigned>(bits),
                 bare.c_str());
      }
    }
    // Buffered bytes reach the file only now: a failure here is a failed
    // write too, never a silent loss.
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
  auto takeAck = [&]() {
    --outstanding;
    if (readAck(sock, ack) == COMM_TYPE_WRITE_FAILED) {
      file.reset();
      QX_TRACE(kTraceSource, "sendBulk: Exit - error");
      raiseMsg(msg::kFileWriteError, bare);
    }
  };

  while (true) {
    const bool last_by_size = sized && left <= chunk;
    const std::size_t want = sized ? std::min(left, chunk) : chunk;
    lastChunk = last_by_size ? 1 : 0;
    std::size_t got = 0;
    mode = file_mode;
    if (!text) {
      // Binary chunks are read straight into the packet buffer.
      got = packFromFile(want);
    } else {
      data.resize(chunk);
      got = (file && want > 0) ? std::fread(data.data(), 1, want, file.get()) : 0;
      data.resize(got);
      if (got < want) lastChunk = 1;
    }
    // A read error is not the end of the file: sending what was read as the
    // last chunk would hand the receiver a cut file as a complete one.
    if (got < want && file && std::ferror(file.get())) {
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
    sendPacket(sock, 0);
    bytesSent += got;
    if (observer != nullptr) observer->transferProgress(sent_name, bytesSent, size);
    if (last) break;
    ++outstanding;
    left -= got;
    // Run ahead of the acknowledgements by at most `window` chunks.
    if (outstanding >= window) takeAck();
  }
  // Every acknowledgement is read before returning, so the next packet the
  // caller reads is never a stale one.
  while (outstanding > 0) takeAck();
  data.clear();
  QX_TRACE(kTraceSource, "sendBulk: Exit");
}

}  // namespace qx
