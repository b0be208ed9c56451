/*
 * Writes the server's time-stamped log lines, each in one write, to an adopted descriptor or to
 * the file opened by name for that line, echoing them to standard output when verbose. Errors go
 * first to standard error unless verbose, then to the log. peerError flushes due summaries before
 * asking the process-wide PeerLineLimit. checkServerLog tests the log at start-up, and
 * adoptInheritedServerLog takes a descriptor from the environment.
 */
#include "server/common/server_log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/trace.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "server/common/peer_line_limit.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";
constexpr std::size_t kErrorBufferSize = 40000;

// Process-wide log settings (one thread).
struct LogState {
  bool verbose = false;
  int fd = -1;
};

LogState& state() {
  static LogState s;
  return s;
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  char buf[64];
  const std::tm* local = std::localtime(&now);  // one thread per process
  if (local == nullptr || std::strftime(buf, sizeof buf, "%y/%m/%d %H:%M:%S", local) == 0) {
    // A failed clock or format gives a stamp of the same shape, so every line keeps its layout.
    return "00/00/00 00:00:00";
  }
  return buf;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The copy is used up by the first vsnprintf, leaving ap for a second pass: a 700-character
  // result overflows the 512-byte buffer, so a 701-byte string is filled and cut back to 700.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string refusalText(const platform::LogOpenError& e) {
  switch (e.refusal) {
    case platform::LogRefusal::kCannotOpen:
      return platform::errorText(e.error.code);
    case platform::LogRefusal::kSymbolicLink:
      return "it is a symbolic link";
    case platform::LogRefusal::kNotRegular:
      return "it is not a regular file";
    case platform::LogRefusal::kOtherOwner:
      return "it is owned by another user than the server's";
    case platform::LogRefusal::kMoreNames:
      return "it has more than one name (hard links)";
  }
  return "";
}

void writeLine(const std::string& text) {
  std::string line = timeStamp();
  line += ' ';
  line += text;
  // One write per line: O_APPEND then keeps lines of concurrent writers whole.
  if (state().fd >= 0) {
    platform::writeAll(state().fd, line.data(), line.size());
  } else {
    // Opened by name for each line, so after the log is moved or deleted the next line goes to
    // whatever the name then leads to; a failed open loses the line from the file.
    platform::UniqueFd fd = openServerLog();
    if (fd.valid()) platform::writeAll(fd.get(), line.data(), line.size());
  }
  if (state().verbose) {
    // Flushing stdout first keeps its buffered text ahead of this unbuffered write.
    std::fflush(stdout);
    platform::writeAll(platform::kStdout, line.data(), line.size());
  }
}

static_assert(PeerLineLimit::kPerKind == kPeerErrorsPerSecond);

// The lines about connections whose peer has not logged on: any peer can
// make them, as fast as it can connect.
PeerLineLimit& peerLimit() {
  static PeerLineLimit limit;
  return limit;
}

void reportError(std::string text);

}  // namespace

void _talk(const char* fmt, ...) {
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  writeLine(text);
}

void Error(const char* fmt, ...) {
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  reportError(std::move(text));
}

void peerError(const std::string& peer, const std::string& text) {
  const std::uint64_t now = platform::monotonicMillis();
  // Closing a finished window first, as admit requires, keeps a line of a new second from being
  // counted against the old window.
  flushPeerErrors(now);
  // The peer and text are joined into the error's text, never its format, so a % in either stays
  // literal.
  if (peerLimit().admit(peer, text, now)) reportError("Client " + peer + ": " + text);
}

bool flushPeerErrors(std::uint64_t now_ms) {
  for (const std::string& line : peerLimit().takeSummaries(now_ms)) writeLine(line);
  return !peerLimit().pending();
}

namespace {

void reportError(std::string text) {
  // An error text is at most 40,000 bytes (the error buffer); longer texts
  // are cut there.
  if (text.size() > kErrorBufferSize - 1) text.resize(kErrorBufferSize - 1);
  // In verbose mode writeLine echoes to standard output, so standard error is skipped.
  if (!state().verbose) {
    std::fflush(stderr);
    platform::writeAll(platform::kStderr, text.data(), text.size());
  }
  // Passed on as text, never as a format.
  writeLine(text);
}

}  // namespace

std::string serverLogPath() {
  std::optional<std::string> path = platform::getEnv(kServerLogEnv);
  return path && !path->empty() ? *path : std::string(kServerLogName);
}

platform::UniqueFd openServerLog() {
  // The refusal reason is dropped here; checkServerLog is where it is reported.
  return platform::openLogForAppend(serverLogPath()).valueOr(platform::UniqueFd());
}

bool checkServerLog() {
  std::string path = serverLogPath();
  platform::Result<platform::UniqueFd, platform::LogOpenError> log =
      platform::openLogForAppend(path);
  if (log.ok()) return true;
  // A default log that cannot be made (a directory the server may not
  // write) loses its lines, as it always has; a named one is a mistake.
  const bool named = path != kServerLogName;
  // Only a default log that cannot be opened passes; a refused default, such as a symbolic link,
  // still fails.
  if (log.error().refusal == platform::LogRefusal::kCannotOpen && !named) return true;
  // The full name: the operator may not know the server's working directory.
  if (path[0] != '/') path = platform::currentDir() + "/" + path;
  std::string text =
      "zebServer: cannot use the log file " + path + ": " + refusalText(log.error()) + "\n";
  std::fflush(stderr);
  platform::writeAll(platform::kStderr, text.data(), text.size());
  return false;
}

void setServerVerbose(bool verbose) { state().verbose = verbose; }

bool serverVerbose() { return state().verbose; }

void setServerLogFd(int fd) { state().fd = fd; }

int serverLogFd() { return state().fd; }

void adoptInheritedServerLog() {
  std::optional<std::string> text = platform::getEnv(kServerLogFdEnv);
  if (!text) return;
  const char* value = text->c_str();
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  // Only a whole decimal number naming an open descriptor above 2 and below 65536 is taken: "12x"
  // fails the end check and "2" the range, and the variable is unset either way.
  if (end != value && *end == '\0' && fd > 2 && fd < 65536 &&
      platform::isOpenFd(static_cast<int>(fd))) {
    setServerLogFd(static_cast<int>(fd));
  }
  platform::unsetEnv(kServerLogFdEnv);
}

void traceLastError(const char* label, int error_code, int line) {
  // Error number 0 means no failure, so nothing is traced.
  if (error_code == 0) return;
  std::string text = platform::errorText(error_code);
  QX_TRACE(kTraceSource, "%s failed with errCode: %d; %s File=%s, LINE=%d", label, error_code,
           text.c_str(), kTraceSource, line);
}

}  // namespace qx
