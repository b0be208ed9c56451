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
