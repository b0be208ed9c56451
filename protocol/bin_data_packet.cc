#include "protocol/bin_data_packet.h"

namespace qx {

binDataPacket::binDataPacket() = default;

binDataPacket::binDataPacket(const void* bytes, std::size_t size)
    : data(static_cast<const std::uint8_t*>(bytes),
           static_cast<const std::uint8_t*>(bytes) + size) {}

binDataPacket::binDataPacket(int sock) {
  recvPacket(sock, kPacketBinData, -1);
  unpack();
}

void binDataPacket::pack() {
  buildHeader(kPacketBinData);
  xmitAddUnit(501, static_cast<std::uint32_t>(data.size()), data.data(),
              kUnitBinary);
  addTerminator();
}

void binDataPacket::unpack() {
  forEachUnit([this](const Unit& u) {
    if (u.code == 501) data.assign(u.data, u.data + u.length);
  });
}

}  // namespace qx
