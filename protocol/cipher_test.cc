#include "protocol/cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "common/qx_exception.h"

namespace qx {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

TEST(Cipher, KnownAnswerVectors) {
  struct Case {
    const char* name;
    std::uint32_t key[4];
    Bytes plain;
    Bytes enciphered;
  };
  const Case kCases[] = {
      // The published TEA vector: all-zero key and block.
      {"zero key, zero block",
       {0, 0, 0, 0},
       Bytes(8, 0),
       {0x41, 0xEA, 0x3A, 0x0A, 0x94, 0xBA, 0xA9, 0x40}},
      // Shows the byte order: plain words are read little-endian
      // (y = 0x04030201, z = 0x08070605), enciphered words written big-endian.
      {"byte order",
       {1, 2, 3, 4},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {0x63, 0xC0, 0x1E, 0xDC, 0x94, 0xA8, 0x49, 0x70}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.plain;
    cipher_detail::encipherWithKey(buf.data(), buf.size(), c.key);
    EXPECT_EQ(c.enciphered, buf);
    cipher_detail::decipherWithKey(buf.data(), buf.size(), c.key);
    EXPECT_EQ(c.plain, buf);
  }
}

TEST(Cipher, KeyTableIsTheReleasedOne) {
  // Credentials files and peers depend on every word of the table: rebuild it
  // the way it was made (SplitMix64 from 20261212, upper halves) and check
  // each index enciphers with exactly those words.
  std::uint64_t x = 20261212;
  std::uint32_t table[256];
  for (std::uint32_t& word : table) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    word = static_cast<std::uint32_t>(z >> 32);
  }
  const Bytes plain = randomBytes(16, 5);
  for (int index = 0; index <= 250; index += 2) {
    SCOPED_TRACE(index);
    Bytes want = plain;
    cipher_detail::encipherWithKey(want.data(), want.size(), &table[index]);
    Bytes got = plain;
    Encipher(got.data(), got.size(), index);
    EXPECT_EQ(want, got);
  }
}

TEST(Cipher, RoundTripsForEveryIndexAndLeavesTheTailAlone) {
  for (int index = 0; index <= 250; index += 2) {
    SCOPED_TRACE(index);
    const Bytes plain = randomBytes(20, static_cast<unsigned>(index) + 1);
    Bytes buf = plain;
    Encipher(buf.data(), 20, index);
    // Bytes 16..19 are not a whole block.
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(buf.begin() + 16, buf.end()));
    EXPECT_NE(Bytes(plain.begin(), plain.begin() + 8), Bytes(buf.begin(), buf.begin() + 8));
    EXPECT_NE(Bytes(plain.begin() + 8, plain.begin() + 16),
              Bytes(buf.begin() + 8, buf.begin() + 16));
    Decipher(buf.data(), 20, index);
    EXPECT_EQ(plain, buf);
  }
}

TEST(Cipher, BuffersShorterThanOneBlockStayUnchanged) {
  for (std::size_t len = 0; len < 8; ++len) {
    SCOPED_TRACE(len);
    const Bytes plain = randomBytes(len + 1, 7);
    Bytes buf = plain;
    Encipher(buf.data(), len, 4);
    EXPECT_EQ(plain, buf);
    Decipher(buf.data(), len, 4);
    EXPECT_EQ(plain, buf);
  }
}

TEST(Cipher, KeysDifferBetweenIndexes) {
  // Neighbouring indexes share two table words; they must still give
  // different cipher text, and the wrong index must not decipher.
  const Bytes plain = randomBytes(16, 99);
  std::set<Bytes> seen;
  for (int index = 0; index <= 250; index += 2) {
    Bytes buf = plain;
    Encipher(buf.data(), buf.size(), index);
    seen.insert(buf);
    Decipher(buf.data(), buf.size(), index == 0 ? 2 : index - 2);
    EXPECT_NE(plain, buf) << index;
  }
  EXPECT_EQ(126u, seen.size());
}

TEST(Cipher, RefusesKeyIndexesOutsideTheTable) {
  struct Case {
    int index;
    bool valid;
  };
  const Case kCases[] = {{0, true},    {2, true},    {250, true},     {1, false},
                         {249, false}, {251, false}, {252, false},    {254, false},
                         {257, false}, {-2, false},  {1 << 30, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.valid, validKeyIndex(c.index));
    if (c.valid) continue;
    Bytes buf = randomBytes(16, 3);
    const Bytes before = buf;
    EXPECT_THROW(Encipher(buf.data(), buf.size(), c.index), QXException);
    EXPECT_THROW(Decipher(buf.data(), buf.size(), c.index), QXException);
    EXPECT_EQ(before, buf);
  }
}

TEST(Cipher, NewKeyIndexIsAlwaysAUsableIndex) {
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) {
    int index = newKeyIndex();
    ASSERT_TRUE(validKeyIndex(index)) << index;
    seen.insert(index);
  }
  // Drawn from the whole range, not stuck on a few values.
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace qx
