/*
 * Implements the fs.h calls over POSIX system calls, each failure returned as a SysError naming
 * the failing call with its errno. Descriptors are opened close-on-exec and held in UniqueFd, so
 * early returns close them. Tree removal walks directories by descriptor (openat, fstatat,
 * unlinkat) below one opened root, recursing through emptyDirectory and unlinkEntry and reporting
 * each failed entry to the caller's callback. Files other processes may watch are made under a
 * private name, then renamed or linked into place.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/sys_call.h"

namespace qx::platform {

using posix::fail;
using posix::retryInterrupted;

namespace {

// A return of 0 becomes an ok Status; any other value becomes a failure of `call` with the current
// errno.
Status check(int rc, const char* call) { return rc == 0 ? Status() : fail(call); }

FileStatus statusOf(const struct stat& st) {
  FileStatus out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits; the file type is in the is_ flags.
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  return out;
}

}  // namespace

Result<UniqueFd> openFile(const std::string& path, unsigned flags, int perm) {
  int oflags = O_CLOEXEC;
  // kOpenReadWrite wins when both write flags are set; neither gives read-only, since kOpenRead is
  // 0.
  if (flags & kOpenReadWrite) {
    oflags |= O_RDWR;
  } else if (flags & kOpenWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  int fd =
      retryInterrupted([&] { return ::open(path.c_str(), oflags, static_cast<mode_t>(perm)); });
  if (fd < 0) return fail("open");
  return UniqueFd(fd);
}

Result<UniqueFd> openLogAppend(const std::string& path) {
  return openFile(path, kOpenWrite | kOpenAppend | kOpenCreate, 0644);
}

Result<std::FILE*> openStream(const std::string& path, const char* mode) {
  // Mode texts over 8 characters are refused with EINVAL before 'e' is appended.
  if (mode == nullptr || ::strlen(mode) > 8) return SysError{"fopen", EINVAL};
  std::string m = mode;
  m += 'e';  // O_CLOEXEC
  std::FILE* f = ::fopen(path.c_str(), m.c_str());
  if (f == nullptr) return fail("fopen");
  return f;
}

Status closeStream(std::FILE* stream) {
  if (stream == nullptr) return SysError{"fclose", EBADF};
  return ::fclose(stream) == 0 ? Status() : fail("fclose");
}

Status readFromStream(std::FILE* stream, void* buf, std::size_t size, std::uint64_t offset,
                      std::size_t* got) {
  *got = 0;
  if (stream == nullptr) return SysError{"read", EBADF};
  const int fd = ::fileno(stream);
  auto* p = static_cast<char*>(buf);
  // The first pread failing with ESPIPE switches the rest of the loop to plain read at the
  // descriptor's current position.
  bool seekable = true;
  while (*got < size) {
    ssize_t n = -1;
    if (seekable) {
      n = retryInterrupted(
          [&] { return ::pread(fd, p + *got, size - *got, static_cast<off_t>(offset + *got)); });
      if (n < 0 && errno == ESPIPE) seekable = false;
    }
    if (!seekable) n = retryInterrupted([&] { return ::read(fd, p + *got, size - *got); });
    // Bytes already counted in *got stay counted when a later round fails.
    if (n < 0) return fail(seekable ? "pread" : "read");
    // Zero means end of file or of the pipe, leaving *got below size.
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return {};
}

Status writeToStream(std::FILE* stream, const void* data, std::size_t size, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (stream == nullptr) return SysError{"write", EBADF};
  // Flushing first puts bytes stdio still buffers ahead of the direct writes.
  if (std::fflush(stream) != 0) return fail("fflush");
  const int fd = ::fileno(stream);
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = retryInterrupted([&] { return ::write(fd, p + done, size - done); });
    if (n < 0) return fail("write");
    // A zero-byte write would loop forever, so it counts as EIO.
    if (n == 0) return SysError{"write", EIO};
    done += static_cast<std::size_t>(n);
    if (written != nullptr) *written = done;
  }
  return {};
}

Result<std::size_t> readAt(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  // One pread: the count may be below size at the end of the file.
  ssize_t n = retryInterrupted([&] { return ::pread(fd, buf, size, static_cast<off_t>(offset)); });
  if (n < 0) return fail("pread");
  return static_cast<std::size_t>(n);
}

Status makeDirectory(const std::string& path, int mode) {
  return check(::mkdir(path.c_str(), static_cast<mode_t>(mode)), "mkdir");
}

Status removeEmptyDirectory(const std::string& path) {
  return check(::rmdir(path.c_str()), "rmdir");
}

Status changeMode(const std::string& path, int mode) {
  return check(::chmod(path.c_str(), static_cast<mode_t>(mode)), "chmod");
}

Status changeStreamMode(std::FILE* stream, int mode) {
  if (stream == nullptr) return SysError{"fchmod", EBADF};
  struct stat st {};
  if (::fstat(::fileno(stream), &st) != 0) return fail("fstat");
  // What stands in for a file (/dev/null, a pipe, a terminal) is shared
  // with the whole system: its mode is never the received file's to set.
  if (!S_ISREG(st.st_mode)) return SysError{"fchmod", EPERM};
  return check(::fchmod(::fileno(stream), static_cast<mode_t>(mode)), "fchmod");
}

unsigned fileCreationMask() {
  // The kernel reports the mask in /proc; setting and restoring it instead
  // would race with other threads creating files.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    // Only the rwx bits of the mask are kept.
    if (found) return mask & 0777;
  }
  // Fallback when /proc gives no Umask line: setting a mask returns the old one, which is then put
  // back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask) & 0777;
}

Status addOwnerWrite(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("stat");
  // stat follows links, so a link's target gets S_IWUSR added to its existing bits.
  return check(::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR), "chmod");
}

Status renamePath(const std::string& from, const std::string& to) {
  return check(::rename(from.c_str(), to.c_str()), "rename");
}

Status removeFile(const std::string& path) { return check(::unlink(path.c_str()), "unlink"); }

Result<FileStatus> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("stat");
  return statusOf(st);
}

Result<FileStatus> linkStatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail("lstat");
  return statusOf(st);
}

Result<FileStatus> streamStatus(std::FILE* stream) {
  struct stat st;
  if (stream == nullptr) return SysError{"fstat", EBADF};
  if (::fstat(::fileno(stream), &st) != 0) return fail("fstat");
  return statusOf(st);
}

namespace {

// Deeper trees would need more descriptors than a process may hold.
constexpr int kMaxTreeDepth = 400;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

// Gives the owner full rights on the directory `dfd`, so that entries can be
// listed and removed in it.
bool openUpDirectory(int dfd) {
  struct stat st;
  if (::fstat(dfd, &st) != 0) return false;
  // Existing bits stay; only owner read, write and search are added.
  return ::fchmod(dfd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Opens the directory `name` in `dfd` without following a symbolic link.
int openDirAt(int dfd, const char* name) {
  int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // EACCES on a real directory (not a link, by fstatat without following) gives its owner rwx and
  // retries the open once.
  if (fd < 0 && errno == EACCES) {
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) &&
        ::fchmodat(dfd, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0) {
      fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  return fd;
}

// Removes `name` of `dfd` (a directory when `dir`), retrying once after
// opening up the directory `dfd` when permission was denied.
int unlinkEntry(int dfd, const char* name, bool dir, bool& retried) {
  const int flag = dir ? AT_REMOVEDIR : 0;
  retried = false;
  if (::unlinkat(dfd, name, flag) == 0) return 0;
  // Errors other than EACCES and EPERM are returned without a retry.
  if (!isPermissionError(errno)) return -1;
  int saved = errno;
  if (!openUpDirectory(dfd)) {
    // The unlink's errno is restored, so the caller reports it rather than the fchmod failure.
    errno = saved;
    return -1;
  }
  retried = true;
  return ::unlinkat(dfd, name, flag) == 0 ? 0 : -1;
}

// Empties the directory open as `dfd` (whose path is `path`, for reports).
// Returns 0 when it is empty afterwards.
int emptyDirectory(int dfd, const std::string& path,
                   const RemoveFailure& on_failure, int depth) {
  std::vector<std::string> names;
  {
    // The listing uses a duplicate because closedir closes what fdopendir was given, and dfd is
    // still needed for fstatat and unlinkat.
    int list_fd = ::dup(dfd);
    if (list_fd < 0) return -1;
    ::fcntl(list_fd, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(list_fd));
    if (!dir) {
      ::close(list_fd);
      return -1;
    }
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir.get())) {
      if (::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0)
        continue;
      names.emplace_back(e->d_name);
    }
    if (errno != 0) return -1;
  }
  int rc = 0;
  // Names were all gathered and the stream closed first, so entries are removed only after reading
  // has finished.
  for (const std::string& name : names) {
    const std::string child_path = path + "/" + name;
    struct stat st;
    // Not following links, so a link to a directory is removed as a link.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (on_failure) on_failure(child_path, errno, false);
      rc = -1;
      continue;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      int err = 0;
      // Beyond 400 levels the directory is reported as ELOOP rather than opened, bounding the
      // descriptors held open along the path to one per level.
      if (depth >= kMaxTreeDepth) {
        err = ELOOP;
      } else {
        UniqueFd child(openDirAt(dfd, name.c_str()));
        if (!child.valid()) {
          err = errno;
        } else if (emptyDirectory(child.get(), child_path, on_failure,
                                  depth + 1) != 0) {
          // The entries that failed were reported already.
          rc = -1;
          continue;
        }
      }
      if (err != 0) {
        if (on_failure) on_failure(child_path, err, false);
        rc = -1;
        continue;
      }
    }
    bool retried = false;
    // A directory reaches here only once emptied, and is removed with the AT_REMOVEDIR form.
    if (unlinkEntry(dfd, name.c_str(), is_dir, retried) != 0) {
      if (on_failure) on_failure(child_path, errno, retried);
      rc = -1;
    }
  }
  // Returns -1 when any entry failed; every other entry was still tried.
  return rc;
}

}  // namespace

Status removeTree(const std::string& path, const RemoveFailure& on_failure) {
  struct stat st;
  // lstat, so a link at path is judged as a link.
  if (::lstat(path.c_str(), &st) != 0) return fail("lstat");
  if (!S_ISDIR(st.st_mode)) {
    // A symbolic link at path is unlinked itself; any other non-directory is refused with ENOTDIR.
    if (S_ISLNK(st.st_mode)) return check(::unlink(path.c_str()), "unlink");
    return SysError{"rmdir", ENOTDIR};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A root the owner cannot open gets owner rwx and one more try.
  if (fd < 0 && errno == EACCES &&
      ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return fail("open");
  UniqueFd dir(fd);
  int rc = emptyDirectory(dir.get(), path, on_failure, 0);
  // The descriptor is closed before rmdir of the emptied directory.
  dir.reset();
  // A failed emptying is reported as ENOTEMPTY; the entries' own errors already went to
  // on_failure.
  if (rc != 0) return SysError{"rmdir", ENOTEMPTY};
  return check(::rmdir(path.c_str()), "rmdir");
}

Result<int> runShell(const std::string& command) {
  // system runs the command through the shell and waits for it; -1 means it could not be started
  // or waited for.
  int status = std::system(command.c_str());
  if (status == -1) return fail("system");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // A status that is neither an exit nor a death by signal is reported as waitpid ECHILD.
  return SysError{"waitpid", ECHILD};
}

Status replaceFilePrivately(const std::string& path, std::string_view bytes) {
  // A unique name in the same directory, so rename() is atomic and two
  // writers never share a half-written file.
  std::string tmp;
  UniqueFd fd;
  // Names are path.new.<pid>.<attempt>; O_EXCL turns a taken name into EEXIST and the next
  // attempt, while other errors return at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return fail("open");
  }
  if (!fd.valid()) return SysError{"open", EEXIST};
  Status st = writeAll(fd.get(), bytes.data(), bytes.size());
  if (st.ok() && ::fsync(fd.get()) != 0) st = fail("fsync");
  // release hands the descriptor to close, so a close error is reported and UniqueFd does not
  // close it again.
  if (st.ok() && ::close(fd.release()) != 0) st = fail("close");
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail("rename");
  // The temporary name is removed on any failure; path changes only through the final rename.
  if (!st.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return st;
}

Result<AppendFile> openAppendWithHeader(const std::string& path, const std::string& header) {
  // A few rounds cover another process creating or removing the file
  // between our steps.
  for (int round = 0; round < 4; ++round) {
    // An existing file is opened as it stands, with created false and its content unchecked.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.valid()) return AppendFile{std::move(fd), false};
    if (errno != ENOENT) return fail("open");

    // Build the new file under a private name and link it into place, so no
    // other process ever appends to it before the header is there.
    std::string tmp =
        path + "." + std::to_string(::getpid()) + "." + std::to_string(round) + ".new";
    // Created 0666 less the umask, as a plain create would be.
    UniqueFd nfd(::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (nfd.valid()) {
      Status written = writeAll(nfd.get(), header.data(), header.size());
      // link, unlike rename, fails with EEXIST when path appeared meanwhile, so another process's
      // file is never replaced.
      int rc = written.ok() ? ::link(tmp.c_str(), path.c_str()) : -1;
      // errno is saved before unlinking the private name can change it.
      int link_err = errno;
      ::unlink(tmp.c_str());
      if (!written.ok()) return written.error();
      if (rc == 0) return AppendFile{std::move(nfd), true};
      if (link_err == EEXIST) continue;  // someone else was first: append there
      nfd.reset();
    }
    // No private file (a name too long, a stale one) or no hard links on
    // this file system: exclusive creation, header first.
    UniqueFd efd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (efd.valid()) {
      if (Status st = writeAll(efd.get(), header.data(), header.size()); !st.ok())
        return st.error();
      return AppendFile{std::move(efd), true};
    }
    // EEXIST means another process created path since this round's first open; the next round
    // opens that file.
    if (errno != EEXIST) return fail("open");
  }
  // Four rounds lost to races end in EEXIST.
  return SysError{"open", EEXIST};
}

Result<UniqueFd, LogOpenError> openLogForAppend(const std::string& path) {
  // O_NONBLOCK makes a FIFO with no reader fail with ENXIO instead of waiting; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = retryInterrupted([&] {
    return ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0644);
  });
  if (fd < 0) {
    // ELOOP: the final name is a link (O_NOFOLLOW); EISDIR: a directory;
    // ENXIO: a FIFO without a reader, or a socket.
    if (errno == ELOOP) return LogOpenError{LogRefusal::kSymbolicLink, {}};
    if (errno == EISDIR || errno == ENXIO) return LogOpenError{LogRefusal::kNotRegular, {}};
    return LogOpenError{LogRefusal::kCannotOpen, fail("open")};
  }
  // Owned from here, so each refusal below closes the descriptor.
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return LogOpenError{LogRefusal::kCannotOpen, fail("fstat")};
  if (!S_ISREG(st.st_mode)) return LogOpenError{LogRefusal::kNotRegular, {}};
  // A file owned by someone other than the effective user is refused, even when it was opened.
  if (st.st_uid != ::geteuid()) return LogOpenError{LogRefusal::kOtherOwner, {}};
  // A link count above one means the file also has another name, so it is refused.
  if (st.st_nlink > 1) return LogOpenError{LogRefusal::kMoreNames, {}};
  // Writes to a regular file ignore O_NONBLOCK; it goes anyway, so that the
  // descriptor a worker inherits is an ordinary one.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return owned;
}

Result<UniqueFd> lockDirectory(const std::string& path) {
  // O_NOFOLLOW makes a final symbolic link fail instead of locking its target.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return posix::fail("open");
  if (posix::retryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    // Another descriptor holds the lock: an empty UniqueFd, not an error, tells the caller so.
    if (errno == EWOULDBLOCK) return UniqueFd();
    return posix::fail("flock");
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return posix::fail("fstat");
  if (::lstat(path.c_str(), &named) != 0) return posix::fail("lstat");
  // A different device or inode between the locked descriptor and the name means path now names
  // something else.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return SysError{"flock", EAGAIN};
  return fd;
}

}  // namespace qx::platform
