// TEA over the whole 8-byte blocks of a buffer, with the key taken from the
// table below.
#include "protocol/cipher.h"

#include <cstdlib>
#include <ctime>

#include "common/byte_order.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"

namespace qx {

namespace {

// Every trace this file writes carries this source name.
constexpr char kTraceSource[] = "\\int\\connectors\\src\\kduciph";

// Added to the round sum once per cycle while enciphering, and taken off once per cycle while
// deciphering.
constexpr std::uint32_t kDelta = 0x9E3779B9u;
constexpr std::uint32_t kDecipherSum = 0xC6EF3720u;  // 32 * kDelta
// Each cycle updates both halves of the block, y first and then z.
constexpr int kCycles = 32;
// Index 250 uses table words 250..253, the last even start at or below this bound.
constexpr int kHighestIndex = 250;

// The shared key table. Every program carries the same words: each deciphers
// what another enciphered, and credentials files written by any release are
// read with them. NEVER change a value once released.
//
// Made once with SplitMix64 (increment 0x9E3779B97F4A7C15, mixers
// 0xBF58476D1CE4E5B9 and 0x94D049BB133111EB, shifts 30/27/31) seeded with the
// decimal 20261212: word i is the upper 32 bits of the (i+1)-th output.
constexpr std::uint32_t kKeyTable[256] = {
    0x9EDD4A23, 0x3015DE73, 0xC07160E2, 0xF42BB50B, 0xF5AC5713, 0x98F3C455, 0x254D1964, 0xAB90CDD9,
    0xA6BDCB8A, 0xF7F8F8A8, 0x7BE9248B, 0x0E62AE6F, 0x1DA04CCF, 0x4C9A1E1F, 0x11255D5E, 0x11034FC5,
    0x96E2D54A, 0xEDF2D040, 0x12AEB3CE, 0x5AC8CDFC, 0x7514EA73, 0x567D2B68, 0xDF22E3DB, 0x92FFA24A,
    0x71C6590A, 0x3E2F941F, 0x899CDD26, 0xC4AF2ADB, 0xD2A95DC6, 0x59F6847C, 0xC525A620, 0x7701AE53,
    0x4B7E6294, 0xC3393386, 0x12509F67, 0xFE1F3033, 0x4739BCE7, 0x7877328C, 0x859AA934, 0x804707DD,
    0xAF12F6D8, 0xBDF4C018, 0x1CC889FD, 0x80BE8086, 0x66C6E7D0, 0x0E7CFC77, 0xC7A87116, 0x1F5F4CFC,
    0x2DE3DDA3, 0x6006CED1, 0xC0CE7D26, 0xB4D978DE, 0x54E2FFC1, 0x2C75BF87, 0x2FC81DC4, 0x8EF3FF95,
    0x45DC0E71, 0x00F6B2BA, 0x43D5E9C6, 0x9AFAA354, 0x9A1461BB, 0x11A7FC2F, 0xA77F6BB9, 0x6AE3DF37,
    0x1126FC9E, 0x5595AEB0, 0x74A942A2, 0xD9756050, 0x3096ED51, 0x03F6015B, 0x02E4375F, 0xB584E118,
    0xFEFC9360, 0xD1DAF4FA, 0x06212FF1, 0x5C2FED7D, 0x7DDD202A, 0x1C854E3D, 0xF049B843, 0xE7659D87,
    0xAD94A2A8, 0x09B0C86A, 0xACD1C96E, 0x79385401, 0xFFB53AC5, 0xB09F1E41, 0xF46FF5AF, 0x530C49F5,
    0xF595D6F5, 0x0B27586E, 0x24386472, 0xFCCB1AFC, 0x5583131E, 0xB2BEF783, 0xDAF91D81, 0x789B1C8D,
    0x7B2F5BF7, 0x6549EFA2, 0xD68B14BE, 0x0FAB34A6, 0x5256949A, 0x16A725CD, 0x821ACFAF, 0xD486D083,
    0x8B17234E, 0x95BD5A71, 0x0E60A21F, 0x88C04E84, 0x6B50939D, 0x8DC91DE9, 0x08348B30, 0xEDF295D7,
    0x17F284B3, 0x56910526, 0x478FB76F, 0x8E92EF3A, 0xD6CE67D3, 0x5CB85953, 0xE470D872, 0x57AFAE58,
    0x8B5A330A, 0x8CF50E9F, 0xE7A9EB7C, 0x669D78A5, 0x803A48F2, 0x490DDBE2, 0x7C5999B6, 0x71BC5858,
    0x9337ABD0, 0x1CA91DA8, 0x8D7F981C, 0x03ABAB31, 0x0202E4FC, 0x42F8AE2A, 0x1B5F48D5, 0xC5DCAEFC,
    0x217C754B, 0xEE77474E, 0x3277DC89, 0x62BD9950, 0x005961CA, 0x3708022E, 0x0F4B63C3, 0xC5965938,
    0xD823A220, 0xDDDA161C, 0x43974BE6, 0x95BBB1F0, 0xFB451E76, 0xF4B39E1B, 0xD72FC02A, 0x35F3433E,
    0xDCB929EB, 0xEE6543D5, 0xE246596F, 0xE0AFDB1B, 0x93722480, 0xA7F155E3, 0x77C7B90B, 0x452DDD05,
    0x716FB7D7, 0xE6D82F49, 0xA4B356AA, 0x99821D78, 0x8B232507, 0xB4D63BD2, 0x8492844C, 0xF176D01C,
    0xCA60820B, 0x3E8DECD2, 0x2BB661D3, 0x19323219, 0xCEBFD538, 0x50E66847, 0x6F123B0A, 0x4040628F,
    0x4BCBE1E9, 0xECC929F3, 0xC5D7332D, 0x6D08BD8A, 0xA41E666F, 0x58664816, 0x8EB1E89F, 0x3BF0C5F9,
    0x0581261E, 0xFFBD8C02, 0xD6431F87, 0x44C2B732, 0xE64BB35F, 0xD15A42FB, 0xF3AF9F12, 0x1778CBF2,
    0xA1A27731, 0x82DD5AE0, 0x4CD5D6B0, 0xDF47DC19, 0x4B9230B4, 0x985D2A22, 0x7F5C44C3, 0x45E821C2,
    0x9418996C, 0xFB567984, 0xE576C3B5, 0x191DE822, 0xA5F8E306, 0x8BAC73C0, 0x26ABC41D, 0x1999AC89,
    0xF0D9E41E, 0x3663B21D, 0x16B44075, 0x3A0D38F2, 0xB1EB899D, 0xE1858710, 0x8534AE01, 0x9DFBABA8,
    0x4AC4D6F0, 0x7B936BFC, 0x67002EE7, 0xA99E2E4B, 0x8BC52CF8, 0x0B858F23, 0x839BB5F6, 0x405C2D37,
    0x9C90142E, 0xC5315F68, 0xF5ACBF78, 0x9F861058, 0xD2C38A7F, 0x999A3397, 0x53D93244, 0xE31E17CC,
    0x2AF0F15F, 0x08F8D387, 0xA1A4AA21, 0x796E2B72, 0xD7266460, 0xD6A68BCC, 0x2D8622FD, 0x1773F1A8,
    0x1F7C8618, 0x5375CC7F, 0xD7A28CCD, 0x5C2F2F95, 0x10B9DFD3, 0xCE5C9D2B, 0xC51DBE33, 0x10A7B0B7,
    0x6C5F7E9B, 0x0D6C3178, 0x00319B45, 0x1D04548E, 0x1D791EBA, 0x4D7FE7AC, 0xF919C994, 0xFDAFBCD0,
};

// Set by the first newKeyIndex call, so srand runs once per process and later calls continue the
// same sequence.
bool g_seeded = false;

// The index is checked before any address is formed, so a bad one raises (with 250 and the index
// given) before a cipher routine can touch the buffer.
const std::uint32_t* keyAt(int key_index) {
  if (!validKeyIndex(key_index)) raiseMsg(msg::kInvalidPacket, kHighestIndex, key_index);
  return &kKeyTable[key_index];
}

}  // namespace

namespace cipher_detail {

void encipherWithKey(unsigned char* buf, std::size_t len, const std::uint32_t key[4]) {
  const std::uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
  // Only whole blocks are processed: for len 20 the blocks start at 0 and 8 and bytes 16..19 stay
  // as they were; for len below 8 the loop never runs.
  for (std::size_t b = 0; b + 8 <= len; b += 8) {
    unsigned char* block = buf + b;
    std::uint32_t y = getLe32(block);
    std::uint32_t z = getLe32(block + 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < kCycles; ++i) {
      sum += kDelta;
      y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
      // z is mixed with the y value this same cycle has just produced, so the decipher loop must
      // undo z before y.
      z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    // Plain words are read little-endian but written back big-endian, so the enciphered bytes keep
    // this fixed byte order.
    putBe32(block, y);
    putBe32(block + 4, z);
  }
}

void decipherWithKey(unsigned char* buf, std::size_t len, const std::uint32_t key[4]) {
  const std::uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
  // This walks the same whole blocks as encipherWithKey, so the trailing bytes it left alone stay
  // unchanged here too.
  for (std::size_t b = 0; b + 8 <= len; b += 8) {
    unsigned char* block = buf + b;
    std::uint32_t y = getBe32(block);
    std::uint32_t z = getBe32(block + 4);
    // The sum starts at the value the enciphering loop ends with and goes down to 0, so the cycles
    // run in reverse.
    std::uint32_t sum = kDecipherSum;
    for (int i = 0; i < kCycles; ++i) {
      z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
      y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
      sum -= kDelta;
    }
    // Writing little-endian undoes the big-endian write of enciphering and gives back the original
    // plain bytes.
    putLe32(block, y);
    putLe32(block + 4, z);
  }
}

}  // namespace cipher_detail

// Examples: 0 and 250 pass; 251 fails as odd, 252 as too high, and -2 as negative.
bool validKeyIndex(int index) { return index >= 0 && index <= kHighestIndex && index % 2 == 0; }

int newKeyIndex() {
  if (!g_seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_seeded = true;
  }
  // rand() % 252 gives 0..251, and clearing the low bit turns 251 into 250 and 1 into 0, so the
  // result is always even and between 0 and 250.
  int index = (std::rand() % 252) & ~1;
  QX_TRACE(kTraceSource, "index is %d", index);
  return index;
}

// keyAt raises for a bad index before any block is changed, so on failure the buffer keeps its
// plain bytes.
void Encipher(unsigned char* buf, std::size_t len, int key_index) {
  cipher_detail::encipherWithKey(buf, len, keyAt(key_index));
  QX_TRACE(kTraceSource, "End Encipher");
}

// The caller must pass the same index the sender enciphered with; a different valid index still
// runs and does not give back the plain bytes.
void Decipher(unsigned char* buf, std::size_t len, int key_index) {
  cipher_detail::decipherWithKey(buf, len, keyAt(key_index));
  QX_TRACE(kTraceSource, "End Decipher");
}

}  // namespace qx
