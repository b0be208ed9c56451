#pragma once
// Unit tables: each packet class describes its units once, as an array of
// UnitDesc in wire order, and both directions follow that one description:
// Packet::packUnits writes the header unit, the table's units in table
// order and the terminator; Packet::unpackUnits stores every received unit
// into the field its descriptor names (by code, in any order; unknown codes
// are skipped). The header unit and the terminator are common to every
// class and not in the tables.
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
// bounded by the body, whose length is capped (Packet::maxBodyLength).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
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

template <class P, class Code, std::size_t N, class Own>
void Packet::packUnits(const P& p, PacketType type, const UnitDesc<P, Code> (&units)[N],
                       Own&& own) {
  buildHeader(type);
  for (const UnitDesc<P, Code>& d : units) {
    if (!own(d)) packUnit(p, d);
  }
  addTerminator();
}

template <class P, class Code>
void Packet::packUnit(const P& p, const UnitDesc<P, Code>& d) {
  const auto code = static_cast<std::uint32_t>(d.code);
  const UnitKind kind = d.kind_of != nullptr ? d.kind_of(p) : d.kind;
  auto traced = [&] {
    if (d.on_pack != nullptr) d.on_pack(p);
  };
  std::visit(
      [&](const auto& field) {
        using F = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string P::*>) {
          traced();
          addText(code, p.*field, kind);
        } else if constexpr (std::is_same_v<F, std::optional<std::string> P::*>) {
          const std::optional<std::string>& text = p.*field;
          if (!text && d.send == Send::kWhenSet) return;
          traced();
          addText(code, text ? *text : std::string(), kind);
        } else if constexpr (std::is_same_v<F, std::vector<std::string> P::*>) {
          for (const std::string& entry : p.*field) {
            traced();
            addText(code, entry, kind);
          }
        } else if constexpr (std::is_same_v<F, std::int32_t P::*>) {
          if (d.send == Send::kUnlessValue && p.*field == d.unsent) return;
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
      },
      d.field);
}

template <class P, class Code, std::size_t N, class Own>
void Packet::unpackUnits(P& p, const UnitDesc<P, Code> (&units)[N], Own&& own) {
  forEachUnit([&](const ReceivedUnit& u) {
    for (const UnitDesc<P, Code>& d : units) {
      if (static_cast<std::uint32_t>(d.code) != u.code) continue;
      if (!own(d, u)) unpackUnit(p, d, u);
      return;
    }
  });
}

template <class P, class Code>
void Packet::unpackUnit(P& p, const UnitDesc<P, Code>& d, const ReceivedUnit& u) {
  if (d.on_unpack != nullptr) d.on_unpack();
  std::visit(
      [&](const auto& field) {
        using F = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string P::*>) {
          u.textInto(p.*(d.received_into != nullptr ? d.received_into : field));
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
      },
      d.field);
  if (d.secret) wipe(u);
}

}  // namespace qx
