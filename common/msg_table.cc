// The default message table: the text of every message number, built into
// each program and used whenever no catalog file supplies one. The texts are
// written once, in common/messages.src; the build generates
// msg_table_texts.inc from it (tools/msg_table_gen_main.cc), and zebgencat
// compiles the same file into a catalog. Numbers and identifiers are fixed
// for ever; translated catalogs are indexed by them.
#include "common/msg_table.h"

#include <iterator>

namespace qx {
namespace {

// Indexed by message number; entry 0 is not a message.
const char* const kTable[] = {
#include "common/msg_table_texts.inc"
};
static_assert(std::size(kTable) == kMsgTableSize,
              "common/messages.src holds a text for each number below kMsgTableSize");

}  // namespace

const char* msgTableText(int number) {
  if (number <= 0 || number >= kMsgTableSize) return nullptr;
  return kTable[number];
}

}  // namespace qx
