/*
 * Implements FileUtil and the path, timer and heap helpers declared with it. Every shell operation
 * goes through runCommand, which stores the finished command in shown_command, the same text plus
 * kRedirectSuffix in command, runs it and keeps its status in result, so after a shell call those
 * fields describe that call. Paths are wrapped by quotePath before they are inserted, while
 * executeCommand passes its text through unchanged. The remaining methods call platform functions
 * directly and set result themselves, and each free shortcut builds a throwaway FileUtil for
 * kSystemUnix.
 */
#include "common/file_util.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/user.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\fileutil";

// One shell word holding `path` literally. A leading '-' gets "./" so that
// the command never reads the path as an option.
std::string quotePath(const std::string& path) {
  // Single quotes give no character special meaning to the shell, so a quote inside the path is
  // the only character needing work. Example: it's becomes 'it'\''s' and -x becomes './-x'.
  std::string q = "'";
  if (!path.empty() && path[0] == '-') q += "./";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quoted run, emits an escaped quote, and reopens the run.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

}  // namespace

// The family is only stored; no method here reads it to choose a command.
FileUtil::FileUtil(int system_value) : system(system_value) {}

namespace {

// Formats nothing itself: `shown` is the finished command. Runs it with the
// suffix and returns the shell's value.
int runCommand(FileUtil& f, std::string shown) {
  // Every call overwrites shown_command, command and result, so they reflect only the latest
  // operation.
  f.shown_command = std::move(shown);
  f.command = f.shown_command + kRedirectSuffix;
  // -1: the shell could not be run at all.
  f.result = platform::runShell(f.command).valueOr(-1);
  return f.result;
}

}  // namespace

int FileUtil::copyFile(const std::string& from, const std::string& to) {
  QX_TRACE(kTraceSource, "Entering copyFile");
  // The return value is not used because runCommand has already stored it in result, which the
  // trace and the return read.
  runCommand(*this, "cp " + quotePath(from) + " " + quotePath(to));
  QX_TRACE(kTraceSource, "Exiting copyFile: cmd=%s rc=%d", shown_command.c_str(),
           result);
  return result;
}

int FileUtil::executeCommand(const std::string& cmd) {
  QX_TRACE(kTraceSource, "Entering executeCmd");
  // Unlike the other operations, `cmd` gets no quoting, so its shell syntax is honored; the
  // redirection suffix still applies.
  runCommand(*this, cmd);
  QX_TRACE(kTraceSource, "Exiting executeCmd: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::deleteFile(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering deleteFile");
  runCommand(*this, "rm -f " + quotePath(path));
  QX_TRACE(kTraceSource, "Exiting deleteFile: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::doesFileExist(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering doesFileExist");
  int rc = runCommand(*this, "ls -a " + quotePath(path));
  // Replaces the shell status in result with a yes/no answer, so a caller reading result
  // afterwards sees 1 or 0, not the exit status.
  result = rc == 0 ? 1 : 0;
  QX_TRACE(kTraceSource, "Exiting doesFileExist: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::renameFile(const std::string& from, const std::string& to) {
  QX_TRACE(kTraceSource, "Entering renameFile");
  runCommand(*this, "mv " + quotePath(from) + " " + quotePath(to));
  QX_TRACE(kTraceSource, "Exiting renameFile: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::copyDirectory(const std::string& from, const std::string& to) {
  QX_TRACE(kTraceSource, "Entering copyDirectory");
  runCommand(*this, "cp -r " + quotePath(from) + " " + quotePath(to));
  QX_TRACE(kTraceSource, "Exiting copyDirectory: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::createDirectory(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering createDirectory");
  runCommand(*this, "mkdir " + quotePath(path));
  QX_TRACE(kTraceSource, "Exiting createDirectory: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::doesDirectoryExist(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering doesDirectoryExist");
  if (path.empty()) {
    // Both command fields are cleared so the trace, and any caller reading them, show no command
    // left from an earlier call.
    shown_command.clear();
    command.clear();
    result = 0;
  } else {
    // "ls" succeeds on a plain file too; only "test -d" asks the question.
    int rc = runCommand(*this, "test -d " + quotePath(path));
    result = rc == 0 ? 1 : 0;
  }
  QX_TRACE(kTraceSource, "Exiting doesDirectoryExist: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::eraseDirectory(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering eraseDirectory");
  runCommand(*this, "rm -f " + quotePath(path));
  QX_TRACE(kTraceSource, "Exiting eraseDirectory: cmd=%s rc=%d",
           shown_command.c_str(), result);
  return result;
}

int FileUtil::isDirectory(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering isDirectory");
  int rc = runCommand(*this, "ls -f -l " + quotePath(path));
  result = rc == 0 ? 1 : 0;
  QX_TRACE(kTraceSource, "Exiting isDirectory: rc=%d", result);
  return result;
}

int FileUtil::removeDirectory(const std::string& path) {
  QX_TRACE(kTraceSource, "Entering removeDirectory");
  // No shell runs here, so the command fields are emptied instead of keeping an earlier command;
  // clean sets result.
  shown_command.clear();
  command.clear();
  result = clean(path);
  QX_TRACE(kTraceSource, "Exiting removeDirectory: rcRD=%d", result);
  return result;
}

int FileUtil::renameDirectory(const std::string& from, const std::string& to) {
  QX_TRACE(kTraceSource, "Entering renameDirectory");
  runCommand(*this, "mv " + quotePath(from) + " " + quotePath(to));
  QX_TRACE(kTraceSource, "Exiting renameDirectory: rc=%d", result);
  return result;
}

std::optional<std::string> FileUtil::getOwner(const std::string& path) {
  // Neither result nor the command fields are touched; failure shows only as nullopt and a trace
  // line.
  platform::Result<platform::FileStatus> st = platform::statPath(path);
  if (!st.ok()) {
    QX_TRACE(kTraceSource, "getOwner: cannot examine %s errno=%d", path.c_str(), st.error().code);
    return std::nullopt;
  }
  std::optional<std::string> name = platform::userName(st->uid);
  if (!name) {
    QX_TRACE(kTraceSource, "getOwner: no name for uid %u of %s", static_cast<unsigned>(st->uid),
             path.c_str());
  }
  return name;
}

int FileUtil::getFileSize(const std::string& path, std::uint64_t& size) {
  platform::Result<platform::FileStatus> st = platform::statPath(path);
  int rc = st.ok() ? 0 : -1;
  // `size` is written on both paths, so a failed call leaves 0 in it instead of a stale value.
  size = st.ok() ? st->size : 0;
  result = rc;
  // The "l" after the length is part of the trace line, kept on purpose.
  QX_TRACE(kTraceSource, "Exiting: getFileSize() rcGFS=%d, length=%llul", rc,
           static_cast<unsigned long long>(size));
  return rc;
}

int FileUtil::qxGetOpSys() {
  // Not Windows: the code is 0, which is never cached, and there is no
  // version to read.
  const int op_sys = 0;
  QX_TRACE(kTraceSource, "Exiting qxGetOpSys: qxOpSys=%d", op_sys);
  return op_sys;
}

int FileUtil::clean(const std::string& directory) {
  int rc;
  // When the status of `directory` cannot be obtained, only removal of an empty directory is tried
  // instead of a tree walk.
  if (platform::Result<platform::FileStatus> st = platform::linkStatus(directory); !st.ok()) {
    // Worded as on Windows on purpose: trace lines keep their exact text on
    // every platform.
    QX_TRACE(kTraceSource, "FindFirst handle=%d GetLastError=%d", -1, st.error().code);
    rc = platform::removeEmptyDirectory(directory).ok() ? 0 : -1;
  } else {
    platform::Status removed =
        platform::removeTree(directory, [](const std::string& path, int err, bool after_chmod) {
          if (after_chmod) {
            QX_TRACE(kTraceSource, "Error removing file %s : errno=%d after chmod",
                     path.c_str(), err);
          } else {
            QX_TRACE(kTraceSource, "Error removing file %s : errno=%d",
                     path.c_str(), err);
          }
        });
    rc = removed.ok() ? 0 : -1;
  }
  result = rc;
  QX_TRACE(kTraceSource, "Exiting clean: dir = %s rc = %d", directory.c_str(),
           rc);
  return rc;
}

std::string& FileUtil::appendMsg(std::string& to, const std::string& from) {
  if (to.empty()) {
    to = from;
  } else {
    to += from;
  }
  return to;
}

int FileUtil::writeTextFile(const std::string& path, const std::string& text,
                            bool append) {
  // Mode "a" keeps existing content and creates a missing file; "w" truncates the file first.
  platform::Result<std::FILE*> opened = platform::openStream(path, append ? "a" : "w");
  if (!opened.ok()) {
    QX_TRACE(kTraceSource, "writeTextFile: cannot open %s errno=%d", path.c_str(),
             opened.error().code);
    // 8 is the single failure code, used for an open failure and for a write failure alike.
    result = 8;
    return result;
  }
  std::FILE* f = *opened;
  // fwrite returns the count of bytes written, so a short write counts as a failure.
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // A full disk may show only when the buffer is flushed at close.
  if (!platform::closeStream(f).ok()) ok = false;
  result = ok ? 0 : 8;
  return result;
}

void FileUtil::startTimer(QxTimer& timer) {
  const std::uint64_t ms = platform::monotonicMillis();
  // Splits the 64-bit count into two 32-bit halves: for ms = 0x100000005, words[0] is 5 and
  // words[1] is 1.
  timer.words[0] = static_cast<std::uint32_t>(ms & 0xffffffffu);
  timer.words[1] = static_cast<std::uint32_t>(ms >> 32);
  timer.words[2] = 0;
}

double FileUtil::elapsedTime(const QxTimer& start, const QxTimer& end) {
  // Rebuilds the 64-bit counts from the halves written by startTimer; words[2] is not read.
  const std::uint64_t a =
      (static_cast<std::uint64_t>(start.words[1]) << 32) | start.words[0];
  const std::uint64_t b =
      (static_cast<std::uint64_t>(end.words[1]) << 32) | end.words[0];
  // Subtracting in the order that cannot wrap keeps an end earlier than the start as a negative
  // value: start 4000 and end 1500 give -2.5 seconds, reversed they give 2.5.
  const double ms = b >= a ? static_cast<double>(b - a)
                           : -static_cast<double>(a - b);
  return ms / 1000.0;
}

// Each shortcut builds a temporary FileUtil, so its result and command fields are discarded after
// the call.
int removeDirectory(const std::string& path) {
  return FileUtil(kSystemUnix).removeDirectory(path);
}

void startTimer(QxTimer& timer) { FileUtil(kSystemUnix).startTimer(timer); }

double elapsedTime(const QxTimer& start, const QxTimer& end) {
  return FileUtil(kSystemUnix).elapsedTime(start, end);
}

std::string& appendMsg(std::string& to, const std::string& from) {
  return FileUtil(kSystemUnix).appendMsg(to, from);
}

std::string& ConvertSlashes(std::string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

int dirExists(std::string& path) {
  ConvertSlashes(path);
  // The root slash goes on a copy, so the caller's path is changed only by separator conversion.
  // Example: "C:" is examined as "C:/".
  std::string probe = path;
  // A bare drive ("C:") names its root.
  if (probe.size() == 2 && probe[1] == ':') probe += '/';
  platform::Result<platform::FileStatus> st = platform::statPath(probe);
  if (!st.ok()) return 0;
  return st->is_directory ? 0x4000 : 0;
}

int makeDir(std::string& path, int mode) {
  QX_TRACE(kTraceSource, "makeDir(%s, %d )", path.c_str(), mode);
  ConvertSlashes(path);
  // The mode is passed on: a directory made with no permissions could not
  // hold the next level of the path.
  return platform::makeDirectory(path, mode).ok() ? 0 : 1;
}

int makePath(std::string& path, int mode) {
  QX_TRACE(kTraceSource, "makePath(%s, %d)", path.c_str(), mode);
  int rc = 0;
  // dirExists converts the caller's path in place before anything else; an existing directory
  // returns 0 with nothing created.
  if (dirExists(path) == 0) {
    // The missing directories, innermost first; each parent is shorter
    // than its child, so the walk ends.
    std::vector<std::string> missing{path};
    std::string current = path;
    // The walk stops at the first existing ancestor, at a path without '/', or at "/", whose
    // parent is itself. Example: "/a/b/c" with only "/a" existing collects "/a/b/c" and "/a/b",
    // and the loop below creates "/a/b" and then "/a/b/c".
    while (std::optional<std::string> parent = parentDirectory(current)) {
      if (*parent == current || dirExists(*parent) != 0) break;
      missing.push_back(*parent);
      current = *parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // A copy, because makeDir converts its argument in place.
      std::string dir = *it;
      // Another process (or a trailing separator) may have made it already.
      if (makeDir(dir, mode) != 0 && dirExists(dir) == 0) {
        // The first directory that cannot be made ends the loop, since nothing inside it could be
        // made either.
        rc = 1;
        break;
      }
    }
  }
  QX_TRACE(kTraceSource, "makePath rc=%d", rc);
  return rc;
}

std::optional<std::string> parentDirectory(const std::string& path) {
  std::string copy = path;
  ConvertSlashes(copy);
  // Examples: a\b\c.txt gives "a/b", "/x" gives "/", and "name" gives nullopt.
  std::size_t pos = copy.rfind('/');
  if (pos == std::string::npos) return std::nullopt;
  // Keeps the root for a path directly under it, where cutting at the slash would leave an empty
  // string.
  if (pos == 0) return std::string("/");
  copy.resize(pos);
  return copy;
}

int makeFileDirectories(const std::string& path) {
  std::optional<std::string> parent = parentDirectory(path);
  // A bare file name has no directory to create, which counts as success.
  if (!parent) return 0;
  if (makePath(*parent, 0755) != 0) {
    QX_TRACE(kTraceSource, "Can not create %s", parent->c_str());
    return -1;
  }
  return 0;
}

int removeFileRetry(const std::string& path) {
  if (platform::removeFile(path).ok()) return 0;
  // Its outcome is not checked; the second removal alone decides the return value.
  platform::addOwnerWrite(path);
  return platform::removeFile(path).ok() ? 0 : -1;
}

std::string baseName(const std::string& path) {
  // A backslash takes precedence over any later slash: a/b\c/d gives "c/d".
  std::size_t pos = path.rfind('\\');
  if (pos == std::string::npos) pos = path.rfind('/');
  if (pos == std::string::npos) return path;
  return path.substr(pos + 1);
}

int printStderr(const std::string& text) {
  // The number of bytes written is not checked; the function returns 1 in every case.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

HeapBlock zeroAlloc(std::size_t size) {
  // Asking calloc for at least one byte makes an empty HeapBlock mean only that memory ran out.
  return HeapBlock(static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1)));
}

HeapBlock zeroAllocOrExit(std::size_t size) {
  HeapBlock block = zeroAlloc(size);
  if (!block) std::exit(-1);
  return block;
}

bool reallocBlock(HeapBlock& block, std::size_t size, bool raise_on_failure) {
  // Size 0 becomes 1 so that a null result can only mean failure, never a freed zero-size block.
  void* grown = std::realloc(block.get(), size == 0 ? 1 : size);
  if (grown == nullptr) {
    // realloc left the old block in place; it stays owned by `block`.
    QX_TRACE(kTraceSource, "reallocBlock: no memory for %zu bytes", size);
    if (raise_on_failure) raiseMsg(msg::kNoMemory, static_cast<unsigned long long>(size));
    return false;
  }
  // realloc has already freed or moved the old block, so the pointer is released instead of being
  // freed a second time by reset.
  block.release();
  block.reset(static_cast<unsigned char*>(grown));
  return true;
}

}  // namespace qx
