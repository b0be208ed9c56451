#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each form writes its bytes in its order and reads back what it wrote, at
// the extremes and with every byte distinct (a swapped pair shows).
TEST(ByteOrder, WritesInItsOrderAndReadsItBack) {
  std::uint8_t b[8] = {};

  putBe32(b, 0x01BEF981);  // the frame magic 29292929
  EXPECT_EQ((Bytes{0x01, 0xBE, 0xF9, 0x81}), Bytes(b, b + 4));
  EXPECT_EQ(29292929u, getBe32(b));

  putBe64(b, 0x0102030405060708ull);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(b, b + 8));
  EXPECT_EQ(0x0102030405060708ull, getBe64(b));

  putLe32(b, 0x01020304);
  EXPECT_EQ((Bytes{4, 3, 2, 1}), Bytes(b, b + 4));
  EXPECT_EQ(0x01020304u, getLe32(b));
  EXPECT_EQ(0x0304, getLe16(b));

  for (std::uint64_t v : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x8000000000000001}}) {
    SCOPED_TRACE(v);
    putBe32(b, static_cast<std::uint32_t>(v));
    EXPECT_EQ(static_cast<std::uint32_t>(v), getBe32(b));
    putBe64(b, v);
    EXPECT_EQ(v, getBe64(b));
    putLe16(b, static_cast<std::uint16_t>(v));
    EXPECT_EQ(static_cast<std::uint16_t>(v), getLe16(b));
    putLe32(b, static_cast<std::uint32_t>(v));
    EXPECT_EQ(static_cast<std::uint32_t>(v), getLe32(b));
  }
}

}  // namespace
}  // namespace qx
