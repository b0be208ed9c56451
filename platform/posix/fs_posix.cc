#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

static_assert(kErrAccess == EACCES && kErrNoEntry == ENOENT &&
              kErrExists == EEXIST);

int lastError() { return errno; }

std::string errorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? text : "";
}

UniqueFd openFile(const std::string& path, unsigned flags, int perm) {
  int oflags = O_CLOEXEC;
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
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

int closeFile(UniqueFd& fd) {
  if (!fd.valid()) {
    errno = EBADF;
    return -1;
  }
  // close() is never retried on EINTR on Linux: the descriptor is gone.
  return ::close(fd.release()) == 0 ? 0 : -1;
}

std::FILE* openStream(const std::string& path, const char* mode) {
  if (mode == nullptr || ::strlen(mode) > 8) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m = mode;
  m += 'e';  // O_CLOEXEC
  return ::fopen(path.c_str(), m.c_str());
}

int closeStream(std::FILE* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return EOF;
  }
  return ::fclose(stream);
}

int makeDirectory(const std::string& path, int mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int removeEmptyDirectory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

int changeMode(const std::string& path, int mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int addOwnerWrite(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? 0 : -1;
}

int removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

namespace {

void fillStatus(const struct stat& st, FileStatus& out) {
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
}

}  // namespace

int statPath(const std::string& path, FileStatus& out) {
  out = FileStatus{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  fillStatus(st, out);
  return 0;
}

int linkStatus(const std::string& path, FileStatus& out) {
  out = FileStatus{};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  fillStatus(st, out);
  return 0;
}

std::optional<std::string> userName(std::uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  // Grow on ERANGE, but never without bound.
  constexpr std::size_t kMaxBuffer = 1 << 20;
  while (size <= kMaxBuffer) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(),
                          &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
      errno = rc != 0 ? rc : ENOENT;
      return std::nullopt;
    }
    return std::string(found->pw_name);
  }
  errno = ERANGE;
  return std::nullopt;
}

std::string currentDirectory() {
  std::vector<char> buf(4096);
  for (int i = 0; i < 6; ++i) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return "";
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
  return ::fchmod(dfd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Opens the directory `name` in `dfd` without following a symbolic link.
int openDirAt(int dfd, const char* name) {
  int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  if (!isPermissionError(errno)) return -1;
  int saved = errno;
  if (!openUpDirectory(dfd)) {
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
    int list_fd = ::dup(dfd);
    if (list_fd < 0) return -1;
    ::fcntl(list_fd, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(list_fd));
    if (!dir) {
      ::close(list_fd);
      return -1;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(dir.get())) {
      if (::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0)
        continue;
      names.emplace_back(e->d_name);
    }
    if (errno != 0) return -1;
  }
  int rc = 0;
  for (const std::string& name : names) {
    const std::string child_path = path + "/" + name;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (on_failure) on_failure(child_path, errno, false);
      rc = -1;
      continue;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      int err = 0;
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
    if (unlinkEntry(dfd, name.c_str(), is_dir, retried) != 0) {
      if (on_failure) on_failure(child_path, errno, retried);
      rc = -1;
    }
  }
  return rc;
}

}  // namespace

int removeTree(const std::string& path, const RemoveFailure& on_failure) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : -1;
    errno = ENOTDIR;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES &&
      ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  UniqueFd dir(fd);
  int rc = emptyDirectory(dir.get(), path, on_failure, 0);
  dir.reset();
  if (rc != 0) {
    errno = ENOTEMPTY;
    return -1;
  }
  return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

int runShell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace qx::platform
