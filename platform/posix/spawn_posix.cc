#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

extern char** environ;

namespace qx::platform {
namespace {

// Through the system call: this C library's wrapper header is not usable
// from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Keeps the spawn attributes and file actions and frees them on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

UniqueFd openOutputFile(const char* path, int& error) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  error = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

Child::~Child() {
  if (pid_ > 0) killGroup(200);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) killGroup(200);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

int Child::spawn(const std::vector<std::string>& argv, int output_fd) {
  if (pid_ > 0) return EBUSY;
  if (argv.empty() || argv[0].empty()) return ENOENT;
  // Descriptors 0 to 2 are the child's own; an output descriptor among them
  // would be closed or replaced by the redirections below.
  UniqueFd moved;
  if (output_fd >= 0 && output_fd <= 2) {
    moved.reset(::fcntl(output_fd, F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return errno;
    output_fd = moved.get();
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup s;
  // Own process group, so a time-out can end everything the script started.
  // Signal dispositions and the mask start from the defaults: the worker
  // ignores SIGPIPE, and a build must not inherit that.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&s.actions, output_fd, 2);
  }
  pid_t pid = -1;
  // posix_spawnp searches PATH and reports a failed exec as its result.
  int rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return rc;
  pid_ = pid;
  // pidfd_open sets close-on-exec; without a pidfd, wait() falls back to polling.
  pidfd_.reset(pidfdOpen(pid));
  return 0;
}

int Child::forkCall(const std::function<int()>& body) {
  if (pid_ > 0) return EBUSY;
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    ::setpgid(0, 0);
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
    ::_exit(code & 0xff);
  }
  // Set from both sides, so the group exists whichever runs first.
  ::setpgid(pid, pid);
  pid_ = pid;
  pidfd_.reset(pidfdOpen(pid));
  return 0;
}

bool Child::waitEnded(int timeout_ms, int& error) {
  error = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (pidfd_.valid()) {
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, msLeft(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) {
        error = errno;
        return false;
      }
    }
  }
  // No pidfd: look without reaping, in short steps that grow to 20 ms.
  int step = 1;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (info.si_pid != 0) return true;
    int left = msLeft(deadline);
    if (left == 0) return false;
    sleepMs(step < left ? step : left);
    if (step < 20) step *= 2;
  }
}

void Child::reap(int& exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    exit_code = errno;
  } else if (WIFEXITED(status)) {
    exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code = 128 + WTERMSIG(status);
  } else {
    exit_code = -1;
  }
  pid_ = -1;
  pidfd_.reset();
}

Child::Wait Child::wait(int timeout_ms, int& exit_code) {
  if (pid_ <= 0) {
    exit_code = ECHILD;
    return Wait::kFailed;
  }
  int error = 0;
  if (!waitEnded(timeout_ms < 0 ? 0 : timeout_ms, error)) {
    if (error == 0) return Wait::kRunning;
    exit_code = error;
    return Wait::kFailed;
  }
  reap(exit_code);
  return Wait::kEnded;
}

void Child::killGroup(int grace_ms) {
  if (pid_ <= 0) return;
  // The leader stays unreaped until after SIGKILL, so its id (which is the
  // group's id) cannot be reused by an unrelated process meanwhile.
  pid_t group = static_cast<pid_t>(pid_);
  ::kill(-group, SIGTERM);
  int error = 0;
  waitEnded(grace_ms, error);
  ::kill(-group, SIGKILL);
  int ignored = 0;
  reap(ignored);
}

}  // namespace qx::platform
