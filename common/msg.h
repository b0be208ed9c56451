#pragma once
// Numbered messages: the default table, catalog files and the positional
// formatter. The formatted text lives in a process-wide buffer that the next
// call overwrites; copy it to keep it (QXException does).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qx {

// One insert: a string (a null pointer prints as empty text) or an integer.
class MsgArg {
 public:
  MsgArg(const char* s) : str_(s), is_str_(true) {}                // NOLINT
  MsgArg(const std::string& s) : str_(s.c_str()), is_str_(true) {}  // NOLINT
  MsgArg(std::nullptr_t) : str_(nullptr), is_str_(true) {}          // NOLINT
  template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
  MsgArg(T v) : num_(static_cast<long long>(v)), is_str_(false) {}  // NOLINT

  bool isString() const { return is_str_; }
  const char* str() const { return str_; }
  long long num() const { return num_; }

 private:
  const char* str_ = nullptr;
  long long num_ = 0;
  bool is_str_ = false;
};

// Formats message `number` with `count` inserts; returns the process-wide
// message buffer (reflowed where the text has an identifier line, unless
// QX_MSG_NOFLOW is set). Number 0 ends the process with exit code -1; a
// number without a text anywhere formats as a notice that names it.
const char* msgGetv(int number, const MsgArg* args, std::size_t count);

template <class... A>
const char* msgGet(int number, const A&... inserts) {
  const MsgArg args[] = {MsgArg(inserts)..., MsgArg(nullptr)};
  return msgGetv(number, args, sizeof...(A));
}

// Opens the default catalog unless one is open: ZEB_CATALOG, then each
// ':'-separated element of NLSPATH (%N is "rezUre.cat", %L the whole of LANG),
// then "zeb.cat". Silent when none opens; the next message tries again.
void msgInit();

// Closes the default catalog; the next message searches again.
void msgClose();

// The unformatted text of `number`: from the default catalog, else the
// default table; "" for a number that has neither.
const char* msgDefaultText(int number);

// The text of `number` from the catalog file `catalog_path` (null: the
// default catalog). Valid until the next call.
const char* msgRSSFormat(const char* catalog_path, int number);

// 1 for "enu" and any unknown code; 2 to 11 for "esp", "ptb", "deu", "des",
// "fra", "ita", "jpn", "kor", "chs", "cht".
int msgLanguageNumber(const char* code);

// Destination variants. `dest` is a C string in a buffer of `capacity`
// bytes; the formatted message (reflowed when it has an identifier line,
// whatever QX_MSG_NOFLOW says) is appended to its text, or for msgGetAt
// written at its start, and cut where the buffer ends, never beyond it. A
// null destination is left alone. They return `number`.
int msgGetIntoV(char* dest, std::size_t capacity, int number, const MsgArg* args,
                std::size_t count);
int msgGetAtV(char* dest, std::size_t capacity, int number, const MsgArg* args,
              std::size_t count);
// Appends the message `number` of the catalog file `catalog_path` (see
// msgRSSFormat) to `dest`, formatted and reflowed.
int msgFormatFromV(const char* catalog_path, char* dest, std::size_t capacity, int number,
                   const MsgArg* args, std::size_t count);

template <class... A>
int msgGetInto(char* dest, std::size_t capacity, int number, const A&... inserts) {
  const MsgArg args[] = {MsgArg(inserts)..., MsgArg(nullptr)};
  return msgGetIntoV(dest, capacity, number, args, sizeof...(A));
}

template <class... A>
int msgGetAt(char* dest, std::size_t capacity, int number, const A&... inserts) {
  const MsgArg args[] = {MsgArg(inserts)..., MsgArg(nullptr)};
  return msgGetAtV(dest, capacity, number, args, sizeof...(A));
}

template <class... A>
int msgFormatFrom(const char* catalog_path, char* dest, std::size_t capacity, int number,
                  const A&... inserts) {
  const MsgArg args[] = {MsgArg(inserts)..., MsgArg(nullptr)};
  return msgFormatFromV(catalog_path, dest, capacity, number, args, sizeof...(A));
}

// The building blocks, for tools and tests.
//
// Size of the message buffer, terminating zero included.
constexpr std::size_t kMsgBufferSize = 31000;

// Positional formatting of `format` with typed inserts into `out` (capacity
// bytes, always zero-terminated when capacity > 0; a longer result is cut
// without splitting a UTF-8 sequence). Returns the length written.
// "%N$" picks insert N; "*" widths take an insert position of their own; a
// null string prints as nothing; a conversion with no insert prints the
// blank filler " " (also for numeric conversions); an insert of the other
// type prints as text (a string) or in decimal (a number); "%n" prints
// nothing and writes nothing.
std::size_t msgFormatText(char* out, std::size_t capacity, const char* format,
                          const MsgArg* args, std::size_t count);

// True when `text` starts with an identifier line ("\nZEBE-001\n...").
bool msgHasIdentifierLine(const char* text, std::size_t length);

// The compact layout of a text with an identifier line: identifier, then
// the words wrapped before column 79 with eight-blank continuation lines;
// paragraph breaks and lines that begin with a blank are kept.
std::string msgReflow(std::string_view text);

}  // namespace qx
