#include "protocol/big_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qx {
namespace {

// Each width writes the most significant byte first and reads back what it
// wrote, at the extremes and with every byte distinct (a swapped pair shows).
TEST(BigEndian, WritesMostSignificantByteFirstAndReadsItBack) {
  std::uint8_t b[8] = {};

  putBe16(b, 0x0102);
  EXPECT_EQ((std::vector<std::uint8_t>{0x01, 0x02}), std::vector<std::uint8_t>(b, b + 2));
  EXPECT_EQ(0x0102, getBe16(b));

  putBe32(b, 0x01BEF981);  // the frame magic 29292929
  EXPECT_EQ((std::vector<std::uint8_t>{0x01, 0xBE, 0xF9, 0x81}),
            std::vector<std::uint8_t>(b, b + 4));
  EXPECT_EQ(29292929u, getBe32(b));

  putBe64(b, 0x0102030405060708ull);
  EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}),
            std::vector<std::uint8_t>(b, b + 8));
  EXPECT_EQ(0x0102030405060708ull, getBe64(b));

  for (std::uint64_t v : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x8000000000000001}}) {
    SCOPED_TRACE(v);
    putBe16(b, static_cast<std::uint16_t>(v));
    EXPECT_EQ(static_cast<std::uint16_t>(v), getBe16(b));
    putBe32(b, static_cast<std::uint32_t>(v));
    EXPECT_EQ(static_cast<std::uint32_t>(v), getBe32(b));
    putBe64(b, v);
    EXPECT_EQ(v, getBe64(b));
  }
}

}  // namespace
}  // namespace qx
