#pragma once
// Terminals: whether a descriptor is one, what mode it is in, and
// character-at-a-time console input for prompts. RawConsole switches a
// terminal to raw reads without echo and always puts the saved settings
// back: in its destructor and, should the process be ended by SIGTERM,
// SIGHUP, SIGINT or SIGQUIT meanwhile, from a signal handler before the
// signal takes its normal course. One RawConsole at a time per process.

namespace qx::platform {

bool isTerminal(int fd);

// Whether the terminal `fd` echoes typed characters, runs in line mode and
// turns Ctrl-C into a signal: the state a program must leave behind.
bool terminalCooked(int fd);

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

}  // namespace qx::platform
