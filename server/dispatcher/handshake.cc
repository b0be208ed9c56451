#include "server/dispatcher/handshake.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/packet.h"
#include "server/dispatcher/proxy_header.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";
// Bytes read while looking for a PROXY header that turn out to be a frame's
// fit in its header: nothing of the body is read before the header's check.
static_assert(kProxyFixedSize < kFrameHeaderSize);

}  // namespace

HandshakeReader::HandshakeReader(int socket, int wait_ms, int total_ms)
    : socket_(socket),
      wait_ms_(wait_ms),
      total_deadline_ms_(platform::monotonicMillis() + static_cast<std::uint64_t>(total_ms)),
      last_data_ms_(platform::monotonicMillis()),
      frame_(kFrameHeaderSize, 0) {}

void HandshakeReader::expectProxyHeader(bool trusted) {
  proxy_ = trusted ? Proxy::kTrusted : Proxy::kUntrusted;
}

bool HandshakeReader::readProxyHeader() {
  // Bounded: each pass takes data, decides or returns; a header is at most
  // kProxyFixedSize + kMaxProxyRest bytes.
  while (true) {
    ProxyHeader h = scanProxyHeader(proxy_bytes_.data(), proxy_bytes_.size());
    if (h.state == ProxyScan::kNone) {
      // At most kProxyFixedSize bytes were read, fewer than a frame header.
      std::copy(proxy_bytes_.begin(), proxy_bytes_.end(), frame_.begin());
      got_ = proxy_bytes_.size();
      proxy_ = Proxy::kOff;
      return true;
    }
    if (h.state == ProxyScan::kInvalid) raiseMsgCoded(msg::kProxyHeaderRefused, h.problem);
    // From an address not listed, a header is refused as soon as its
    // signature is in, before its length is believed.
    if (proxy_ == Proxy::kUntrusted && proxy_bytes_.size() >= kProxySignatureSize) {
      raiseMsgCoded(msg::kProxyHeaderRefused,
                    std::string("it came from an address not in ") + kTrustedProxiesEnv);
    }
    if (h.state == ProxyScan::kHeader) {
      proxy_source_ = h.source;
      proxy_ = Proxy::kOff;
      return true;
    }
    const std::size_t have = proxy_bytes_.size();
    proxy_bytes_.resize(h.size);
    platform::Result<platform::Received> r =
        platform::recvSome(socket_, proxy_bytes_.data() + have, h.size - have, /*dont_wait=*/true);
    const std::size_t got = r.ok() && r->state == platform::RecvState::kData ? r->bytes : 0;
    proxy_bytes_.resize(have + got);
    if (r.ok() && r->state == platform::RecvState::kWouldBlock) return false;
    if (!r.ok() && r.error().code == platform::kErrInterrupted) continue;
    if (!r.ok() || r->state == platform::RecvState::kClosed) {
      QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", r.ok() ? 0 : r.error().code);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    last_data_ms_ = platform::monotonicMillis();
  }
}

bool HandshakeReader::readAvailable() {
  if (proxy_ != Proxy::kOff && !readProxyHeader()) return false;
  // Bounded: each pass takes data or returns; a frame is at most the header
  // and the capped body.
  while (got_ < frame_.size()) {
    platform::Result<platform::Received> r =
        platform::recvSome(socket_, frame_.data() + got_, frame_.size() - got_, /*dont_wait=*/true);
    if (r.ok() && r->state == platform::RecvState::kWouldBlock) return false;
    if (!r.ok() && r.error().code == platform::kErrInterrupted) continue;
    if (!r.ok() || r->state == platform::RecvState::kClosed) {
      QX_TRACE(kTraceSource, "Tcp/ip error: errno= %d", r.ok() ? 0 : r.error().code);
      raiseMsgCoded(msg::kClientConnBroken);
    }
    got_ += r->bytes;
    last_data_ms_ = platform::monotonicMillis();
    if (got_ == kFrameHeaderSize && !header_checked_) {
      header_checked_ = true;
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
    }
  }
  return true;
}

void HandshakeReader::parse(Packet& packet, PacketType type) {
  std::vector<std::uint8_t> frame;
  frame.swap(frame_);
  frame_.assign(kFrameHeaderSize, 0);
  got_ = 0;
  header_checked_ = false;
  packet.recvFromBytes(frame.data(), frame.size(), type);
  packet.unpack();
}

std::uint64_t HandshakeReader::deadlineMs() const {
  return std::min(total_deadline_ms_, last_data_ms_ + static_cast<std::uint64_t>(wait_ms_));
}

void HandshakeReader::checkDeadline(std::uint64_t now_ms) const {
  if (now_ms < deadlineMs()) return;
  if (now_ms >= total_deadline_ms_) {
    QX_TRACE(kTraceSource, "Handshake time limit of %d seconds passed", kHandshakeTotalSeconds);
  } else {
    QX_TRACE(kTraceSource, "No data from the client for %d ms", wait_ms_);
  }
  raiseMsgCoded(msg::kClientConnBroken);
}

}  // namespace qx
