#pragma once
// zebMKSecure: adds or deletes one entry of the credentials file, asking for
// the values on the console (the password twice, not shown) or taking them
// from the six-argument form. Always ends with exit code 0 and tells the
// outcome on standard output. --help and --version, alone, answer on
// standard output and change nothing.

#include <cstddef>
#include <string>

namespace qx::secure {

// The console of the prompts: reads one character at a time from `in_fd`
// (a terminal, switched to raw reads without echo by the caller, or lines
// from a pipe or file) and writes to `out_fd`.
class Console {
 public:
  Console(int in_fd, int out_fd, bool terminal);
  // One input byte, or -1 at the end of input.
  int readChar();
  void write(const std::string& text);
  void write(const char* data, std::size_t size);
  bool terminal() const { return terminal_; }

 private:
  int in_fd_, out_fd_;
  bool terminal_;
  bool skip_lf_ = false;  // a pipe's line ended with CR: drop a following LF
};

enum class PromptResult { kLine, kInterrupted };

// Shows `prompt` and reads one line into buf (size bytes, zero-filled first,
// always terminated: at most size - 1 characters are kept and the rest of an
// overlong line is discarded). Backspace (8 or 127) drops the last
// character, echoed as backspace-blank-backspace unless hidden. An empty
// line asks again. Ctrl-C (3) or the end of input gives kInterrupted.
PromptResult promptLine(Console& con, const char* prompt, char* buf, std::size_t size,
                        bool hidden);

// The version --version shows: the package's.
inline constexpr char kMkSecureVersion[] = "8.0.2";

// The whole program; returns the exit code (always 0). `store_file` is the
// credentials file name handed to CredStore.
int runMkSecure(int argc, char** argv, const std::string& store_file = ".zebSecure");

}  // namespace qx::secure
