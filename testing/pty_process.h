#pragma once
// PtyProcess: a program running on a new pseudo-terminal that is its
// controlling terminal and its standard input, output and error, for driving
// interactive programs from tests. The child is owned by a platform::Process,
// so it is killed if it still runs and always reaped.

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qx::testing {

class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Starts argv[0] (a path) with `env` ("NAME=value") added to the current
  // environment, in `dir` when not empty. Returns 0 or the system error
  // number.
  int start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir = "");

  // Sends bytes as if typed.
  bool type(const std::string& bytes);
  // Reads what the program wrote until `until` appears in all output read
  // so far, the program closes the terminal, or `timeout_ms` passes.
  // Returns true when `until` was seen.
  bool readUntil(const std::string& until, int timeout_ms);
  // All output read so far.
  const std::string& output() const { return output_; }
  // Whether the terminal currently echoes typed characters and runs in
  // line mode (the state a program must leave behind).
  bool terminalCooked() const;

  // Waits at most `timeout_ms` for the end: the exit code (128 + N after
  // signal N), or -1 when it still runs.
  int wait(int timeout_ms);
  // Sends `sig` to the program.
  void signal(int sig);

 private:
  // Declared before process_: the terminal stays open until the child has
  // been reaped.
  platform::UniqueFd terminal_;
  platform::Process process_;
  std::string output_;
};

}  // namespace qx::testing
