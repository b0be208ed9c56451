#pragma once
// The cipher of the wire protocol and of the credentials file: TEA (64-bit
// blocks, 128-bit key, 32 cycles, delta 0x9E3779B9) applied in place to the
// whole 8-byte blocks of a buffer; the trailing 0..7 bytes stay as they are.
// Plain blocks are read as little-endian words, enciphered blocks are written
// as big-endian words. The key for index i is words i..i+3 of a fixed key
// table compiled into every program.
//
// Process-wide state: only the mark that the random generator was seeded.

#include <cstddef>
#include <cstdint>

namespace qx {

// True only for a usable key index: an even number from 0 to 250. A receiver
// refuses any index other than kNotEnciphered (protocol/wire.h) that fails
// this.
bool validKeyIndex(int index);

// A random key index (even, 0..250); seeds the generator from the time on the
// first call of the process.
int newKeyIndex();

// Enciphers / deciphers the whole 8-byte blocks of buf[0..len) in place with
// the key of `key_index`. An index that fails validKeyIndex would address
// words beyond the table: it raises QXException 47 (ZEBE-015) and leaves the
// buffer untouched.
void Encipher(unsigned char* buf, std::size_t len, int key_index);
void Decipher(unsigned char* buf, std::size_t len, int key_index);

namespace cipher_detail {
// The same block transforms with an explicit key k0..k3 (for known-answer
// tests).
void encipherWithKey(unsigned char* buf, std::size_t len, const std::uint32_t key[4]);
void decipherWithKey(unsigned char* buf, std::size_t len, const std::uint32_t key[4]);
}  // namespace cipher_detail

}  // namespace qx
