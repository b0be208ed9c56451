#pragma once
// The file system: open, fopen, mkdir, rmdir, chmod, unlink and stat with
// 64-bit sizes, positioned reads, tree removal, shell commands, and the two
// ways of creating a file so that no reader sees it half-made (a private
// file replaced in one step; a log created with its header in place).
// Failures are SysError values (platform/error.h); nothing here throws.
// Every descriptor and stream is opened close-on-exec.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace qx::platform {

// Flags of openFile.
enum OpenFlags : unsigned {
  kOpenRead = 0,
  kOpenWrite = 1u << 0,
  kOpenReadWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenTruncate = 1u << 3,
  kOpenAppend = 1u << 4,
  kOpenExclusive = 1u << 5,
};

// open. `perm` applies when the file is created (the umask still applies).
Result<UniqueFd> openFile(const std::string& path, unsigned flags, int perm = 0666);

// Opens `path` for appending, created 0644 when missing: a log.
Result<UniqueFd> openLogAppend(const std::string& path);

// fopen with a C mode text ("r", "w", "a", "rb", "wb" ...).
Result<std::FILE*> openStream(const std::string& path, const char* mode);
// fclose; a null stream fails with EBADF.
Status closeStream(std::FILE* stream);
// Reads up to `size` bytes at `offset` straight from the descriptor of
// `stream`, with no copy through the stream's buffer (whose position is
// neither used nor moved): fewer only at the end of the file. A stream that
// cannot seek (a pipe) is read where it stands. Fails with "pread" or
// "read"; `got` receives the bytes read, also before a failure.
Status readFromStream(std::FILE* stream, void* buf, std::size_t size, std::uint64_t offset,
                      std::size_t* got);
// Writes `size` bytes straight to the descriptor of `stream` (what stdio
// holds for it is flushed first), with no copy through the stream's buffer,
// going on after short writes and interruptions. Fails with the failing
// call ("fflush" or "write"); `written` (may be null) receives the bytes
// written before a failure.
Status writeToStream(std::FILE* stream, const void* data, std::size_t size,
                     std::size_t* written = nullptr);

// Reads up to `size` bytes at `offset` of the file `fd`: the count read.
Result<std::size_t> readAt(int fd, void* buf, std::size_t size, std::uint64_t offset);

// mkdir (fails also when the path exists).
Status makeDirectory(const std::string& path, int mode);
// rmdir of an empty directory.
Status removeEmptyDirectory(const std::string& path);
Status changeMode(const std::string& path, int mode);
// fchmod of the open stream's file, only when it is a regular file (a
// device or pipe keeps its mode: "fchmod" EPERM).
Status changeStreamMode(std::FILE* stream, int mode);
// The process's file mode creation mask (umask), read without changing it.
unsigned fileCreationMask();
// Adds the owner's write permission to what the file has.
Status addOwnerWrite(const std::string& path);
// rename: `to` (a file or a symbolic link itself) is replaced in one step.
Status renamePath(const std::string& from, const std::string& to);
// unlink of a file (or of a symbolic link itself).
Status removeFile(const std::string& path);

struct FileStatus {
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from linkStatus
  unsigned mode = 0;        // permission bits
  std::uint32_t uid = 0;
};
// stat, following symbolic links.
Result<FileStatus> statPath(const std::string& path);
// lstat, not following a final symbolic link.
Result<FileStatus> linkStatus(const std::string& path);
// fstat of the open stream's file.
Result<FileStatus> streamStatus(std::FILE* stream);

// Takes an exclusive lock on the directory `path` without waiting (flock on
// the directory itself, opened without following a final symbolic link):
// the lock lives as long as the returned descriptor, so it dies with its
// holder and leaves nothing behind. An invalid descriptor when another
// process holds it; an error when `path` is no directory or cannot be
// opened. Once taken, `path` is checked to still name the locked directory
// (it may have been removed and made anew meanwhile): "flock" EAGAIN when
// it does not.
Result<UniqueFd> lockDirectory(const std::string& path);

// Called for every entry removeTree could not remove: its path, the error
// number, and whether a retry after adding write permission failed too.
using RemoveFailure =
    std::function<void(const std::string& path, int err, bool after_chmod)>;

// Removes `path` and everything below it by system calls, never following a
// symbolic link (a link is removed as a link) and removing hidden entries
// too. An entry that cannot be removed for lack of permission is retried
// once after adding owner permissions to it (or to its directory). Fails
// unless `path` is gone afterwards.
Status removeTree(const std::string& path, const RemoveFailure& on_failure);

// Runs `command` with /bin/sh -c and waits for it: the exit status, 128 + N
// when the shell ended by signal N.
Result<int> runShell(const std::string& command);

// Replaces `path` with `bytes` as one step: the bytes go to a new file
// beside it, created readable and writable by the owner only, flushed to
// disk, then renamed over `path`. On failure `path` is left as it was and the
// new file is removed.
Status replaceFilePrivately(const std::string& path, std::string_view bytes);

struct AppendFile {
  UniqueFd fd;
  bool created = false;  // the file was made by this call, with its header
};
// Opens `path` for appending (readable too, for its header). When the file
// does not exist it is created holding `header`, and it becomes visible to
// other processes only with the header in place.
Result<AppendFile> openAppendWithHeader(const std::string& path, const std::string& header);

// Why openLogForAppend gave no descriptor.
enum class LogRefusal {
  kCannotOpen,    // open or fstat failed: LogOpenError::error
  kSymbolicLink,  // the name is a symbolic link
  kNotRegular,    // a directory, a FIFO, a socket or a device
  kOtherOwner,    // owned by another user than the effective one
  kMoreNames,     // the file has other names (hard links)
};
struct LogOpenError {
  LogRefusal refusal = LogRefusal::kCannotOpen;
  SysError error;  // the failing call; only for kCannotOpen
};
// Opens a log for appending, created 0644 when missing, without following a
// final symbolic link and without waiting for a FIFO's reader, and keeps it
// only when it is a regular file with one name owned by the effective user:
// a process with more rights than the users who can write the log's
// directory must not be led into writing some other file.
Result<UniqueFd, LogOpenError> openLogForAppend(const std::string& path);

}  // namespace qx::platform
