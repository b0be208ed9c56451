#include "server/dispatcher/handshake.h"

#include <algorithm>
#include <array>

#include "common/byte_order.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/packet.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";

}  // namespace

HandshakeReader::HandshakeReader(int socket, int wait_ms, int total_ms)
    : socket_(socket),
      wait_ms_(wait_ms),
      deadline_ms_(platform::monotonicMillis() + static_cast<std::uint64_t>(total_ms)) {}

void HandshakeReader::readExactly(std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    std::uint64_t now = platform::monotonicMillis();
    if (now >= deadline_ms_) {
      QX_TRACE(kTraceSource, "Handshake time limit of %d seconds passed", kHandshakeTotalSeconds);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    long long wait = std::min<long long>(wait_ms_, static_cast<long long>(deadline_ms_ - now));
    platform::Result<std::array<bool, 2>> ready = platform::waitReadable({socket_}, wait);
    if (!ready.ok()) {
      QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", ready.error().code);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    if (!(*ready)[0]) {
      QX_TRACE(kTraceSource, "No data from the client for %lld ms", wait);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    platform::Result<platform::Received> r =
        platform::recvSome(socket_, buf + got, len - got, /*dont_wait=*/true);
    if (r.ok() && r->state == platform::RecvState::kData) {
      got += r->bytes;
      continue;
    }
    if (r.ok() ? r->state == platform::RecvState::kWouldBlock
               : r.error().code == platform::kErrInterrupted) {
      continue;
    }
    QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", r.ok() ? 0 : r.error().code);
    raiseMsgCoded(msg::kClientConnBroken);
  }
}

void HandshakeReader::receive(Packet& packet, PacketType type) {
  frame_.assign(kFrameHeaderSize, 0);
  readExactly(frame_.data(), kFrameHeaderSize);
  std::uint32_t magic = getBe32(frame_.data());
  if (magic != kFrameMagic) {
    raiseMsgCoded(msg::kInvalidPacket, static_cast<long long>(kFrameMagic),
                  static_cast<long long>(magic));
  }
  std::uint32_t body = getBe32(frame_.data() + 4);
  // Checked before anything is allocated for the body.
  if (body > maxBodyLength()) {
    raiseMsgCoded(msg::kInvalidPacket, static_cast<long long>(maxBodyLength()),
                  static_cast<long long>(body));
  }
  frame_.resize(kFrameHeaderSize + body);
  readExactly(frame_.data() + kFrameHeaderSize, body);
  packet.recvFromBytes(frame_.data(), frame_.size(), type);
  packet.unpack();
}

}  // namespace qx
