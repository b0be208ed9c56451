// Numbered messages: takes a text from the default catalog or the default
// table, formats it with typed positional inserts and reflows texts that
// begin with an identifier line. The message buffer, the flow buffer and the
// default catalog handle are process state, owned here (one thread).
#include "common/msg.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/catalog.h"
#include "common/msg_table.h"
#include "common/trace.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\msg";
constexpr char kNlsCatalogName[] = "rezUre.cat";
constexpr char kDefaultCatalogName[] = "zeb.cat";
// Texts formatted when a number has no text anywhere.
constexpr char kUnknownMessage[] = "Message %d is not in the message catalog.\n";
// Widths and precisions beyond the message buffer cannot show anyway.
constexpr long long kMaxField = static_cast<long long>(kMsgBufferSize);
constexpr int kFoldColumn = 79;

struct MsgState {
  int catalog = kCatalogInvalid;
  bool opened = false;
  char buffer[kMsgBufferSize] = {};
  std::string flow;      // the reflowed text msgGet returns
  std::string rss_text;  // msgRSSFormat's copy of a catalog text
  std::string scratch;   // the destination variants' formatting area
};

MsgState& state() {
  static MsgState s;
  return s;
}

// Ends the process when memory is so short that even a small block fails:
// a message could not be shown anyway.
void memoryProbe() {
  void* probe = std::malloc(8192);
  if (probe == nullptr) std::exit(-1);
  std::free(probe);
}

bool isWhite(unsigned char c) {
  // The classification of the C locale on the byte itself, so 0xA0 (a
  // non-breaking blank in code page 850, a continuation byte in UTF-8) never
  // counts as white space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the longest prefix of s[0, n) that does not end inside a UTF-8
// sequence.
std::size_t utf8Prefix(const char* s, std::size_t n) {
  if (n == 0) return 0;
  std::size_t lead = n;
  // A sequence is at most four bytes: look back over up to three
  // continuation bytes for its lead byte.
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if ((static_cast<unsigned char>(s[lead]) & 0xC0) != 0x80) break;
  }
  const auto b = static_cast<unsigned char>(s[lead]);
  std::size_t need = 1;
  if (b >= 0xF0 && b < 0xF8) {
    need = 4;
  } else if (b >= 0xE0) {
    need = b < 0xF0 ? 3 : 1;
  } else if (b >= 0xC0) {
    need = 2;
  }
  return n - lead < need ? lead : n;
}

// Bounded output of the formatter.
class Out {
 public:
  Out(char* to, std::size_t capacity)
      : to_(capacity == 0 ? nullptr : to), room_(capacity == 0 ? 0 : capacity - 1) {}
  void append(const char* s, std::size_t n) {
    if (cut_ || to_ == nullptr) return;
    if (n > room_ - len_) {
      n = room_ - len_;
      cut_ = true;
    }
    std::memcpy(to_ + len_, s, n);
    len_ += n;
  }
  void fill(char c, std::size_t n) {
    for (std::size_t i = 0; i < n && !cut_; ++i) append(&c, 1);
  }
  std::size_t finish() {
    if (to_ == nullptr) return 0;
    if (cut_) len_ = utf8Prefix(to_, len_);
    to_[len_] = '\0';
    return len_;
  }

 private:
  char* to_;
  std::size_t room_;
  std::size_t len_ = 0;
  bool cut_ = false;
};

struct Directive {
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  long long width = -1;      // -1: none
  long long precision = -1;  // -1: none
  int size = 0;              // -2 hh, -1 h, 0 none, 1 l or wider
  char conv = 0;
};

void padded(Out& out, const Directive& dir, const char* s, std::size_t n) {
  const std::size_t width = dir.width > 0 ? static_cast<std::size_t>(dir.width) : 0;
  const std::size_t pad = width > n ? width - n : 0;
  if (!dir.minus) out.fill(' ', pad);
  out.append(s, n);
  if (dir.minus) out.fill(' ', pad);
}

void putString(Out& out, const Directive& dir, const char* s) {
  if (s == nullptr) s = "";
  std::size_t n = std::strlen(s);
  if (dir.precision >= 0 && static_cast<std::size_t>(dir.precision) < n) {
    n = utf8Prefix(s, static_cast<std::size_t>(dir.precision));
  }
  padded(out, dir, s, n);
}

char* numberScratch() {
  static char scratch[kMsgBufferSize + 512];
  return scratch;
}
constexpr std::size_t kNumberScratchSize = kMsgBufferSize + 512;

// One numeric conversion through snprintf, with the value already of the
// type the rewritten conversion names.
template <class T>
void putNumber(Out& out, const Directive& dir, const char* length, T value) {
  char fmt[32];
  std::size_t k = 0;
  fmt[k++] = '%';
  if (dir.minus) fmt[k++] = '-';
  if (dir.plus) fmt[k++] = '+';
  if (dir.space) fmt[k++] = ' ';
  if (dir.hash) fmt[k++] = '#';
  if (dir.zero) fmt[k++] = '0';
  fmt[k++] = '*';
  fmt[k++] = '.';
  fmt[k++] = '*';
  for (const char* l = length; *l != '\0'; ++l) fmt[k++] = *l;
  fmt[k++] = dir.conv;
  fmt[k] = '\0';
  char* scratch = numberScratch();
  const int width = static_cast<int>(dir.width > 0 ? dir.width : 0);
  const int precision = static_cast<int>(dir.precision);
  const int n = std::snprintf(scratch, kNumberScratchSize, fmt, width, precision, value);
  if (n > 0) out.append(scratch, std::min(static_cast<std::size_t>(n), kNumberScratchSize - 1));
}

void putInteger(Out& out, const Directive& dir, long long v) {
  switch (dir.conv) {
    case 'd':
    case 'i':
      if (dir.size == -2) {
        putNumber(out, dir, "", static_cast<int>(static_cast<signed char>(v)));
      } else if (dir.size == -1) {
        putNumber(out, dir, "", static_cast<int>(static_cast<short>(v)));
      } else {
        putNumber(out, dir, "ll", v);
      }
      return;
    case 'c': {
      const char c = static_cast<char>(v);
      padded(out, dir, &c, c == '\0' ? 0 : 1);  // a zero byte would end the text
      return;
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      putNumber(out, dir, "", static_cast<double>(v));
      return;
    default: {  // u o x X p
      unsigned long long u;
      if (dir.size == -2) {
        u = static_cast<unsigned char>(v);
      } else if (dir.size == -1) {
        u = static_cast<unsigned short>(v);
      } else if (dir.size == 0 && v >= INT_MIN && v <= static_cast<long long>(UINT_MAX)) {
        // An int insert, as the caller's machine word: -1 is ffffffff.
        u = static_cast<unsigned>(v);
      } else {
        u = static_cast<unsigned long long>(v);
      }
      Directive s = dir;
      if (s.conv == 'p') {
        s.conv = 'x';
        s.hash = true;
      }
      putNumber(out, s, "ll", u);
      return;
    }
  }
}

long long clampField(long long v) { return v > kMaxField ? kMaxField : v; }

// Parses up to 9 digits at *p; -1 when there are none.
long long parseDigits(const char*& p) {
  if (*p < '0' || *p > '9') return -1;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

// An explicit "N$" at *p: advances past it and returns N, else -1.
long long parsePosition(const char*& p) {
  const char* q = p;
  const long long n = parseDigits(q);
  if (n < 0 || *q != '$') return -1;
  p = q + 1;
  return n;
}

const MsgArg* argAt(long long position, const MsgArg* args, std::size_t count) {
  if (args == nullptr || position < 1 || static_cast<unsigned long long>(position) > count) {
    return nullptr;
  }
  return &args[position - 1];
}

// The integer of a "*" field; a missing or text insert gives no field.
long long starValue(long long position, const MsgArg* args, std::size_t count) {
  const MsgArg* a = argAt(position, args, count);
  return a != nullptr && !a->isString() ? a->num() : LLONG_MIN;
}

}  // namespace

std::size_t msgFormatText(char* out_buf, std::size_t capacity, const char* format,
                          const MsgArg* args, std::size_t count) {
  Out out(out_buf, capacity);
  if (format == nullptr) return out.finish();
  long long sequence = 1;  // next position of a conversion without "N$"
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* run = p;
      while (*p != '\0' && *p != '%') ++p;
      out.append(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.append("%", 1);
      ++p;
      continue;
    }
    Directive dir;
    long long position = parsePosition(p);
    const bool explicit_position = position >= 0;
    for (;; ++p) {
      if (*p == '-') dir.minus = true;
      else if (*p == '+') dir.plus = true;
      else if (*p == ' ') dir.space = true;
      else if (*p == '#') dir.hash = true;
      else if (*p == '0') dir.zero = true;
      else break;
    }
    // A "*" takes an insert position of its own ("*N$", or the position
    // before the value's, which moves up by one).
    auto star = [&]() {
      ++p;
      long long at = parsePosition(p);
      if (at < 0) at = explicit_position ? position++ : sequence++;
      return starValue(at, args, count);
    };
    if (*p == '*') {
      const long long w = star();
      if (w != LLONG_MIN) {
        if (w < 0) dir.minus = true;
        dir.width = clampField(w < 0 ? (w == LLONG_MIN + 1 ? kMaxField : -w) : w);
      }
    } else {
      const long long w = parseDigits(p);
      if (w >= 0) dir.width = clampField(w);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const long long v = star();
        dir.precision = v == LLONG_MIN || v < 0 ? -1 : clampField(v);
      } else {
        const long long v = parseDigits(p);
        dir.precision = v < 0 ? 0 : clampField(v);
      }
    }
    for (; *p != '\0' && std::strchr("hlLqjzt", *p) != nullptr; ++p) {
      if (*p == 'h') dir.size = dir.size == -1 ? -2 : -1;
      else dir.size = 1;
    }
    dir.conv = *p;
    if (dir.conv == '\0' ||
        std::strchr("diouxXcsSCpneEfFgGaA", dir.conv) == nullptr) {
      // Not a conversion: shown as written.
      if (*p != '\0') ++p;
      out.append(start, static_cast<std::size_t>(p - start));
      continue;
    }
    ++p;
    if (!explicit_position) position = sequence++;
    if (dir.conv == 'n') continue;  // never writes through an insert
    if (dir.conv == 'S') dir.conv = 's';
    if (dir.conv == 'C') dir.conv = 'c';
    const MsgArg* a = argAt(position, args, count);
    if (a == nullptr) {
      // No insert for this position: the blank filler.
      Directive s = dir;
      s.precision = -1;
      putString(out, s, " ");
    } else if (dir.conv == 's') {
      if (a->isString()) {
        putString(out, dir, a->str());
      } else {
        char num[32];
        std::snprintf(num, sizeof num, "%lld", a->num());
        putString(out, dir, num);
      }
    } else if (a->isString()) {
      Directive s = dir;
      s.precision = -1;
      putString(out, s, a->str());
    } else {
      putInteger(out, dir, a->num());
    }
  }
  return out.finish();
}

bool msgHasIdentifierLine(const char* text, std::size_t length) {
  return text != nullptr && length >= 12 && text[0] == '\n' && text[5] == '-' &&
         text[9] == '\n';
}

std::string msgReflow(std::string_view text) {
  std::string out;
  if (text.size() < 10) return std::string(text);
  out.reserve(text.size() + text.size() * 3 / 4);
  out.append(text.substr(1, 8));
  std::size_t i = 10;
  int column = 10;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isWhite(c)) {
      if (c == '\n' && (i + 1 == n || text[i + 1] == '\n')) {
        // End of a paragraph (or of the text).
        out.push_back('\n');
        column = kFoldColumn;
        ++i;
      } else if (c == '\n' && text[i + 1] == ' ') {
        // A line that begins with a blank is kept exactly as it stands.
        std::size_t end = text.find('\n', i + 1);
        if (end == std::string_view::npos) end = n;
        out.push_back('\n');
        out.append(text.substr(i + 1, end - i - 1));
        column = kFoldColumn;
        i = end;
      } else {
        ++i;
      }
      continue;
    }
    // A word runs to the next white space; UTF-8 sequences have no white
    // space bytes, so they are never split. Columns count bytes.
    std::size_t end = i;
    while (end < n && !isWhite(static_cast<unsigned char>(text[end]))) ++end;
    const std::size_t word = end - i;
    if (static_cast<std::size_t>(column) + word >= kFoldColumn) {
      out.append("\n        ");
      column = 9;
    }
    out.push_back(' ');
    out.append(text.substr(i, word));
    column += static_cast<int>(std::min<std::size_t>(word + 1, INT_MAX / 2));
    i = end;
  }
  return out;
}

void msgInit() {
  MsgState& s = state();
  if (s.opened) return;
  int handle = kCatalogInvalid;
  const char* zc = std::getenv("ZEB_CATALOG");
  if (zc != nullptr && *zc != '\0') {
    std::error_code ec;
    const auto st = std::filesystem::status(zc, ec);
    if (!ec && std::filesystem::exists(st)) {
      // Says KDU_CATALOG for ZEB_CATALOG on purpose: trace lines keep their
      // exact text, so traces of every release read alike.
      QX_TRACE(kTraceSource, "msgInit attempting to open KDU_CATALOG file %s", zc);
      handle = catOpen(zc);
    }
  }
  const char* nls = std::getenv("NLSPATH");
  if (handle == kCatalogInvalid && nls != nullptr) {
    const char* lang = std::getenv("LANG");
    QX_TRACE(kTraceSource, "NLSPATH %d |%s|", static_cast<int>(std::strlen(nls)), nls);
    QX_TRACE(kTraceSource, "LANG %d |%s|", lang ? static_cast<int>(std::strlen(lang)) : 0,
             lang ? lang : "");
    const std::string_view list = nls;
    std::string path;
    std::size_t start = 0;
    while (handle == kCatalogInvalid && start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      if (catExpandElement(list.substr(start, end - start), kNlsCatalogName,
                           lang ? lang : "", &path)) {
        QX_TRACE(kTraceSource, "msgInit attempting to open NLSPATH file %s", path.c_str());
        handle = catOpen(path.c_str());
      }
      start = end + 1;
    }
  }
  if (handle == kCatalogInvalid) {
    QX_TRACE(kTraceSource, "msgInit attempting to open default catalog");
    handle = catOpen(kDefaultCatalogName);
  }
  if (handle != kCatalogInvalid) {
    s.catalog = handle;
    s.opened = true;
  }
}

void msgClose() {
  MsgState& s = state();
  if (s.catalog != kCatalogInvalid) catClose(s.catalog);
  s.catalog = kCatalogInvalid;
  s.opened = false;
}

namespace {

// The text of `number` in the default catalog, else the default table, else
// nullptr.
const char* lookup(int number) {
  MsgState& s = state();
  if (!s.opened) msgInit();
  return catGetText(s.catalog, 1, number, msgTableText(number));
}

// Formats `number` into out[0, capacity); a number without any text
// formats as a notice naming it.
std::size_t formatNumber(char* out, std::size_t capacity, const char* text, int number,
                         const MsgArg* args, std::size_t count) {
  if (text == nullptr) {
    QX_TRACE(kTraceSource, "Message %d has no text", number);
    const MsgArg n[] = {MsgArg(number)};
    return msgFormatText(out, capacity, kUnknownMessage, n, 1);
  }
  return msgFormatText(out, capacity, text, args, count);
}

// Steps shared by the destination variants: format into the caller's buffer
// at `at` (room bytes) and reflow what was written.
// The whole message is formatted and reflowed first, so that a cut at the
// end of a small buffer never changes how the part that fits is laid out.
void writeAt(char* at, std::size_t room, const char* text, int number, const MsgArg* args,
             std::size_t count) {
  if (room == 0) return;
  std::string formatted(kMsgBufferSize, '\0');
  formatted.resize(formatNumber(formatted.data(), formatted.size(), text, number, args, count));
  if (msgHasIdentifierLine(formatted.data(), formatted.size())) {
    formatted = msgReflow(formatted);
  }
  Out out(at, room);
  out.append(formatted.data(), formatted.size());
  out.finish();
}

// Where a destination's text ends; nullptr when its buffer holds no
// terminated text (nothing may be written then).
char* endOf(char* dest, std::size_t capacity) {
  const void* zero = std::memchr(dest, '\0', capacity);
  return zero == nullptr ? nullptr : static_cast<char*>(const_cast<void*>(zero));
}

}  // namespace

const char* msgGetv(int number, const MsgArg* args, std::size_t count) {
  if (number == 0) std::exit(-1);
  memoryProbe();
  MsgState& s = state();
  s.buffer[0] = '\0';
  const char* text = lookup(number);
  const std::size_t n = formatNumber(s.buffer, sizeof s.buffer, text, number, args, count);
  if (msgHasIdentifierLine(s.buffer, n) && std::getenv("QX_MSG_NOFLOW") == nullptr) {
    s.flow = msgReflow(std::string_view(s.buffer, n));
    return s.flow.c_str();
  }
  return s.buffer;
}

const char* msgDefaultText(int number) {
  const char* text = lookup(number);
  return text != nullptr ? text : "";
}

const char* msgRSSFormat(const char* catalog_path, int number) {
  MsgState& s = state();
  QX_TRACE(kTraceSource, "Entering msgRSSFormat");
  if (catalog_path == nullptr) {
    QX_TRACE(kTraceSource, "No msgCat specified");
    QX_TRACE(kTraceSource, "Exiting msgRSSFormat");
  } else {
    QX_TRACE(kTraceSource, "Attempting to open catalog file %s", catalog_path);
    const int handle = catOpen(catalog_path);
    if (handle != kCatalogInvalid) {
      QX_TRACE(kTraceSource, "Exiting msgRSSFormat");
      s.rss_text = catGetText(handle, 1, number, "Error reading catalog file");
      // The same name gives the same handle: closing the default catalog
      // here would leave every later message without it.
      if (handle != s.catalog) catClose(handle);
      return s.rss_text.c_str();
    }
    QX_TRACE(kTraceSource, "Error opening catalog file %s", catalog_path);
    QX_TRACE(kTraceSource, "Using default catalog");
  }
  return msgDefaultText(number);
}

int msgGetIntoV(char* dest, std::size_t capacity, int number, const MsgArg* args,
                std::size_t count) {
  if (dest == nullptr || capacity == 0) return number;
  memoryProbe();
  char* end = endOf(dest, capacity);
  if (end == nullptr) return number;
  writeAt(end, capacity - static_cast<std::size_t>(end - dest), lookup(number), number, args,
          count);
  return number;
}

int msgGetAtV(char* dest, std::size_t capacity, int number, const MsgArg* args,
              std::size_t count) {
  if (dest == nullptr || capacity == 0) return number;
  memoryProbe();
  writeAt(dest, capacity, lookup(number), number, args, count);
  return number;
}

int msgFormatFromV(const char* catalog_path, char* dest, std::size_t capacity, int number,
                   const MsgArg* args, std::size_t count) {
  if (dest == nullptr || capacity == 0) return number;
  memoryProbe();
  char* end = endOf(dest, capacity);
  if (end == nullptr) return number;
  // A copy: the text may live in storage the formatting reuses.
  MsgState& s = state();
  s.scratch = msgRSSFormat(catalog_path, number);
  writeAt(end, capacity - static_cast<std::size_t>(end - dest), s.scratch.c_str(), number, args,
          count);
  return number;
}

int msgLanguageNumber(const char* code) {
  static const char* const kCodes[] = {"esp", "ptb", "deu", "des", "fra",
                                       "ita", "jpn", "kor", "chs", "cht"};
  if (code == nullptr) return 1;
  for (int i = 0; i < 10; ++i) {
    if (std::strcmp(code, kCodes[i]) == 0) return i + 2;
  }
  return 1;
}

}  // namespace qx
