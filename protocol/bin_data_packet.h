#pragma once
// binDataPacket (PacketType::kBinData): one unit of raw bytes. No program of this
// system exchanges it; it is kept for peers that do. Owns its data.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/packet.h"

namespace qx {

class binDataPacket : public Packet {
 public:
  binDataPacket();
  binDataPacket(const void* data, std::size_t size);
  // Receiving: a binDataPacket without time limit, then unpack. Raises as
  // recvPacket.
  explicit binDataPacket(int sock);

  void pack() override;
  void unpack() override;

  std::vector<std::uint8_t> data;  // a received unit replaces it
};

}  // namespace qx
