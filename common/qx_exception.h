#pragma once
// QXException: the one exception type of the programs. Carries the formatted
// text of a numbered message (copied at once, since the message buffer is
// reused) and, where the raiser gives one, the message number as its code.

#include <string>

#include "common/msg.h"

namespace qx {

class QXException {
 public:
  QXException();
  explicit QXException(const char* text);
  QXException(int code_value, const char* text);
  QXException(const QXException& other);
  QXException& operator=(const QXException& other);
  virtual ~QXException();

  const char* getMessage() const;
  void markForwarded();

  int code = -1;       // message number, or -1 when the raiser gave none
  int forwarded = 0;   // 1 once marked as forwarded to the peer

 private:
  std::string message_;
};

// Raise message `number` without a code (code -1).
template <class... A>
[[noreturn]] void raiseMsg(int number, const A&... inserts) {
  throw QXException(msgGet(number, inserts...));
}

// Raise message `number` with the number itself as the code.
template <class... A>
[[noreturn]] void raiseMsgCoded(int number, const A&... inserts) {
  throw QXException(number, msgGet(number, inserts...));
}

}  // namespace qx
