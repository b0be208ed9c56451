#pragma once
// Numbered messages: the default table, catalog files and the positional
// formatter. The formatted text lives in a process-wide buffer that the next
// call overwrites; copy it to keep it (QXException does).

#include <cstddef>
#include <cstdint>
#include <string>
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
// message buffer (reflowed where the text has an identifier line).
const char* msgGetv(int number, const MsgArg* args, std::size_t count);

template <class... A>
const char* msgGet(int number, const A&... inserts) {
  const MsgArg args[] = {MsgArg(inserts)..., MsgArg(nullptr)};
  return msgGetv(number, args, sizeof...(A));
}

}  // namespace qx
