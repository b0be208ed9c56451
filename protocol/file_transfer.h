#pragma once
// File transfer helpers: the file operations of a transfer (opening received
// and sent names, reading a whole file, kind suffixes), the chunk size and
// send window settings, and the line-end conversion as a pure function.
//
// Names on the wire carry a kind suffix (".TXT" text, ".BIN" binary, ".NON"
// never transferred; ".MSG", ".ERR", ".OUT" mark message files); the suffix
// is removed only when a file is opened. Local names use "/" (names from a
// Windows peer arrive with "\", which is turned into "/").
//
// Process-wide state: the buffer returned by readFile (reused by the next
// call). One transfer at a time per process (the packet buffer is shared).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// Open files of a transfer are owned by a FilePtr (closed when it goes).
struct FileCloser {
  void operator()(std::FILE* f) const;
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Told how one file transfer goes, for a progress display; the display and
// its terminal belong to the caller, who lends the observer to the transfer
// (FileBulkPacket::observer). Called on the transfer's thread.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // `done` bytes of the file's data moved so far (as on the wire) of
  // `total`, which is 0 when the receiver cannot know it (the protocol
  // sends no size). `name` is the wire name, with its kind suffix.
  virtual void transferProgress(const std::string& name, std::uint64_t done,
                                std::uint64_t total) = 0;
  // The transfer of `name` ended, completed or failed.
  virtual void transferEnded(const std::string& name) = 0;
};

// Line-end modes (BuildPacket::eolModeOpt).
constexpr int kEolNo = 0;   // "NO": line ends untouched
constexpr int kEolDef = 1;  // "DEF"
constexpr int kEolRm = 2;   // "RM"
// The mode of an option text: "NO" 0, "RM" 2, anything else 1.
int eolModeFromText(const char* text);

// Directions of fixcrlf.
constexpr int kFixOutgoing = 1;
constexpr int kFixIncoming = 2;

// The line end a receiver writes.
enum class LineEnd { kLf, kCrLf };
constexpr LineEnd kNativeLineEnd = LineEnd::kLf;

// The text conversion of one chunk, `in[0..n)` into `out` (replaced; its
// capacity is reused).
// Outgoing: carriage returns are dropped in modes 1 and 2; when `endOfFile`
// and the last byte kept is 26 (end-of-file mark), it is dropped too.
// Incoming: zero bytes are dropped; with native kCrLf and mode 1 a line feed
// not preceded (within the chunk) by a carriage return gets one inserted;
// with native kLf nothing is inserted ("DEF" writes like "RM").
void fixcrlf(const std::uint8_t* in, std::size_t n, int direction,
             int eolMode, LineEnd native, bool endOfFile,
             std::vector<std::uint8_t>& out);

// Chunk size: ZEB_CHUNK as a decimal number when set and 1 .. kMaxChunk;
// otherwise kDefaultChunk. Read on every call (only the sender uses it).
constexpr std::size_t kDefaultChunk = 16384;
constexpr std::size_t kMaxChunk = std::size_t{64} << 20;
std::size_t chunkSize();

// Chunks sendBulk may send before it waits for their acknowledgements:
// ZEB_SEND_WINDOW as a decimal number 1 .. kMaxSendWindow, otherwise
// kDefaultSendWindow. 1 is the strict one-chunk-one-acknowledgement flow.
constexpr int kDefaultSendWindow = 32;
constexpr int kMaxSendWindow = 256;
int sendWindow();

// The kind suffix and the local name of a wire name, as WireName
// (protocol/wire_name.h) has them.
// Removes a final ".TXT", ".BIN", ".MSG", ".ERR", ".OUT" or ".NON" (exact
// case). Empty for an empty or null name.
std::string stripKind(const char* name);
inline std::string stripKind(const std::string& name) {
  return stripKind(name.c_str());
}
// Case-sensitive suffix test; false for null texts.
bool endsWith(const char* text, const char* suffix);
inline bool endsWith(const std::string& text, const char* suffix) {
  return endsWith(text.c_str(), suffix);
}

// The local path of a suffixed wire name: suffix removed, "\" turned into
// "/", a drive prefix ("C:") skipped, only what follows the first "(" kept,
// every leading "/" skipped (WireName::localPath with kOpenRules).
std::string localFileName(const std::string& suffixedName);

// Opens the local file of a suffixed name for binary read; null when it
// cannot be opened or is a directory.
FilePtr openFile4read(const std::string& suffixedName);

// Opens the local file of a suffixed name for binary write (created or
// truncated), making its directories first (mode 0755). `pathOut` (may be
// null) receives the path opened. Raises 104 (ZEBE-073) when a directory
// cannot be made, 218 (ZEBE-156) naming the owner when the file exists and
// cannot be written, 86 (ZEBE-055) otherwise; messages name the file without
// its suffix.
FilePtr openfile4write(const std::string& suffixedName, std::string* pathOut);

// A received file on its way in: written to a new file beside `path`
// (a temporary name in the same directory, created exclusively, its mode
// from the umask) and put in place by commit() in one rename. So the
// receiver never writes through a link it did not make (a link at `path` is
// replaced, what it points to is untouched), and a failed or interrupted
// transfer leaves what was at `path` as it was. Until commit() succeeds the
// destructor removes the new file and the directories the constructor made.
class IncomingFile {
 public:
  // Makes the missing directories (0755) and the new file. Raises 104
  // (ZEBE-073, coded) when a directory cannot be made; when `path` is a
  // directory or a file that may not be written, 218 (ZEBE-156) naming its
  // owner, else 86 (ZEBE-055); 86 when the new file cannot be made.
  explicit IncomingFile(const std::string& path);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // The open new file, for the transfer (null once taken).
  FilePtr takeFile() { return std::move(file_); }
  // The new file's name, for a transfer that removes it when it fails.
  const std::string& tempPath() const { return tmp_; }
  // Closes the new file if still open and renames it over `path`; raises
  // 86 (ZEBE-055) when either fails (the new file is then removed).
  void commit();

 private:
  std::string path_;
  std::string tmp_;
  FilePtr file_;
  std::vector<std::string> made_dirs_;  // deepest last
};

// Reads the whole file `name` (no suffix handling) into a process-wide
// buffer reused by the next call; `length` receives its size. Null (length
// 0) when the file cannot be opened or read.
const char* readFile(const std::string& name, std::size_t& length);

}  // namespace qx
