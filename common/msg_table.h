#pragma once
// The default message table compiled into every program: message number to
// its stored text (unformatted, with its identifier line where it has one).

namespace qx {

// Entries 0 to kMsgTableSize - 1; entry 0 is not a message.
constexpr int kMsgTableSize = 239;

// The stored text of `number`, or nullptr outside 1 to kMsgTableSize - 1.
const char* msgTableText(int number);

}  // namespace qx
