/*
 * Starts worker processes with fork and execve and owns them afterwards through Process.
 * launchProcess builds argv, envp and the group list before forking, then runChild resets signals,
 * marks descriptors close-on-exec except the ones to inherit, optionally switches user and execs.
 * Any failure before exec is written by childFail as a ChildFailure record into a close-on-exec
 * pipe: the parent reads end of file after a successful exec, or a record it maps to -2 (user
 * switch) or -3. A Process that is still owned is killed and reaped when destroyed or overwritten,
 * so wait or tryReap must be used to keep a child running.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::platform {

namespace {

// Exit code for a normal exit, 128 plus the signal number for a killed child (SIGKILL, 9, gives
// 137), and -1 for anything else.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Returns an empty UniqueFd when the system call is not defined or fails, so a Process may hold no
// pidfd.
UniqueFd openPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

// What a child reports through the close-on-exec pipe before it gives up.
struct ChildFailure {
  // Holds a Stage value; the Stage enum and kStageNames share their order so this works as an
  // index.
  int stage;  // index into kStageNames
  int error;
};

// Must stay in the same order as Stage: launchProcess maps a received stage to its name by
// position.
constexpr const char* kStageNames[] = {"setgroups", "setgid", "setuid", "execv", "fcntl"};
enum Stage { kSetgroups, kSetgid, kSetuid, kExec, kFcntl };

// Only async-signal-safe calls from here until execve or _exit.
[[noreturn]] void childFail(int pipe_fd, Stage stage) {
  // errno is taken first, before write can overwrite it.
  ChildFailure f{stage, errno};
  ssize_t rc;
  // Retries only on EINTR so a signal does not drop the record; _exit then leaves without running
  // the forked copy's exit handlers.
  do {
    rc = ::write(pipe_fd, &f, sizeof f);
  } while (rc < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs only in the forked child, with every pointer prepared before fork. setgroups and setgid
// must precede setuid, because after the user id is dropped they would be refused.
[[noreturn]] void runChild(const LaunchRequest& req, const SwitchUser* user,
                           const gid_t* groups, std::size_t group_count, char* const* argv,
                           char* const* envp, int pipe_fd) {
  // The dispatcher ignores SIGPIPE; a worker and its builds start with the
  // default dispositions and no blocked signals.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  // An empty mask with SIG_SETMASK unblocks every signal the parent had blocked.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Whatever a caller forgot to mark close-on-exec does not reach the worker.
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
  // Runs after close_range so these descriptors lose FD_CLOEXEC again; negative entries are
  // skipped.
  for (int fd : req.inherit_fds) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) childFail(pipe_fd, kFcntl);
  }
  // With no user the child keeps the parent's user, group and supplementary groups.
  if (user != nullptr) {
    if (::setgroups(group_count, groups) != 0) childFail(pipe_fd, kSetgroups);
    if (::setgid(user->gid) != 0) childFail(pipe_fd, kSetgid);
    if (::setuid(user->uid) != 0) childFail(pipe_fd, kSetuid);
    // Confirm the switch took: never run a build with the server's rights.
    if (::getuid() != user->uid || ::geteuid() != user->uid || ::getgid() != user->gid ||
        ::getegid() != user->gid) {
      // The ids did not match, so EPERM is reported under the setuid stage.
      errno = EPERM;
      childFail(pipe_fd, kSetuid);
    }
  }
  ::execve(req.exec_path.c_str(), argv, envp);
  // Reached only when execve returned, that is, failed.
  childFail(pipe_fd, kExec);
}

}  // namespace

// Reads the Linux procfs link; the result is cut to 4095 bytes and then to max_len, and false
// means the link could not be read or was empty.
bool getOwnExecutablePath(std::string* path, std::size_t max_len) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  if (len > max_len) len = max_len;
  path->assign(buf, len);
  return true;
}

Process::~Process() { release(); }

// The source gets pid -1 so its destructor kills nothing.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

// Kills and reaps a child still owned, so no zombie stays behind; the wait is repeated after
// EINTR.
void Process::release() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pidfd_.reset();
}

// Returns kStillRunning while the child runs and -1 when nothing is owned or waitpid fails; after
// ECHILD the pid is forgotten so a later release cannot signal a reused pid.
int Process::tryReap() {
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return kStillRunning;
  if (rc < 0) {
    // Not our child (any more): nothing left to reap or to kill later.
    if (errno == ECHILD) {
      pid_ = -1;
      pidfd_.reset();
    }
    return -1;
  }
  pid_ = -1;
  pidfd_.reset();
  return statusOf(st);
}

// Blocks until the child ends; after a failed waitpid the pid is kept, so release will still kill
// it.
int Process::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  pid_ = -1;
  pidfd_.reset();
  return statusOf(st);
}

// Does nothing once the child has been reaped.
void Process::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// result is 1 with a Process on success, -2 when the user switch failed, and -3 for pipe, fork,
// fcntl or exec failures.
LaunchOutcome launchProcess(const LaunchRequest& request) {
  LaunchOutcome out;
  // Everything the child needs is built before fork: the child may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 1);
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (request.user) {
    for (std::uint32_t g : request.user->groups) groups.push_back(static_cast<gid_t>(g));
  }

  int fds[2];
  // O_CLOEXEC makes a successful exec close the child's write end, which is what gives the parent
  // end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.result = -3;
    out.error_code = errno;
    out.failed_call = "pipe";
    return out;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    out.result = -3;
    out.error_code = errno;
    out.failed_call = "fork";
    return out;
  }
  if (pid == 0) {
    runChild(request, request.user ? &*request.user : nullptr, groups.data(), groups.size(),
             argv.data(), envp.data(), write_end.get());
  }
  // The parent's own write end must be closed, or read would never see end of file.
  write_end.reset();
  Process child(pid, openPidFd(pid));

  // End of file: execve succeeded (the pipe closed on exec). A record: the
  // child failed before exec and is exiting.
  ChildFailure f{};
  std::size_t got = 0;
  // Gathers the record across partial reads; zero or an error other than EINTR ends the loop.
  while (got < sizeof f) {
    ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof f) {
    child.wait();
    out.error_code = f.error;
    // A stage outside the table is reported as execv with -3; a setgid failure (stage 1) gives
    // "setgid" and -2.
    bool in_range = f.stage >= 0 && f.stage < static_cast<int>(std::size(kStageNames));
    out.failed_call = in_range ? kStageNames[f.stage] : "execv";
    out.result = (f.stage == kExec || f.stage == kFcntl || !in_range) ? -3 : -2;
    return out;
  }
  out.result = 1;
  out.process = std::move(child);
  return out;
}

// Returns how many descriptors are ready, 0 on timeout or EINTR, and -1 on other errors; ready
// matches fds by index, and hang-up or error also counts as ready.
int waitForEvents(const std::vector<int>& fds, int timeout_ms, std::vector<bool>* ready) {
  std::vector<struct pollfd> pfds;
  pfds.reserve(fds.size());
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});  // poll ignores negative fds
  ready->assign(fds.size(), false);
  int rc = ::poll(pfds.data(), pfds.size(), timeout_ms);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int count = 0;
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    if (pfds[i].fd >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      (*ready)[i] = true;
      ++count;
    }
  }
  return count;
}

// Retries on EINTR; on failure the returned UniqueFd holds -1. The 0644 mode is further reduced by
// the umask.
UniqueFd openLogAppend(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// F_GETFD fails on a descriptor that is not open.
bool isOpenFd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

// Keeps the other descriptor flags and adds FD_CLOEXEC.
bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace qx::platform
