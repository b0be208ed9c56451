#pragma once
// Process: the single owner of a child process. Every way the programs and
// their tests start a child ends in one: a build command searched along PATH,
// a worker started as another user, a forked copy running a function, a
// program on a new pseudo-terminal.
//
// A Process is move-only. Its destructor never leaves a child behind: a child
// that still runs is killed (its whole group when it leads one) and always
// reaped. Every descriptor made here is close-on-exec; a child keeps only
// what the start function names. Single-threaded callers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace qx::platform {

// What wait() returns while the child runs. Exit statuses read as the exit
// code (0 to 255) or 128 + N for a child ended by signal N, so this value is
// never one of them.
inline constexpr int kStillRunning = 259;

// The user switch a launched child makes before execve: setgroups, setgid,
// setuid, in that order, then a check that it took.
struct SwitchUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

struct LaunchRequest {
  std::string exec_path = "/proc/self/exe";  // what execve opens
  std::vector<std::string> argv;             // argv[0] included
  std::vector<std::string> env;              // the child's whole environment
  std::vector<int> inherit_fds;              // stay open in the child
  std::optional<SwitchUser> user;            // none: keep the own account
};

// Why a launch failed. The stage values are the codes the dispatcher
// reports: -2 when the child could not take the user's identity, -3 when the
// process could not be created (pipe, fork, fcntl or execve failed).
struct LaunchError {
  static constexpr int kPreparation = -2;
  static constexpr int kCreation = -3;
  int stage = kCreation;
  SysError error;  // "pipe", "fork", "fcntl", "setgroups", "setgid", "setuid", "execv"
};

// A child on a new pseudo-terminal, and the terminal's controlling side.
struct TerminalChild;

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0], searched along PATH when it holds no '/', with the
  // current environment and directory, in a process group of its own (so
  // that a time limit can end everything it starts). Standard output and
  // error go to `output_fd` (left as they are when negative), standard input
  // comes from /dev/null, and signal dispositions and mask start from the
  // defaults. With `env` the child gets that environment ("NAME=value")
  // in place of the current one (argv[0] is still searched along the
  // current PATH). Fails with the set-up call or posix_spawnp that failed.
  static Result<Process> spawn(const std::vector<std::string>& argv, int output_fd,
                               const std::vector<std::string>* env = nullptr);

  // Runs `body` in a forked copy of this process, in a process group of its
  // own, which ends with the value `body` returns (its low 8 bits; 1 when it
  // throws). Only for single-threaded processes: tests and benchmarks that
  // run a whole session apart.
  static Result<Process> forkCall(const std::function<int()>& body);

  // fork + execve of request.exec_path, as request.user when given, keeping
  // only request.inherit_fds open (their close-on-exec flag is cleared in the
  // child only). A failure in the child before execve reaches the parent
  // through a close-on-exec pipe, and the child is reaped before this
  // returns. The child stays in the caller's process group.
  static Result<Process, LaunchError> launch(const LaunchRequest& request);

  // Starts argv[0] (a path) on a new pseudo-terminal that becomes its
  // controlling terminal and its standard input, output and error, in a
  // session of its own, with `env` ("NAME=value") added to the current
  // environment and in `dir` when not empty.
  static Result<TerminalChild> startOnTerminal(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               const std::string& dir);

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Readable once the child has ended; -1 when pidfds are unavailable.
  int waitFd() const { return pidfd_.get(); }

  // Waits at most `timeout_ms` (0: just look, negative: no limit) for the
  // child to end. Its exit status once it has ended (it is reaped then), or
  // kStillRunning. A failed wait is an error ("waitpid" ECHILD when there is
  // no child).
  Result<int> wait(int timeout_ms);

  // Sends `sig` to the child (while it is not reaped).
  void signal(int sig);

  // Ends the child and everything in its group when it leads one: SIGTERM,
  // then SIGKILL once the child has ended or `grace_ms` has passed, then
  // reaps it.
  void killGroup(int grace_ms);

 private:
  Process(int pid, UniqueFd pidfd, bool own_group);
  // Blocks until the child has ended, at most `timeout_ms`, without reaping.
  // True when it has ended.
  bool waitEnded(int timeout_ms);
  // Reaps the ended child (blocking) and forgets it.
  void reap();
  // What the destructor does: kills a running child and reaps it.
  void end();

  int pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;  // the child leads a process group of its own
};

struct TerminalChild {
  Process process;
  UniqueFd terminal;  // the controlling side: what is written is typed
};

// The full path of the running executable (readlink of /proc/self/exe), cut
// to `max_len` characters.
Result<std::string> ownExecutablePath(std::size_t max_len = 260);

// Waits up to `timeout_ms` (-1: no limit) until one of `fds` is readable or
// hung up (a listening socket, a pidfd). Which are ready, one flag per entry
// (all false on time-out or interruption); negative entries are ignored.
Result<std::vector<bool>> waitForEvents(const std::vector<int>& fds, int timeout_ms);

// Reaps the child `pid` if it has ended, never waiting: true when reaped.
bool reapIfEnded(int pid);

}  // namespace qx::platform
