/*
 * Runs the zebMKSecure tool: it gets a host, a user and, for an add, a password typed twice,
 * performs one CredStore update and prints the outcome. Console turns single-byte reads into
 * characters and folds a pipe's CR LF into one line end. promptLine adds editing, echo and
 * discarding the tail of overlong lines. runMkSecure picks the mode from the arguments, prompts
 * with the terminal in raw mode, and zeroes the password buffers on every path after they are
 * filled.
 */
#include "secure/mk_secure.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/error.h"
#include "platform/terminal.h"
#include "platform/unique_fd.h"
#include "secure/cred_store.h"

namespace qx::secure {

namespace {

// One more than kMaxField, so a buffer holds 1023 characters plus the terminator.
constexpr std::size_t kBufSize = 1024;

// strncpy does not terminate a source of 1023 or more characters, so the last byte is set
// explicitly. A longer argument is cut to 1023 characters.
void copyValue(char* dst, const char* src) {
  std::strncpy(dst, src, kBufSize - 1);
  dst[kBufSize - 1] = '\0';
}

}  // namespace

Console::Console(int in_fd, int out_fd, bool terminal)
    : in_fd_(in_fd), out_fd_(out_fd), terminal_(terminal) {}

// After a pipe's CR the next byte is read and a following LF is dropped, so CR LF ends one line,
// not two. On a terminal the flag is never set.
int Console::readChar() {
  int c = platform::readByte(in_fd_);
  if (skip_lf_) {
    skip_lf_ = false;
    if (c == '\n') c = platform::readByte(in_fd_);
  }
  if (c == '\r' && !terminal_) skip_lf_ = true;
  return c;
}

void Console::write(const char* data, std::size_t size) { platform::writeAll(out_fd_, data, size); }

void Console::write(const std::string& text) { write(text.data(), text.size()); }

PromptResult promptLine(Console& con, const char* prompt, char* buf, std::size_t size,
                        bool hidden) {
  // Only a terminal needs our echo; a pipe's input is not typed.
  bool echo = !hidden && con.terminal();
  for (;;) {
    // Each round starts with a zeroed buffer, so a re-prompt after an empty line keeps nothing
    // from before.
    std::memset(buf, 0, size);
    con.write(prompt, std::strlen(prompt));
    std::size_t n = 0;
    bool line_end = false;
    bool overlong = false;
    for (;;) {
      int c = con.readChar();
      // In raw mode Ctrl-C arrives as byte 3 rather than as a signal.
      if (c == 3) return PromptResult::kInterrupted;
      if (c < 0) {
        // A pipe's last line may lack its line end.
        if (n == 0 || con.terminal()) return PromptResult::kInterrupted;
        // The line ends at end of input; the check below then keeps its last character, which is
        // not a line end.
        line_end = true;
        break;
      }
      // Backspace on an empty line is ignored; "\b \b" erases the echoed character on screen.
      if (c == 8 || c == 127) {
        if (n > 0) {
          buf[--n] = '\0';
          if (echo) con.write("\b \b", 3);
        }
        continue;
      }
      // The line end is stored too and is replaced by the terminator below.
      buf[n++] = static_cast<char>(c);
      if (echo) {
        char ch = static_cast<char>(c);
        if (c != '\r' && c != '\n') con.write(&ch, 1);
      }
      if (c == '\r' || c == '\n') {
        line_end = true;
        break;
      }
      // A full buffer has no room for a terminator. With size 1024, the 1024th character read is
      // overwritten by zero, so 1023 are kept.
      if (n == size) {
        overlong = true;
        break;
      }
    }
    // The last stored character (the line end, or the one that filled the
    // buffer) gives way to the terminating zero.
    if (n > 0 && (!line_end || buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[n - 1] = '\0';
    if (overlong) {
      // The rest of the line must not become the answer to the next prompt.
      for (;;) {
        int c = con.readChar();
        if (c == 3) return PromptResult::kInterrupted;
        if (c < 0 || c == '\r' || c == '\n') break;
      }
    }
    // The line end itself was not echoed, so the newline is written here, also for hidden input.
    con.write("\n", 1);
    // An empty answer loops back and asks again.
    if (buf[0] != '\0') return PromptResult::kLine;
  }
}

int runMkSecure(int argc, char** argv, const std::string& store_file) {
  // The buffers are static and are zeroed on each call, so every run starts empty.
  static char host[kBufSize], user[kBufSize], password[kBufSize], retyped[kBufSize];
  std::memset(host, 0, sizeof host);
  std::memset(user, 0, sizeof user);
  std::memset(password, 0, sizeof password);
  std::memset(retyped, 0, sizeof retyped);

  // Input is fd 0 and output fd 1; whether fd 0 is a terminal decides echo and CR handling.
  Console con(0, 1, platform::isTerminal(0));
  auto say = [&](const std::string& s) { con.write(s); };

  int mode = CredStore::kAdd;
  bool interactive = true;
  // The only single arguments accepted are --help, --version and -d. Anything else prints a
  // message and returns 0 without touching the file.
  if (argc == 2) {
    if (std::strcmp(argv[1], "--help") == 0) {
      say("Usage:\n"
          "   zebMKSecure                                 add an entry; asks for the host,\n"
          "                                               the user and the password\n"
          "   zebMKSecure -d                              delete an entry; asks for the\n"
          "                                               host and the user\n"
          "   zebMKSecure -ah host -au user -ap password  add an entry without asking\n"
          "   zebMKSecure --help | --version\n");
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      say(std::string("zebMKSecure ") + kMkSecureVersion + "\n");
      return 0;
    }
    if (std::strcmp(argv[1], "-d") != 0) {
      say(std::string("Parameter not valid: ") + argv[1] + "\n");
      say("-d is the only valid parameter\n");
      return 0;
    }
    mode = CredStore::kDelete;
  } else if (argc == 7) {
    // Each flag is checked at its fixed position. A misplaced flag leaves its value empty, and an
    // empty host or user is then refused as kBadField. Any other argument count falls through to
    // an interactive add.
    interactive = false;
    if (std::strcmp(argv[1], "-ah") == 0) copyValue(host, argv[2]);
    if (std::strcmp(argv[3], "-au") == 0) copyValue(user, argv[4]);
    if (std::strcmp(argv[5], "-ap") == 0) copyValue(password, argv[6]);
  }

  if (interactive) {
    // Restores the terminal on every way out of this block, Ctrl-C included.
    platform::RawConsole raw(0);
    if (promptLine(con, "Hostname: ", host, kBufSize, false) != PromptResult::kLine ||
        promptLine(con, "Username: ", user, kBufSize, false) != PromptResult::kLine) {
      return 0;
    }
    if (mode == CredStore::kAdd) {
      // Both prompts repeat until the two entries match; promptLine zeroes each buffer before
      // reading.
      for (int round = 0;; ++round) {
        if (promptLine(con, "Password: ", password, kBufSize, true) != PromptResult::kLine ||
            promptLine(con, "Retype password: ", retyped, kBufSize, true) !=
                PromptResult::kLine) {
          // The typed password is cleared before leaving so it does not stay in the static
          // buffers.
          std::memset(password, 0, sizeof password);
          std::memset(retyped, 0, sizeof retyped);
          return 0;
        }
        if (std::strcmp(password, retyped) == 0) break;
        say("\nPasswords don't match\n");
      }
      say("\n");
    }
  }

  // User names and passwords are case-sensitive: both are stored as typed.
  CredStore store(store_file);
  // A delete passes an empty password, which is not used to find the entry.
  int rc = store.updateUserDef(host, user, mode == CredStore::kAdd ? password : "", mode);
  // Cleared right after the update, whatever its result.
  std::memset(password, 0, sizeof password);
  std::memset(retyped, 0, sizeof retyped);

  if (rc == CredStore::kDone) {
    say("Security database updated,");
    say(mode == CredStore::kAdd ? " new element added.\n" : " element deleted.\n");
  } else if (rc == CredStore::kNotFound) {
    say("Security database NOT updated, element NOT found\n");
    say(std::string("for user ") + user + " on host " + host + ".\n");
  } else if (rc == CredStore::kBadField) {
    say("Security database NOT updated, host and user must be given without blanks,\n");
    say("at most 1023 characters each, and the password at most 504 characters\n");
    say(std::string("for user ") + user + " on host " + host + ".\n");
  } else {
    say(std::string("Security database NOT updated, cannot write ") + store.path() + ": " +
        platform::errorText(store.lastError()) + "\n");
    say(std::string("for user ") + user + " on host " + host + ".\n");
  }
  // Every path ends with 0; the outcome is only in the printed text.
  return 0;
}

}  // namespace qx::secure
