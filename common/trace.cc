// The trace facility. All of its process-wide state lives in this file; the
// programs trace from one thread, so nothing here is locked. Between
// processes the only thing shared is the trace file, which is opened for
// appending around every line so that the lines of the dispatcher and its
// workers interleave whole. Nothing in here may fail the program.

#include "common/trace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/byte_order.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace qx {
namespace {

constexpr std::size_t kLineBuffer = 4096;
constexpr char kDefaultFile[] = "zebtrace";
constexpr int kDefaultAttempts = 20;
constexpr long kDefaultSizeLimit = 1000000;
constexpr std::size_t kMaxCollectorAddress = 511;
constexpr int kCollectorTimeoutMs = 5000;
constexpr char kHeader[] = "ZEB TRACE - SIZE 00000000 REWOUND=N\n";
constexpr std::size_t kHeaderSize = sizeof kHeader - 1;
static_assert(kHeaderSize == 36);
constexpr char kBadPointer[] = "<bad pointer>";

struct TraceState {
  int enabled = 2;          // 2 = not yet initialised, 1 = on, 0 = off
  bool configured = false;  // the environment has been read
  platform::UniqueFd collector;
  std::string file_name = kDefaultFile;
  int attempts = kDefaultAttempts;
  long size_limit = kDefaultSizeLimit;
  long timer_mode = 0;
  double timer_start = 0.0;
  int pid = 0;
  int tid = 0;
  // From the header of an existing trace file.
  unsigned long header_size = 0;
  char rewound = 'N';
  char line[kLineBuffer];
};

// Never destroyed: modules may trace from their own static destructors.
TraceState& state() {
  static TraceState* s = new TraceState;
  return *s;
}

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// A decimal variable; `fallback` when it is missing, empty or no number.
long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || errno == ERANGE) return fallback;
  return n;
}

const char* baseName(const char* source) {
  if (source == nullptr) return "";
  const char* base = source;
  for (const char* p = source; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\t'; }

bool matchRange(const char* pat, std::size_t plen, const char* name) {
  std::size_t p = 0;
  std::size_t star = SIZE_MAX;
  const char* star_name = nullptr;
  while (*name) {
    if (p < plen && pat[p] == '*') {
      while (p < plen && pat[p] == '*') ++p;
      star = p;
      star_name = name;
      continue;
    }
    if (p < plen &&
        (pat[p] == '?' ||
         std::tolower(static_cast<unsigned char>(pat[p])) ==
             std::tolower(static_cast<unsigned char>(*name)))) {
      ++p;
      ++name;
      continue;
    }
    if (star == SIZE_MAX) return false;
    // Let the last "*" take one more character and try again.
    p = star;
    name = ++star_name;
  }
  while (p < plen && pat[p] == '*') ++p;
  return p == plen;
}

// The collector address of ZEB_TRACEOPTS: the rest of the first option word
// ("-" or "/" first) after its first "H" or "h"; "" when there is none.
std::string collectorAddress(const char* opts) {
  if (opts == nullptr) return "";
  const char* p = opts;
  while (*p) {
    while (*p && isSeparator(*p)) ++p;
    const char* word = p;
    while (*p && !isSeparator(*p)) ++p;
    if (word == p || (*word != '-' && *word != '/')) continue;
    for (const char* q = word + 1; q < p; ++q) {
      if (*q == 'H' || *q == 'h') {
        std::string addr(q + 1, p);
        if (addr.size() > kMaxCollectorAddress) return "";
        return addr;
      }
    }
  }
  return "";
}

void connectCollector(TraceState& s, const std::string& address) {
  std::size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return;
  std::string host = address.substr(0, at);
  std::string port_text = address.substr(at + 1);
  if (port_text.size() > 5) return;
  for (char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
  }
  s.collector = platform::connectTcp4(host, std::atoi(port_text.c_str()), kCollectorTimeoutMs)
                    .valueOr(platform::UniqueFd());
}

bool isStdName(const std::string& name) {
  return name == "stdout" || name == "stderr";
}

// Reads the SIZE and REWOUND fields of an existing file's header.
void readHeader(TraceState& s, int fd) {
  char head[kHeaderSize];
  std::size_t n = platform::readAt(fd, head, sizeof head, 0).valueOr(0);
  if (n < kHeaderSize || std::memcmp(head, kHeader, 17) != 0) return;
  unsigned long size = 0;
  for (int i = 17; i < 25; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(head[i]))) return;
    size = size * 10 + static_cast<unsigned long>(head[i] - '0');
  }
  s.header_size = size;
  s.rewound = head[34] == 'Y' ? 'Y' : 'N';
}

// Opens the trace file, trying the configured number of times; an invalid
// descriptor when every attempt failed.
platform::UniqueFd openDestination(TraceState& s) {
  s.pid = static_cast<int>(platform::processId());
  s.tid = static_cast<int>(platform::threadId());
  const std::string header(kHeader, kHeaderSize);
  for (int i = 0; i < s.attempts; ++i) {
    platform::Result<platform::AppendFile> file =
        platform::openAppendWithHeader(s.file_name, header);
    if (file.ok()) {
      if (!file->created) readHeader(s, file->fd.get());
      return std::move(file->fd);
    }
  }
  return platform::UniqueFd();
}

void configure(TraceState& s) {
  s.configured = true;
  const char* file = std::getenv("ZEB_TRACEFILE");
  s.file_name = (file != nullptr && *file != '\0') ? file : kDefaultFile;
  // Absolute now, so a later change of directory does not move the trace.
  if (!isStdName(s.file_name) && s.file_name[0] != '/') {
    std::string cwd = platform::currentDir();
    if (!cwd.empty()) {
      if (cwd.back() != '/') cwd += '/';
      s.file_name = cwd + s.file_name;
    }
  }
  long attempts = envNumber("ZEB_TRACEATTEMPTS", kDefaultAttempts);
  s.attempts = attempts < 1 ? 1 : attempts > 10000 ? 10000 : static_cast<int>(attempts);
  s.size_limit = envNumber("ZEB_TRACESIZE", kDefaultSizeLimit);
  s.timer_mode = envNumber("ZEB_TRACE_TIMER", 0);
  s.pid = static_cast<int>(platform::processId());
  s.tid = static_cast<int>(platform::threadId());
  if (s.timer_mode != 0) s.timer_start = platform::monotonicSeconds();
}

void initialise(TraceState& s) {
  configure(s);
  const char* list = std::getenv("ZEB_TRACE");
  s.enabled = (list != nullptr && *list != '\0') ? 1 : 0;
  if (s.enabled != 1) return;
  std::string address = collectorAddress(std::getenv("ZEB_TRACEOPTS"));
  if (!address.empty()) connectCollector(s, address);
  if (!s.collector.valid() && !isStdName(s.file_name)) {
    // Settles the file (and its header) once; it stays closed between lines.
    openDestination(s);
  }
}

// Appends to `out` (never beyond `cap` bytes) what snprintf makes of `directive`
// and the value.
template <class T>
void appendFormatted(std::string& out, std::size_t cap, const std::string& directive,
                     T value) {
  if (out.size() >= cap) return;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  if (len >= sizeof buf) {
    // Wide fields: format again into a buffer of the full size.
    std::string big(len + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), std::min(len, cap - out.size()));
    return;
  }
  out.append(buf, std::min(len, cap - out.size()));
}

// Formats like vsnprintf, walking the conversions one by one so that a null
// pointer for "%s" prints as "<bad pointer>". A conversion it does not know
// ends the walk: the rest of the format is copied as it is, since the type
// of its argument is unknown.
std::string formatChecked(const char* fmt, va_list ap, std::size_t cap) {
  std::string out;
  const char* p = fmt;
  while (*p && out.size() < cap) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string directive = "%";
    while (*p && std::strchr("-+ #0'", *p)) directive += *p++;
    if (*p == '*') {
      directive += std::to_string(va_arg(ap, int));
      ++p;
    } else {
      while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int prec = va_arg(ap, int);
        ++p;
        // A negative precision counts as none.
        if (prec >= 0) directive += "." + std::to_string(prec);
      } else {
        directive += '.';
        while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++;
      }
    }
    std::string len;
    while (*p && std::strchr("hlLqjzt", *p)) len += *p++;
    char conv = *p;
    if (conv == '\0') {
      out.append(start);
      break;
    }
    ++p;
    const std::string full = directive + len + conv;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (len == "l") {
          appendFormatted(out, cap, full, va_arg(ap, long));
        } else if (len == "ll" || len == "q") {
          appendFormatted(out, cap, full, va_arg(ap, long long));
        } else if (len == "j") {
          appendFormatted(out, cap, full, va_arg(ap, intmax_t));
        } else if (len == "z") {
          appendFormatted(out, cap, full, va_arg(ap, std::size_t));
        } else if (len == "t") {
          appendFormatted(out, cap, full, va_arg(ap, std::ptrdiff_t));
        } else {
          appendFormatted(out, cap, full, va_arg(ap, int));
        }
        break;
      case 'c':
        if (len == "l") {
          appendFormatted(out, cap, full, va_arg(ap, wint_t));
        } else {
          appendFormatted(out, cap, full, va_arg(ap, int));
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == "L") {
          appendFormatted(out, cap, full, va_arg(ap, long double));
        } else {
          appendFormatted(out, cap, full, va_arg(ap, double));
        }
        break;
      case 's':
        if (len == "l") {
          const wchar_t* w = va_arg(ap, const wchar_t*);
          if (w == nullptr) {
            appendFormatted(out, cap, directive + 's', kBadPointer);
          } else {
            appendFormatted(out, cap, full, w);
          }
        } else {
          const char* str = va_arg(ap, const char*);
          appendFormatted(out, cap, directive + 's', str ? str : kBadPointer);
        }
        break;
      case 'p':
        appendFormatted(out, cap, directive + 'p', va_arg(ap, void*));
        break;
      case 'n':
        // Never written through: a trace line is no place to store values.
        (void)va_arg(ap, void*);
        break;
      default:
        out.append(start);
        p = start + std::strlen(start);
        break;
    }
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// Assembles the line into s.line; returns its length (ends with "\n").
std::size_t buildLine(TraceState& s, const char* base, int line,
                      const char* format, va_list ap) {
  std::string prefix;
  char num[64];
  if (s.timer_mode != 0) {
    std::snprintf(num, sizeof num, "%.3f ",
                  platform::monotonicSeconds() - s.timer_start);
    prefix += num;
  }
  if (s.timer_mode != 1) prefix += platform::localTimeStamp();
  std::snprintf(num, sizeof num, "(%05d,%03d) ", s.pid, s.tid);
  prefix += num;
  prefix += base;
  std::snprintf(num, sizeof num, "(%d) ", line);
  prefix += num;

  // Room for the text is what is left of the buffer after the prefix, the
  // "\n" and the terminating zero; a longer line is cut, never overrun.
  const std::size_t limit = kLineBuffer - 2;
  if (prefix.size() > limit) prefix.resize(limit);
  std::size_t used = prefix.size();
  std::memcpy(s.line, prefix.data(), used);
  const std::size_t room = limit - used;

  if (envSet("ZEB_TRACECHECKPOINTERS")) {
    std::string text = formatChecked(format, ap, room);
    std::memcpy(s.line + used, text.data(), text.size());
    used += text.size();
  } else {
    int n = std::vsnprintf(s.line + used, room + 1, format, ap);
    if (n > 0) used += std::min(static_cast<std::size_t>(n), room);
  }
  s.line[used++] = '\n';
  s.line[used] = '\0';
  return used;
}

void writeLine(TraceState& s, std::size_t len, const platform::UniqueFd& file) {
  if (s.collector.valid()) {
    // Length of the text with its terminating zero, big-endian, then both.
    std::string frame(4, '\0');
    frame.reserve(len + 5);
    putBe32(reinterpret_cast<std::uint8_t*>(frame.data()), static_cast<std::uint32_t>(len + 1));
    frame.append(s.line, len + 1);
    if (!platform::sendAll(s.collector.get(), frame.data(), frame.size()).ok()) {
      s.collector.reset();  // later lines go to the file
    }
    return;
  }
  if (s.file_name == "stdout" || s.file_name == "stderr") {
    std::FILE* out = s.file_name == "stdout" ? stdout : stderr;
    std::fwrite(s.line, 1, len, out);
    std::fflush(out);
    return;
  }
  if (file.valid()) platform::writeAll(file.get(), s.line, len);
}

}  // namespace

int traceState() { return state().enabled; }

void traceEnable(int flag) { state().enabled = flag != 0 ? 1 : 0; }

bool traceMatch(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return false;
  return matchRange(pattern, std::strlen(pattern), name);
}

bool traceSelects(const char* list, const char* name) {
  if (list == nullptr || name == nullptr) return false;
  const char* p = list;
  while (*p) {
    while (*p && isSeparator(*p)) ++p;
    const char* word = p;
    while (*p && !isSeparator(*p)) ++p;
    if (word == p) break;
    if (*word == '!') {
      const char* pat = word + 1;
      std::size_t plen = static_cast<std::size_t>(p - pat);
      if (matchRange(pat, plen, name)) return false;
    } else if (matchRange(word, static_cast<std::size_t>(p - word), name)) {
      return true;
    }
  }
  return false;
}

void traceResetForTest() {
  TraceState& s = state();
  s.collector.reset();
  s.enabled = 2;
  s.configured = false;
  s.file_name = kDefaultFile;
  s.attempts = kDefaultAttempts;
  s.size_limit = kDefaultSizeLimit;
  s.timer_mode = 0;
  s.timer_start = 0.0;
  s.header_size = 0;
  s.rewound = 'N';
}

namespace {
// errno belongs to the traced program; a trace call must not change it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};
}  // namespace

void traceAt(const char* source, int line, const char* format, ...) {
  ErrnoKeeper keep_errno;
  const char* base = baseName(source);
  if (format == nullptr) {
    std::fprintf(stderr,
                 "Warning: %s(%d) passes a null format string pointer to TRACE\n",
                 base, line);
    return;
  }
  if (envSet("ZEB_TRACEQUICK")) {
    std::fprintf(stderr, "%s(%d)\n", base, line);
    return;
  }
  TraceState& s = state();
  if (s.enabled == 2) {
    initialise(s);
  } else if (!s.configured) {
    configure(s);  // switched on by traceEnable before the first line
  }
  if (s.enabled == 0) return;
  if (!traceSelects(std::getenv("ZEB_TRACE"), base)) return;

  platform::UniqueFd file;
  if (!s.collector.valid() && !isStdName(s.file_name)) {
    file = openDestination(s);
    if (!file.valid()) return;  // the line is lost
  }
  va_list ap;
  va_start(ap, format);
  std::size_t len = buildLine(s, base, line, format, ap);
  va_end(ap);
  if (envSet("ZEB_TRACEPEEK")) std::fprintf(stderr, "%s(%d)\n", base, line);
  writeLine(s, len, file);
}

}  // namespace qx
