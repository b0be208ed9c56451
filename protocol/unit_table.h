#pragma once
// Unit tables: each packet class describes its units once, as a constexpr
// array of UnitDesc in wire order, and both directions follow that one
// description: Packet::packUnits writes the header unit, the table's units
// in table order and the terminator; Packet::unpackUnits stores every
// received unit into the field its descriptor names (by code, in any order;
// unknown codes are skipped). The header unit and the terminator are common
// to every class and not in the tables. The tables are constants, so both
// walks are settled when compiling: a packet is built and parsed by
// straight-line code, as fast as if each unit were written out by hand.
//
// The field's type fixes the unit's size and how it is read back:
//   std::string            text and its zero byte; read up to the first
//                          zero byte inside the unit
//   std::optional<string>  the same, for a text that may be unset
//   std::vector<string>    one text unit per entry; received entries append
//   std::int32_t           4 bytes big-endian; a shorter unit reads as the
//                          big-endian number of its bytes
//   CommandByte            1 byte, the command's low byte
//   std::vector<uint8_t>   raw bytes; a received unit replaces them
//   ChunkBytes             raw bytes; received units append (file chunks)
// The packets set no size of their own on any unit: every received unit is
// bounded by the body, whose length is capped (maxBodyLength()).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/packet.h"
#include "protocol/wire.h"

namespace qx {

// When a unit is written.
enum class Send {
  kAlways,       // always; an unset optional text goes as an empty text
  kWhenSet,      // only when the optional text is set
  kUnlessValue,  // only when the integer is not UnitDesc::unsent
};

// CommPacket's command, sent as its low byte. Read back from the unit's
// fourth byte when it has four or more (a peer that sent a whole integer),
// else from its first.
template <class P>
struct CommandByte {
  int P::*field;
};

// A file chunk: every received unit appends to the field; a memory failure
// raises ZEBE-057.
template <class P>
struct ChunkBytes {
  std::vector<std::uint8_t> P::*field;
};

template <class P>
using UnitField =
    std::variant<std::string P::*, std::optional<std::string> P::*, std::vector<std::string> P::*,
                 std::int32_t P::*, CommandByte<P>, std::vector<std::uint8_t> P::*, ChunkBytes<P>>;

// One unit of packet class P; Code is the class's unit-code enum (wire.h).
template <class P, class Code>
struct UnitDesc {
  Code code;
  UnitKind kind;
  UnitField<P> field;
  Send send = Send::kAlways;
  // Send::kUnlessValue: the value of the integer that is not sent.
  std::int32_t unsent = 0;
  // A received text goes here in place of `field` (a peer's host name must
  // not overwrite the own one).
  std::string P::*received_into = nullptr;
  // The data is cleared in the packet buffer once copied out (passwords
  // must not linger there until a later packet overwrites them).
  bool secret = false;
  // The kind when it depends on the packet (null: `kind`).
  UnitKind (*kind_of)(const P&) = nullptr;
  // Called just before the unit is written, and as it is read.
  void (*on_pack)(const P&) = nullptr;
  void (*on_unpack)() = nullptr;
};

// ---------------------------------------------------------------- walkers

template <const auto& kUnits, class P, class Own>
void Packet::packUnits(const P& p, PacketType type, Own&& own) {
  buildHeader(type);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((own(kUnits[I]) ? void() : packUnit<kUnits, I>(p)), ...);
  }(std::make_index_sequence<std::size(kUnits)>());
  addTerminator();
}

template <const auto& kUnits, std::size_t I, class P>
void Packet::packUnit(const P& p) {
  constexpr const auto& d = kUnits[I];
  constexpr auto field = std::get<d.field.index()>(d.field);
  using F = std::remove_const_t<decltype(field)>;
  constexpr auto code = static_cast<std::uint32_t>(d.code);
  UnitKind kind = d.kind;
  if constexpr (d.kind_of != nullptr) kind = d.kind_of(p);
  auto traced = [&] {
    if constexpr (d.on_pack != nullptr) d.on_pack(p);
  };
  if constexpr (std::is_same_v<F, std::string P::*>) {
    traced();
    addText(code, p.*field, kind);
  } else if constexpr (std::is_same_v<F, std::optional<std::string> P::*>) {
    const std::optional<std::string>& text = p.*field;
    if (text) {
      traced();
      addText(code, *text, kind);
    } else if constexpr (d.send == Send::kAlways) {
      traced();
      addText(code, std::string(), kind);
    }
  } else if constexpr (std::is_same_v<F, std::vector<std::string> P::*>) {
    for (const std::string& entry : p.*field) {
      traced();
      addText(code, entry, kind);
    }
  } else if constexpr (std::is_same_v<F, std::int32_t P::*>) {
    if constexpr (d.send == Send::kUnlessValue) {
      if (p.*field == d.unsent) return;
    }
    traced();
    addInt(code, p.*field);
  } else if constexpr (std::is_same_v<F, CommandByte<P>>) {
    traced();
    addByte(code, static_cast<std::uint8_t>(p.*field.field & 0xFF));
  } else if constexpr (std::is_same_v<F, std::vector<std::uint8_t> P::*>) {
    traced();
    xmitAddUnit(code, static_cast<std::uint32_t>((p.*field).size()), (p.*field).data(), kind);
  } else {
    static_assert(std::is_same_v<F, ChunkBytes<P>>);
    traced();
    const std::vector<std::uint8_t>& bytes = p.*field.field;
    xmitAddUnit(code, static_cast<std::uint32_t>(bytes.size()), bytes.data(), kind);
  }
}

template <const auto& kUnits, class P, class Own>
void Packet::unpackUnits(P& p, Own&& own) {
  forEachUnit([&](const ReceivedUnit& u) {
    // The descriptor with the unit's code takes it; unknown codes are
    // skipped.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((u.code == static_cast<std::uint32_t>(kUnits[I].code) &&
              (own(kUnits[I], u) || (unpackUnit<kUnits, I>(p, u), true))) ||
             ...);
    }(std::make_index_sequence<std::size(kUnits)>());
  });
}

template <const auto& kUnits, std::size_t I, class P>
void Packet::unpackUnit(P& p, const ReceivedUnit& u) {
  constexpr const auto& d = kUnits[I];
  constexpr auto field = std::get<d.field.index()>(d.field);
  using F = std::remove_const_t<decltype(field)>;
  if constexpr (d.on_unpack != nullptr) d.on_unpack();
  if constexpr (std::is_same_v<F, std::string P::*>) {
    if constexpr (d.received_into != nullptr) {
      u.textInto(p.*d.received_into);
    } else {
      u.textInto(p.*field);
    }
  } else if constexpr (std::is_same_v<F, std::optional<std::string> P::*>) {
    u.textInto(p.*field);
  } else if constexpr (std::is_same_v<F, std::vector<std::string> P::*>) {
    (p.*field).push_back(u.text());
  } else if constexpr (std::is_same_v<F, std::int32_t P::*>) {
    p.*field = u.int32();
  } else if constexpr (std::is_same_v<F, CommandByte<P>>) {
    p.*field.field = u.length >= 1 ? u.data[u.length >= 4 ? 3 : 0] : 0;
  } else if constexpr (std::is_same_v<F, std::vector<std::uint8_t> P::*>) {
    (p.*field).assign(u.data, u.data + u.length);
  } else {
    static_assert(std::is_same_v<F, ChunkBytes<P>>);
    appendChunk(p.*field.field, u);
  }
  if constexpr (d.secret) wipe(u);
}

}  // namespace qx
