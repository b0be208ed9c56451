#pragma once
// The file calls the programs build on: open, close, fopen, fclose, mkdir,
// rmdir, chmod and stat with 64-bit sizes, plus the few file-system helpers
// of the common utilities (owner name, tree removal, shell commands).
// Failures are results (-1, nullptr, nullopt) with the error number kept in
// lastError(); nothing here throws. Every descriptor and stream is opened
// close-on-exec.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace qx::platform {

// Error numbers the callers test for.
inline constexpr int kErrAccess = 13;  // permission denied (EACCES)
inline constexpr int kErrNoEntry = 2;  // no such file or directory (ENOENT)
inline constexpr int kErrExists = 17;  // file exists (EEXIST)

// The error number of the last failed call of this thread.
int lastError();
// The system's text for an error number.
std::string errorText(int err);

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

// open: the new descriptor, or an invalid UniqueFd. `perm` applies when the
// file is created (the umask still applies).
UniqueFd openFile(const std::string& path, unsigned flags, int perm = 0666);
// close: 0 or -1.
int closeFile(UniqueFd& fd);

// fopen with a C mode text ("r", "w", "a", "rb", "wb" ...); the stream is
// close-on-exec. nullptr on failure.
std::FILE* openStream(const std::string& path, const char* mode);
// fclose: 0, or EOF. A null stream gives EOF.
int closeStream(std::FILE* stream);

// Owner of a stream; closes it on destruction.
struct StreamCloser {
  void operator()(std::FILE* f) const { closeStream(f); }
};

// mkdir: 0, or -1 (also when the path exists).
int makeDirectory(const std::string& path, int mode);
// rmdir of an empty directory: 0, or -1.
int removeEmptyDirectory(const std::string& path);
// chmod: 0, or -1.
int changeMode(const std::string& path, int mode);
// Adds the owner's write permission to what the file has: 0, or -1.
int addOwnerWrite(const std::string& path);
// unlink of a file (or of a symbolic link itself): 0, or -1.
int removeFile(const std::string& path);

struct FileStatus {
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;   // only from linkStatus
  unsigned mode = 0;         // permission bits
  std::uint32_t uid = 0;
};
// stat (following symbolic links): 0 when the path exists, else -1.
int statPath(const std::string& path, FileStatus& out);
// lstat (not following a final symbolic link): 0 or -1.
int linkStatus(const std::string& path, FileStatus& out);

// The name of the user `uid`, or nullopt when it has none.
std::optional<std::string> userName(std::uint32_t uid);

// The current working directory, or "" when it cannot be read.
std::string currentDirectory();

// Called for every entry removeTree could not remove: its path, the error
// number, and whether a retry after adding write permission failed too.
using RemoveFailure =
    std::function<void(const std::string& path, int err, bool after_chmod)>;

// Removes `path` and everything below it by system calls, never following a
// symbolic link (a link is removed as a link) and removing hidden entries
// too. An entry that cannot be removed for lack of permission is retried
// once after adding owner permissions to it (or to its directory). Returns
// 0 when `path` is gone, -1 otherwise (lastError() tells why).
int removeTree(const std::string& path, const RemoveFailure& on_failure);

// Runs `command` with /bin/sh -c and waits for it. Returns the exit status,
// 128 + N when the shell ended by signal N, -1 when it could not be run.
int runShell(const std::string& command);

}  // namespace qx::platform
