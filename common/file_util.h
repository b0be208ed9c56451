#pragma once
// File and directory utilities shared by the three programs.
//
// FileUtil runs file operations as /bin/sh commands, one template per
// operating-system family, and holds a few operations that call the system
// directly (owner, size, operating-system code, a recursive delete, a
// millisecond timer). The free functions below work on paths.
//
// On this platform the local separator is '/': every conversion that the
// programs apply before a local file operation turns '\' into '/'. Every path
// inserted into a shell command is single-quoted, so a path is always data and
// never shell syntax. A FileUtil must not be shared between threads; nothing
// here raises QXException: failures are results.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace qx {

// Operating-system families a FileUtil is constructed with.
inline constexpr int kSystemWindows = 4;
inline constexpr int kSystemUnix = 8;   // what callers use on this platform
inline constexpr int kSystemUnix2 = 13;

// Appended to every command: the command's own output is discarded.
inline constexpr char kRedirectSuffix[] = " 1>/dev/null 2>/dev/null";

// A millisecond timer record: words[0] holds the low 32 bits of a monotonic
// millisecond count, words[1] its high 32 bits, words[2] is zero.
struct QxTimer {
  std::uint32_t words[3] = {0, 0, 0};
};

class FileUtil {
 public:
  // `system_value`: kSystemUnix (8) here. Every family runs the UNIX
  // templates on this platform; the value is kept and traced.
  explicit FileUtil(int system_value);

  int result = 0;              // the result of the last operation
  int system;                  // operating-system family given at construction
  std::string command;         // the command as run, with kRedirectSuffix
  std::string shown_command;   // the command as formatted, without the suffix

  // Command operations. Each formats its command into shown_command, copies
  // it with the suffix into command, runs it with /bin/sh and stores the
  // result. The value "of the shell" is the command's exit status (128 + N
  // when ended by signal N, -1 when the shell could not be run).

  // cp 'from' 'to'; returns the shell's value.
  int copyFile(const std::string& from, const std::string& to);
  // `cmd` is run as shell syntax, unquoted (it is a command, not a path);
  // returns the shell's value.
  int executeCommand(const std::string& cmd);
  // rm -f 'path'; returns the shell's value.
  int deleteFile(const std::string& path);
  // ls -a 'path'; returns 1 if the shell's value is 0, else 0.
  int doesFileExist(const std::string& path);
  // mv 'from' 'to'; returns the shell's value.
  int renameFile(const std::string& from, const std::string& to);
  // cp -r 'from' 'to'; returns the shell's value.
  int copyDirectory(const std::string& from, const std::string& to);
  // mkdir 'path'; returns the shell's value.
  int createDirectory(const std::string& path);
  // test -d 'path'; returns 1 if path is a directory, else 0 (an empty path
  // gives 0 without a command).
  int doesDirectoryExist(const std::string& path);
  // rm -f 'path'; returns the shell's value.
  int eraseDirectory(const std::string& path);
  // ls -f -l 'path'; returns 1 if the shell's value is 0 (the path exists,
  // file or directory alike), else 0.
  int isDirectory(const std::string& path);
  // Removes the tree at `path` by system calls (no shell), never following
  // symbolic links and removing hidden entries too; a symbolic link at
  // `path` itself is removed as a link. Returns 0 when the tree is gone,
  // -1 when something could not be removed (or `path` did not exist).
  int removeDirectory(const std::string& path);
  // mv 'from' 'to'; returns the shell's value.
  int renameDirectory(const std::string& from, const std::string& to);

  // Direct operations.

  // The user name of the file's owner, or nullopt when the file cannot be
  // examined or its owner has no name.
  std::optional<std::string> getOwner(const std::string& path);
  // 0 on success with the file's size in bytes in `size`; -1 on failure with
  // `size` set to 0.
  int getFileSize(const std::string& path, std::uint64_t& size);
  // The operating-system code: always 0 (not Windows) here; cached.
  int qxGetOpSys();
  // Removes `directory` with everything in it, like removeDirectory, tracing
  // each entry that cannot be removed; returns 0 or -1 (the result of
  // removing the directory itself).
  int clean(const std::string& directory);
  // Appends `from` to `to` (copies it when `to` is empty); returns `to`.
  std::string& appendMsg(std::string& to, const std::string& from);
  // Writes `text` to `path`, appending when `append` is true, else replacing
  // the file; returns 0, or 8 when the file cannot be opened or written.
  int writeTextFile(const std::string& path, const std::string& text,
                    bool append);
  // Fills `timer` with the current monotonic millisecond count.
  void startTimer(QxTimer& timer);
  // Seconds from `start` to `end`.
  double elapsedTime(const QxTimer& start, const QxTimer& end);
};

// Shortcuts that make a FileUtil for one call.
int removeDirectory(const std::string& path);
void startTimer(QxTimer& timer);
double elapsedTime(const QxTimer& start, const QxTimer& end);
std::string& appendMsg(std::string& to, const std::string& from);

// Path functions.

// Turns every '\' of `path` into '/' IN PLACE; returns `path`.
std::string& ConvertSlashes(std::string& path);
// Converts the separators of `path` IN PLACE; returns 0x4000 when the path
// is a directory, 0 when it is not or cannot be examined.
int dirExists(std::string& path);
// Converts the separators of `path` IN PLACE and creates that one directory
// with permission `mode`; returns 0 on success, 1 on failure (also when the
// path exists).
int makeDir(std::string& path, int mode);
// Converts the separators of `path` IN PLACE and creates the directory with
// every missing parent, outermost first, each with permission `mode`;
// returns 0 when the directory exists afterwards, 1 on failure (for example
// when a component is a file).
int makePath(std::string& path, int mode);
// The directory part of `path` (separators converted, cut at the last '/';
// "/" for a path directly under the root); nullopt when there is no '/'.
std::optional<std::string> parentDirectory(const std::string& path);
// Creates the missing directories of the file path `path` with mode 0755;
// returns 0 (also when the path has no directory part), -1 on failure.
int makeFileDirectories(const std::string& path);
// Removes the file; when that fails, gives the owner write permission and
// removes it once more. Returns 0, or -1 when the second try fails too.
int removeFileRetry(const std::string& path);
// The part after the last '\', or after the last '/' when there is no '\',
// or the whole path.
std::string baseName(const std::string& path);
// Writes `text` to standard error and flushes it; returns 1.
int printStderr(const std::string& text);

// Memory from the C heap, for callers that hand raw blocks around.

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<unsigned char[], FreeDeleter>;

// `size` bytes, all zero (at least one byte, so a block of size 0 is not
// mistaken for a failure); empty when memory runs out.
HeapBlock zeroAlloc(std::size_t size);
// The same; when memory runs out the process ends with exit code -1.
HeapBlock zeroAllocOrExit(std::size_t size);
// Resizes `block` to `size` bytes, keeping its contents up to the smaller
// size. When memory runs out the block is left as it was and, if
// `raise_on_failure`, a QXException with message 88 (ZEBE-057) and the size
// asked for is raised (code -1); otherwise false is returned.
bool reallocBlock(HeapBlock& block, std::size_t size, bool raise_on_failure);

}  // namespace qx
