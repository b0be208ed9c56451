// Placeholder until the message catalog lands.
#include "common/msg.h"

#include <cstdio>

namespace qx {
const char* msgGetv(int number, const MsgArg*, std::size_t) {
  static char buf[64];
  std::snprintf(buf, sizeof buf, "message %d\n", number);
  return buf;
}
}  // namespace qx
