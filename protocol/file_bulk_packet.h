#pragma once
// FileBulkPacket (PacketType::kFileBulk): one chunk of a file, and the two
// ends of a file transfer. The receiver asks with COMM_TYPE_SEND_FILE and
// calls recvBulk; the side that has the file calls sendBulk. Units: the
// name, the last-chunk flag, the data, and on the last chunk of a sent file
// its permission bits (kFileBulkUnits, file_bulk_packet.cc).
//
// The packet owns its name, its chunk data (reused from chunk to chunk, so a
// transfer allocates nothing per chunk) and its open file, which it closes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/file_transfer.h"
#include "protocol/packet.h"

namespace qx {

class FileBulkPacket : public Packet {
 public:
  // (a) a transfer end: the suffixed name, the open file (may be null) and
  // the path written (kept when not empty). No data, flag 0.
  FileBulkPacket(const std::string& name, FilePtr file,
                 const std::string& pathWritten = std::string());
  // (b) a complete file in one chunk: copy of data[0..size), flag 1.
  FileBulkPacket(const std::string& name, std::size_t size, const void* data);

  void pack() override;
  void unpack() override;

  // Receives the file `name` into `file`: sends COMM_TYPE_SEND_FILE with the
  // name and the two code pages (unless requestSent), then writes the chunks as they come and
  // acknowledges each non-final one with COMM_TYPE_CONTINUE. Every chunk
  // must carry the requested name, with or without its kind suffix
  // (ZEBE-015 otherwise). A single empty last chunk named without the
  // suffix is the sender's "no such file": `missing` is set, and the caller
  // must not take the (empty) file for the output.
  // When the last chunk carries permission bits, the file gets them (read,
  // write and execute bits only, less the umask). Text chunks (name not ending in ".BIN") are
  // converted with fixcrlf (incoming). A write failure sends
  // COMM_TYPE_WRITE_FAILED (COMM_TYPE_ABORT on the last chunk) and raises
  // 86 (ZEBE-055). Closes the file at the end.
  // `converter` is unused (contents are not translated).
  void recvBulk(int sock, int eolMode, void* converter, const char* serverCp,
                const char* runtimeCp);

  // Sends the open file in chunks of chunkSize() bytes, ".TXT" names
  // converted with fixcrlf (outgoing); the last chunk carries the file's
  // permission bits. Up to sendWindow() chunks travel
  // before their acknowledgements are read; all are read before it returns.
  // COMM_TYPE_WRITE_FAILED raises 86 (ZEBE-055); a read error raises 85 (ZEBE-054)
  // once the outstanding acknowledgements are read, and sends nothing more.
  // Closes the file.
  void sendBulk(int sock, int eolMode);

  // Converts the chunk data in place of itself (direction 1 or 2), with this
  // platform's native line end; `endOfFile` marks the file's last chunk.
  void fixcrlf(int direction, int eolMode, bool endOfFile);
  // Contents are not translated between code pages: does nothing.
  void Convert2ebcdic(void* converter);

  std::string name;                // suffixed
  std::int32_t lastChunk = 0;      // 1 on the last chunk of a file
  // Permission bits (FileBulkUnit::kMode); -1: none sent or received.
  std::int32_t mode = -1;
  std::vector<std::uint8_t> data;  // data.size() is the chunk length
  FilePtr file;
  std::string pathWritten;
  // For a receiver that asks for several files ahead (the worker): the
  // request for this file went out already (appendRequest), and
  // `requestsAhead` requests for further files went out after it. A sender
  // reads one command after each chunk but the last and takes any command
  // as the acknowledgement: so each of those requests not yet taken stands
  // for the acknowledgement of one chunk, and recvBulk sends none for it.
  // `requestsTaken` tells how many were taken so: the sender will never
  // serve them, and the receiver asks for those files again.
  bool requestSent = false;
  int requestsAhead = 0;
  int requestsTaken = 0;
  // Appends the request recvBulk sends for `name` (COMM_TYPE_SEND_FILE with
  // the name and the two code pages) to `out`, as frame bytes.
  static void appendRequest(std::vector<std::uint8_t>& out, const std::string& name,
                            const char* serverCp, const char* runtimeCp);

  // Bytes written by recvBulk (after conversion); 0 = the file arrived empty.
  std::uint64_t bytesWritten = 0;
  // recvBulk: the sender answered that it has no such file.
  bool missing = false;
  // Bytes of the file read and sent by sendBulk (before conversion).
  std::uint64_t bytesSent = 0;
  // Told after each chunk sent or received and at the end; borrowed, may be
  // null.
  TransferObserver* observer = nullptr;

 private:
  // Reads a received chunk without copying its data: name and flag into
  // the fields, the data as view_ (into the packet buffer, or into `data`
  // when the chunk came in several data units).
  void unpackChunk();
  // Reads the open file in large blocks (file_bulk_packet.cc).
  class BlockReader;
  // Builds a chunk of the open file, its data read into the packet buffer;
  // returns the bytes read.
  std::size_t packFromFile(std::size_t want, BlockReader& reader);

  std::vector<std::uint8_t> scratch_;  // conversion output, reused
  const std::uint8_t* view_ = nullptr;
  std::size_t view_len_ = 0;
};

}  // namespace qx
