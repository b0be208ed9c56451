#pragma once
// Integers in byte buffers, with the byte order spelled out once.
//
// Big-endian (most significant byte first): every integer the wire carries
// (frame header words, unit headers, integer units), the cipher's enciphered
// words and the trace collector's length prefix.
// Little-endian: the catalog file's fields and the cipher's plain words.

#include <cstdint>

namespace qx {

constexpr void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr void putBe64(std::uint8_t* p, std::uint64_t v) {
  putBe32(p, static_cast<std::uint32_t>(v >> 32));
  putBe32(p + 4, static_cast<std::uint32_t>(v));
}

constexpr std::uint32_t getBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

constexpr std::uint64_t getBe64(const std::uint8_t* p) {
  return std::uint64_t{getBe32(p)} << 32 | getBe32(p + 4);
}

constexpr void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void putLe32(std::uint8_t* p, std::uint32_t v) {
  putLe16(p, static_cast<std::uint16_t>(v));
  putLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint16_t getLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

constexpr std::uint32_t getLe32(const std::uint8_t* p) {
  return std::uint32_t{getLe16(p)} | std::uint32_t{getLe16(p + 2)} << 16;
}

}  // namespace qx
