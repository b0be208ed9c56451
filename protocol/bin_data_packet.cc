/*
 * Gives the raw-byte packet its wire form through a one-entry unit table: pack and unpack both
 * hand kBinDataUnits to the shared unit routines, and the socket constructor receives a kBinData
 * packet and then unpacks it.
 */
#include "protocol/bin_data_packet.h"

#include "protocol/unit_table.h"

namespace qx {
namespace {

constexpr UnitDesc<binDataPacket, BinDataUnit> kBinDataUnits[] = {
    {.code = BinDataUnit::kData, .kind = UnitKind::kBinary, .field = &binDataPacket::data},
};

}  // namespace

binDataPacket::binDataPacket() = default;

// Copies `size` bytes starting at `bytes` into data; size 0 gives empty data.
binDataPacket::binDataPacket(const void* bytes, std::size_t size)
    : data(static_cast<const std::uint8_t*>(bytes),
           static_cast<const std::uint8_t*>(bytes) + size) {}

binDataPacket::binDataPacket(int sock) {
  recvPacket(sock, PacketType::kBinData, -1);
  unpack();
}

void binDataPacket::pack() { packUnits<kBinDataUnits>(*this, PacketType::kBinData); }

void binDataPacket::unpack() { unpackUnits<kBinDataUnits>(*this); }

}  // namespace qx
