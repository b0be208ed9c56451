#pragma once
// Character-at-a-time console input for prompts. RawConsole switches a
// terminal to raw reads without echo and always puts the saved settings
// back: in its destructor and, should the process be ended by SIGTERM,
// SIGHUP, SIGINT or SIGQUIT meanwhile, from a signal handler before the
// signal takes its normal course. One RawConsole at a time per process.

namespace qx::platform {

bool isTerminal(int fd);

class RawConsole {
 public:
  // Does nothing when `fd` is not a terminal (active() is then false).
  explicit RawConsole(int fd);
  ~RawConsole();
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;

  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

// Reads one byte from `fd` (retrying on EINTR): the byte 0-255, or -1 at the
// end of input or on an error.
int readByte(int fd);

// Writes all of `data` to `fd`; false on an error.
bool writeBytes(int fd, const char* data, unsigned long size);

}  // namespace qx::platform

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qx::platform {

// A program running on a new pseudo-terminal that is its controlling
// terminal and its standard input, output and error; for driving
// interactive programs from tests. The destructor kills the program if it
// still runs and always reaps it.
class PtyProcess {
 public:
  PtyProcess() = default;
  ~PtyProcess();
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
  UniqueFd master_;
  long pid_ = -1;
  std::string output_;
};

}  // namespace qx::platform
