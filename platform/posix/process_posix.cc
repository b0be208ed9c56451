#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>

#include "platform/posix/sys_call.h"
#include "platform/process.h"

extern char** environ;

namespace qx::platform {

using posix::fail;
using posix::retryInterrupted;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDestructorGraceMs = 200;

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// A pidfd of `pid` (close-on-exec), or an invalid one where the kernel has
// none: waits then fall back to polling. Through the system call: the C
// library's wrapper header is not usable from C++.
UniqueFd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The spawn attributes and file actions, freed on every path. init() and
// each set-up step report the call that failed.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  Status init() {
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) return SysError{"posix_spawnattr_init", rc};
    attr_ready_ = true;
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
      return SysError{"posix_spawn_file_actions_init", rc};
    actions_ready_ = true;
    return {};
  }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// The results of set-up calls that return 0 or an error number, as the
// posix_spawn family does: the first failure, with the call's name.
struct Step {
  const char* call;
  int rc;
};
Status firstFailure(std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    if (s.rc != 0) return SysError{s.call, s.rc};
  }
  return {};
}

// What a launched child reports through the close-on-exec pipe before it
// gives up.
struct ChildFailure {
  int stage;  // index into kStageNames
  int error;
};

constexpr const char* kStageNames[] = {"setgroups", "setgid", "setuid", "execv", "fcntl"};
enum Stage { kSetgroups, kSetgid, kSetuid, kExec, kFcntl };

// Only async-signal-safe calls from here until execve or _exit.
[[noreturn]] void childFail(int pipe_fd, Stage stage) {
  ChildFailure f{stage, errno};
  ssize_t rc;
  do {
    rc = ::write(pipe_fd, &f, sizeof f);
  } while (rc < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void runLaunchedChild(const LaunchRequest& req, const gid_t* groups,
                                   std::size_t group_count, char* const* argv, char* const* envp,
                                   int pipe_fd) {
  // The dispatcher ignores SIGPIPE; a worker and its builds start with the
  // default dispositions and no blocked signals.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Whatever a caller forgot to mark close-on-exec does not reach the worker.
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
  for (int fd : req.inherit_fds) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) childFail(pipe_fd, kFcntl);
  }
  if (req.user) {
    const SwitchUser& user = *req.user;
    if (::setgroups(group_count, groups) != 0) childFail(pipe_fd, kSetgroups);
    if (::setgid(user.gid) != 0) childFail(pipe_fd, kSetgid);
    if (::setuid(user.uid) != 0) childFail(pipe_fd, kSetuid);
    // Confirm the switch took: never run a build with the server's rights.
    if (::getuid() != user.uid || ::geteuid() != user.uid || ::getgid() != user.gid ||
        ::getegid() != user.gid) {
      errno = EPERM;
      childFail(pipe_fd, kSetuid);
    }
  }
  ::execve(req.exec_path.c_str(), argv, envp);
  childFail(pipe_fd, kExec);
}

}  // namespace

Process::Process(int pid, UniqueFd pidfd, bool own_group)
    : pid_(pid), pidfd_(std::move(pidfd)), own_group_(own_group) {}

Process::~Process() { end(); }

void Process::end() {
  if (pid_ <= 0) return;
  if (own_group_) {
    killGroup(kDestructorGraceMs);
    return;
  }
  // A child in the caller's group is ended alone (the group holds the
  // caller) and at once.
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  reap();
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
  }
  return *this;
}

Result<Process> Process::spawn(const std::vector<std::string>& argv, int output_fd,
                               const std::vector<std::string>* env) {
  if (argv.empty() || argv[0].empty()) return SysError{"posix_spawnp", ENOENT};
  // Descriptors 0 to 2 are the child's own; an output descriptor among them
  // would be closed or replaced by the redirections below.
  UniqueFd moved;
  if (output_fd >= 0 && output_fd <= 2) {
    moved.reset(::fcntl(output_fd, F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return fail("fcntl");
    output_fd = moved.get();
  }
  std::vector<char*> args = cStrings(argv);

  SpawnSetup s;
  if (Status st = s.init(); !st.ok()) return st.error();
  // Own process group, so a time-out can end everything the script started.
  // Signal dispositions and the mask start from the defaults: the worker
  // ignores SIGPIPE, and a build must not inherit that.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  Status setup = firstFailure({
      {"posix_spawnattr_setflags",
       posix_spawnattr_setflags(
           s.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)},
      {"posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(s.attr(), 0)},
      {"posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(s.attr(), &all)},
      {"posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(s.attr(), &none)},
      {"posix_spawn_file_actions_addopen",
       posix_spawn_file_actions_addopen(s.actions(), 0, "/dev/null", O_RDONLY, 0)},
  });
  if (setup.ok() && output_fd >= 0) {
    setup = firstFailure({
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(s.actions(), output_fd, 1)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(s.actions(), output_fd, 2)},
    });
  }
  if (!setup.ok()) return setup.error();
  pid_t pid = -1;
  // posix_spawnp searches PATH and reports a failed exec as its result.
  std::vector<char*> own_env;
  if (env != nullptr) own_env = cStrings(*env);
  int rc = ::posix_spawnp(&pid, args[0], s.actions(), s.attr(), args.data(),
                          env != nullptr ? own_env.data() : environ);
  if (rc != 0) return SysError{"posix_spawnp", rc};
  return Process(pid, openPidFd(pid), true);
}

Result<Process> Process::forkCall(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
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
  // Set from both sides, so the group exists whichever runs first. The child
  // may have set it (EACCES after its exec) or ended already (ESRCH).
  if (::setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
    SysError error = fail("setpgid");
    Process doomed(pid, UniqueFd(), false);
    return error;
  }
  return Process(pid, openPidFd(pid), true);
}

Result<Process, LaunchError> Process::launch(const LaunchRequest& request) {
  // Everything the child needs is built before fork: the child may only make
  // async-signal-safe calls.
  std::vector<char*> argv = cStrings(request.argv);
  std::vector<char*> envp = cStrings(request.env);
  std::vector<gid_t> groups;
  if (request.user) {
    for (std::uint32_t g : request.user->groups) groups.push_back(static_cast<gid_t>(g));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LaunchError{LaunchError::kCreation, fail("pipe")};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return LaunchError{LaunchError::kCreation, fail("fork")};
  if (pid == 0) {
    runLaunchedChild(request, groups.data(), groups.size(), argv.data(), envp.data(),
                     write_end.get());
  }
  write_end.reset();
  Process child(pid, openPidFd(pid), false);

  // End of file: execve succeeded (the pipe closed on exec). A record: the
  // child failed before exec and is exiting.
  ChildFailure f{};
  std::size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof f) return child;
  child.wait(-1);
  bool in_range = f.stage >= 0 && f.stage < static_cast<int>(std::size(kStageNames));
  bool creation = f.stage == kExec || f.stage == kFcntl || !in_range;
  return LaunchError{creation ? LaunchError::kCreation : LaunchError::kPreparation,
                     SysError{in_range ? kStageNames[f.stage] : "execv", f.error}};
}

Result<TerminalChild> Process::startOnTerminal(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               const std::string& dir) {
  if (argv.empty()) return SysError{"execve", ENOENT};
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail("posix_openpt");
  if (::grantpt(master.get()) != 0) return fail("grantpt");
  if (::unlockpt(master.get()) != 0) return fail("unlockpt");
  char name[128] = {};
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return SysError{"ptsname_r", rc};
  // Everything the child needs is prepared before fork: it may only make
  // async-signal-safe calls.
  std::vector<char*> args = cStrings(argv);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.push_back(*e);
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp = cStrings(env_store);

  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    ::setsid();
    int slave = ::open(name, O_RDWR);
    if (slave < 0) ::_exit(126);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(126);
    if (slave > 2) ::close(slave);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The child leads a session of its own, hence a group of its own.
  return TerminalChild{Process(pid, openPidFd(pid), true), std::move(master)};
}

bool Process::waitEnded(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (pidfd_.valid()) {
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, msLeft(deadline));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  // No pidfd: look without reaping, in short steps that grow to 20 ms.
  int step = 1;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_pid != 0) return true;
    int left = msLeft(deadline);
    if (left == 0) return false;
    sleepMs(step < left ? step : left);
    if (step < 20) step *= 2;
  }
}

void Process::reap() {
  int status = 0;
  retryInterrupted([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); });
  pid_ = -1;
  pidfd_.reset();
}

Result<int> Process::wait(int timeout_ms) {
  if (pid_ <= 0) return SysError{"waitpid", ECHILD};
  if (timeout_ms > 0) waitEnded(timeout_ms);
  int status = 0;
  const int flags = timeout_ms < 0 ? 0 : WNOHANG;
  pid_t rc = retryInterrupted([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, flags); });
  if (rc == 0) return kStillRunning;
  if (rc < 0) {
    SysError error = fail("waitpid");
    // Not our child (any more): nothing left to reap or to kill later.
    if (error.code == ECHILD) {
      pid_ = -1;
      pidfd_.reset();
    }
    return error;
  }
  pid_ = -1;
  pidfd_.reset();
  return statusOf(status);
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), sig);
}

void Process::killGroup(int grace_ms) {
  if (pid_ <= 0) return;
  // The leader stays unreaped until after SIGKILL, so its id (which is the
  // group's id) cannot be reused by an unrelated process meanwhile.
  const pid_t target = own_group_ ? -static_cast<pid_t>(pid_) : static_cast<pid_t>(pid_);
  ::kill(target, SIGTERM);
  waitEnded(grace_ms);
  ::kill(target, SIGKILL);
  reap();
}

Result<std::string> ownExecutablePath(std::size_t max_len) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail("readlink");
  if (n == 0) return SysError{"readlink", ENOENT};
  std::size_t len = static_cast<std::size_t>(n);
  if (len > max_len) len = max_len;
  return std::string(buf, len);
}

Result<std::vector<bool>> waitForEvents(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> pfds;
  pfds.reserve(fds.size());
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});  // poll ignores negative fds
  std::vector<bool> ready(fds.size(), false);
  int rc = ::poll(pfds.data(), pfds.size(), timeout_ms);
  if (rc < 0) {
    if (errno == EINTR) return ready;
    return fail("poll");
  }
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    ready[i] = pfds[i].fd >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

bool reapIfEnded(int pid) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace qx::platform
