#pragma once
// Starting a worker: fork + execve of the own executable, optionally as
// another user, handing over only the descriptors named by the caller. Also
// the event-driven wait on listening sockets and ended processes (pidfds),
// and the append-only log descriptor handed to workers.
//
// Every descriptor made here is close-on-exec; a child keeps only the
// descriptors of LaunchRequest::inherit_fds. Single-threaded callers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qx::platform {

// The full path of the running executable (readlink of /proc/self/exe),
// cut to `max_len` characters; false when it cannot be read.
bool getOwnExecutablePath(std::string* path, std::size_t max_len = 260);

// Exit status as the dispatcher reports it: the exit code (0 to 255), or
// 128 + N for a process ended by signal N.
inline constexpr int kStillRunning = 259;

// An owned child process: its pid and a pidfd that becomes readable when the
// process ends. Destroying a Process that was not reaped kills (SIGKILL) and
// reaps it, so no zombie is left behind.
class Process {
 public:
  Process() = default;
  Process(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Readable when the process has ended; -1 when pidfds are unavailable.
  int waitFd() const { return pidfd_.get(); }
  // The exit status when the process has ended (and reaps it), kStillRunning
  // otherwise; -1 with errno kept when waitpid fails.
  int tryReap();
  // Waits until the process ends and returns its exit status (-1 on error).
  int wait();
  // Sends `signal` to the process (while it is not reaped).
  void kill(int signal);

 private:
  void release();
  int pid_ = -1;
  UniqueFd pidfd_;
};

// User switch made in the child before execve: setgroups, setgid, setuid.
struct SwitchUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

struct LaunchRequest {
  std::string exec_path = "/proc/self/exe";  // what execve opens
  std::vector<std::string> argv;              // argv[0] included
  std::vector<std::string> env;               // the child's whole environment
  std::vector<int> inherit_fds;               // stay open in the child
  std::optional<SwitchUser> user;             // none: keep the own account
};

struct LaunchOutcome {
  // 1: created; -2: the user switch failed in the child; -3: the process could
  // not be created (pipe, fork or execve failed).
  int result = 0;
  Process process;           // valid when result is 1
  int error_code = 0;        // errno of the failed call
  std::string failed_call;   // "pipe", "fork", "setgroups", "setgid", "setuid", "execv"
};

LaunchOutcome launchProcess(const LaunchRequest& request);

// Waits up to `timeout_ms` (-1: no limit) until one of `fds` is readable (or
// hung up). Returns the number ready (0 on time-out or interruption), -1 on
// error; ready[i] tells which. Negative entries are ignored.
int waitForEvents(const std::vector<int>& fds, int timeout_ms, std::vector<bool>* ready);

// Opens `path` for appending (created 0644 when missing), close-on-exec.
UniqueFd openLogAppend(const char* path);
// Whether `fd` is an open descriptor.
bool isOpenFd(int fd);
// Marks `fd` close-on-exec again (a worker does so with the descriptors it
// inherited, so that build scripts do not get them); false on failure.
bool setCloseOnExec(int fd);
// Standard output / error descriptors for unbuffered line output.
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

}  // namespace qx::platform
