#pragma once
// Reading the client's opening packets in the dispatcher without letting one
// client stall it: every wait for data is limited (15 seconds), and the whole
// handshake of one client (opening packet and authentication) has a deadline
// (30 seconds from the accept). The frame is read into memory under those
// limits and then handed to the packet layer for its checks and parsing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/wire.h"

namespace qx {

class Packet;

inline constexpr int kHandshakeWaitSeconds = 15;
inline constexpr int kHandshakeTotalSeconds = 30;

class HandshakeReader {
 public:
  // `socket` is borrowed. The deadline starts now.
  HandshakeReader(int socket, int wait_ms = kHandshakeWaitSeconds * 1000,
                  int total_ms = kHandshakeTotalSeconds * 1000);

  // Receives one whole frame and parses it into `packet` (recvFromBytes, then
  // unpack) expecting packet type `type`. Raises message 55 (ZEBE-023) when
  // the client is silent too long, the deadline passes or the connection
  // breaks; message 47 (ZEBE-015) for a wrong magic or a body longer than the
  // packet layer accepts now; and what recvFromBytes raises.
  void receive(Packet& packet, PacketType type);

 private:
  void readExactly(std::uint8_t* buf, std::size_t len);

  int socket_;
  int wait_ms_;
  std::uint64_t deadline_ms_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace qx
