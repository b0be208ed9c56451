#pragma once
// Starting a build command as a child process and waiting for it.
//
// The child runs in a process group of its own, with standard output and
// standard error going to a descriptor the caller has opened and standard
// input from the null device. Its end is noticed at once (the wait blocks on
// the child, it does not poll on a fixed period). A Child always reaps its
// process: the destructor kills the whole group of a child that still runs.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qx::platform {

// Opens `path` for writing, creating it with owner read and write permission
// and without truncating it. On failure the result is invalid and `error`
// holds the system error number.
UniqueFd openOutputFile(const char* path, int& error);

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0], searched along the PATH of the current environment when
  // it holds no '/', with the arguments argv[1...], the current environment
  // and the current directory. Returns 0, or the system error number when the
  // program could not be started (nothing is left running then).
  int spawn(const std::vector<std::string>& argv, int output_fd);

  // Runs `body` in a forked copy of this process, in a process group of its
  // own, and ends that copy with the value `body` returns (its low 8 bits).
  // Only for a process with a single thread (tests and benchmarks that run
  // a whole session apart). Returns 0, or the system error number.
  int forkCall(const std::function<int()>& body);

  enum class Wait { kEnded, kRunning, kFailed };
  // Waits at most `timeout_ms` milliseconds (0 = just look) for the child to
  // end. kEnded: reaped, `exit_code` is its exit code, or 128 + N after
  // signal N. kFailed: the wait itself failed, `exit_code` is the system
  // error number.
  Wait wait(int timeout_ms, int& exit_code);

  // Ends the whole process group: SIGTERM, then SIGKILL once the group leader
  // has ended or `grace_ms` has passed, then reaps the child.
  void killGroup(int grace_ms);

  bool running() const { return pid_ > 0; }
  long pid() const { return pid_; }

 private:
  // Waits without reaping; true when the child has ended.
  bool waitEnded(int timeout_ms, int& error);
  void reap(int& exit_code);

  long pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace qx::platform
