#include "protocol/file_transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "common/file_util.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/fs.h"
#include "protocol/wire_name.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld";

// Reads a decimal setting the way atoi does (leading digits; anything else
// is 0), so that "0", "" and "abc" all mean "unset".
long long envNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    if (v > (1ll << 40)) break;  // far above every limit; stop before overflow
  }
  return negative ? -v : v;
}

// Copies in[0..n) to out without the bytes equal to `drop`; returns the
// count written. Spans between dropped bytes move with memcpy.
std::size_t copyWithout(const std::uint8_t* in, std::size_t n,
                        std::uint8_t drop, std::uint8_t* out) {
  std::size_t k = 0;
  const std::uint8_t* end = in + n;
  while (in < end) {
    const auto* hit = static_cast<const std::uint8_t*>(
        std::memchr(in, drop, static_cast<std::size_t>(end - in)));
    const std::uint8_t* stop = hit ? hit : end;
    std::memcpy(out + k, in, static_cast<std::size_t>(stop - in));
    k += static_cast<std::size_t>(stop - in);
    in = hit ? hit + 1 : end;
  }
  return k;
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const { platform::closeStream(f); }

int eolModeFromText(const char* text) {
  if (text != nullptr && std::strcmp(text, "NO") == 0) return kEolNo;
  if (text != nullptr && std::strcmp(text, "RM") == 0) return kEolRm;
  return kEolDef;
}

void fixcrlf(const std::uint8_t* in, std::size_t n, int direction, int eolMode,
             LineEnd native, bool endOfFile, std::vector<std::uint8_t>& out) {
  QX_TRACE(kTraceSource, "Enter: fixcrlf");
  if (direction == kFixOutgoing) {
    out.resize(n);
    std::size_t k = n;
    if (eolMode == kEolDef || eolMode == kEolRm) {
      k = copyWithout(in, n, 13, out.data());
    } else if (n != 0) {
      std::memcpy(out.data(), in, n);
    }
    // The end-of-file mark goes only at the end of the file, never at the
    // end of a chunk inside it.
    if (endOfFile && k != 0 && out[k - 1] == 26) --k;
    out.resize(k);
  } else {
    const bool insert_cr = native == LineEnd::kCrLf && eolMode != kEolNo &&
                           eolMode != kEolRm;
    if (!insert_cr) {
      out.resize(n);
      out.resize(copyWithout(in, n, 0, out.data()));
    } else {
      const std::size_t lf =
          static_cast<std::size_t>(std::count(in, in + n, std::uint8_t{10}));
      out.resize(n + lf);
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = in[i];
        if (c == 0) continue;
        if (c == 10 && (i == 0 || in[i - 1] != 13)) out[k++] = 13;
        out[k++] = c;
      }
      out.resize(k);
    }
  }
  QX_TRACE(kTraceSource, "Exit: fixCrlf");
}

std::size_t chunkSize() {
  const long long v = envNumber("ZEB_CHUNK");
  if (v < 1 || v > static_cast<long long>(kMaxChunk)) return kDefaultChunk;
  return static_cast<std::size_t>(v);
}

int sendWindow() {
  const long long v = envNumber("ZEB_SEND_WINDOW");
  if (v < 1 || v > kMaxSendWindow) return kDefaultSendWindow;
  return static_cast<int>(v);
}

std::string stripKind(const char* name) { return WireName(name).withoutKind().text(); }

bool endsWith(const char* text, const char* suffix) {
  return text != nullptr && WireName::endsWith(text, suffix);
}

std::string localFileName(const std::string& suffixedName) {
  return WireName(suffixedName).localPath(kOpenRules);
}

FilePtr openFile4read(const std::string& suffixedName) {
  QX_TRACE(kTraceSource, "Enter: openFile4read(%s)", suffixedName.c_str());
  const std::string path = localFileName(suffixedName);
  QX_TRACE(kTraceSource, "Opening %s", path.c_str());
  // A directory opens for reading here and then reads as an error: it must
  // count as a file that cannot be opened, not travel as an empty file.
  std::string probe = path;
  const bool directory = !path.empty() && dirExists(probe) != 0;
  FilePtr f(path.empty() || directory ? nullptr
                                      : platform::openStream(path, "rb").valueOr(nullptr));
  QX_TRACE(kTraceSource, "Exit: openFile4read");
  return f;
}

FilePtr openfile4write(const std::string& suffixedName, std::string* pathOut) {
  const std::string bare = stripKind(suffixedName);
  QX_TRACE(kTraceSource, "::openfile4write(%s)", bare.c_str());
  const std::string path = localFileName(suffixedName);
  QX_TRACE(kTraceSource, "file2write=%s", path.c_str());
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (makePath(dir, 0755) != 0) raiseMsg(msg::kCannotCreateFileDir, path);
  }
  if (pathOut != nullptr) *pathOut = path;
  FilePtr f(path.empty() ? nullptr : platform::openStream(path, "wb").valueOr(nullptr));
  if (!f) {
    QX_TRACE(kTraceSource, "fopen failed for %s", path.c_str());
    FileUtil util(kSystemUnix);
    const std::optional<std::string> owner = util.getOwner(path);
    if (!owner) {
      QX_TRACE(kTraceSource, "Failed to get the owner of file ");
      raiseMsg(msg::kFileWriteError, bare);
    }
    QX_TRACE(kTraceSource, "Failed to write file %s, file owner is %s ",
             path.c_str(), owner->c_str());
    raiseMsg(msg::kFileExistsOwner, bare, *owner);
  }
  return f;
}

namespace {

// Raises what opening `path` for writing would: 218 (ZEBE-156) naming the
// owner of an existing file, else 86 (ZEBE-055).
[[noreturn]] void raiseCannotWrite(const std::string& path) {
  QX_TRACE(kTraceSource, "fopen failed for %s", path.c_str());
  FileUtil util(kSystemUnix);
  const std::optional<std::string> owner = util.getOwner(path);
  if (!owner) raiseMsg(msg::kFileWriteError, path);
  raiseMsg(msg::kFileExistsOwner, path, *owner);
}

// An existing destination that we may not write (a directory, a read-only
// file) is refused as opening it would be, not replaced behind the user's
// back by the rename. A symbolic link is not followed: the rename replaces
// the link itself. Other kinds (devices, pipes) are left to the rename.
void checkReplaceable(const std::string& path) {
  const auto st = platform::linkStatus(path);
  if (!st.ok() || st.value().is_symlink) return;
  if (st.value().is_directory) raiseCannotWrite(path);
  if (!st.value().is_regular) return;
  // Opened for writing without creating or truncating: nothing changes.
  if (!platform::openFile(path, platform::kOpenWrite).ok()) raiseCannotWrite(path);
}

}  // namespace

// The longest file name (one path component) and what a temporary name
// adds to it (".part" and up to six digits).
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kTempSuffixLength = 11;

IncomingFile::IncomingFile(const std::string& path) : path_(path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // The directories that do not exist yet, made top down.
    std::vector<std::string> missing;
    std::string dir = path.substr(0, slash);
    while (!dir.empty() && !platform::linkStatus(dir).ok()) {
      missing.push_back(dir);
      const std::size_t up = dir.rfind('/');
      dir = up == std::string::npos || up == 0 ? std::string() : dir.substr(0, up);
    }
    // What exists of the path must be a directory (or a link to one).
    if (!dir.empty() && !platform::statPath(dir).valueOr({}).is_directory) {
      raiseMsgCoded(msg::kCannotCreateFileDir, path);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (platform::makeDirectory(*it, 0755).ok()) {
        made_dirs_.push_back(*it);
      } else if (!platform::statPath(*it).valueOr({}).is_directory) {
        raiseMsgCoded(msg::kCannotCreateFileDir, path);
      }
    }
  }
  checkReplaceable(path);
  thread_local std::mt19937 random{std::random_device{}()};
  // A name near the length limit gets a short temporary name of its own
  // directory, so that any name that can be written can be received.
  const std::size_t base = path.size() - (slash == std::string::npos ? 0 : slash + 1);
  const std::string stem = base + kTempSuffixLength <= kMaxNameLength
                               ? path
                               : path.substr(0, path.size() - base) + ".zeb";
  for (int attempt = 0; attempt < 20 && !file_; ++attempt) {
    tmp_ = stem + ".part" + std::to_string(random() % 1000000);
    // "x": never reuse or follow an existing name.
    file_.reset(platform::openStream(tmp_, "wbx").valueOr(nullptr));
  }
  if (!file_) {
    tmp_.clear();
    raiseMsg(msg::kFileWriteError, path);
  }
}

IncomingFile::~IncomingFile() {
  file_.reset();
  if (tmp_.empty()) return;
  platform::removeFile(tmp_);
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
    platform::removeEmptyDirectory(*it);
  }
}

void IncomingFile::commit() {
  const bool closed = !file_ || platform::closeStream(file_.release()).ok();
  if (!closed || !platform::renamePath(tmp_, path_).ok()) raiseMsg(msg::kFileWriteError, path_);
  tmp_.clear();
}

const char* readFile(const std::string& name, std::size_t& length) {
  thread_local std::vector<char> buffer(1024);
  QX_TRACE(kTraceSource, "Enter: readFile(%s)", name.c_str());
  length = 0;
  FilePtr f(platform::openStream(name, "rb").valueOr(nullptr));
  if (!f) {
    QX_TRACE(kTraceSource, "Exit: readFile");
    return nullptr;
  }
  std::size_t size = 0;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(f.get());
    if (end > 0) size = static_cast<std::size_t>(end);
    std::fseek(f.get(), 0, SEEK_SET);
  }
  if (buffer.size() < size) buffer.resize(size);
  // Read what is there, up to the size measured (a file that shrank in the
  // meantime gives its shorter content).
  length = std::fread(buffer.data(), 1, size, f.get());
  if (std::ferror(f.get())) {
    length = 0;
    QX_TRACE(kTraceSource, "Exit: readFile");
    return nullptr;
  }
  QX_TRACE(kTraceSource, "Exit: readFile, len=%d", static_cast<int>(length));
  return buffer.data();
}

}  // namespace qx
