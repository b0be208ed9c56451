#pragma once
// Reading the client's opening packets in the dispatcher without letting one
// client stall another: the reader takes what the socket holds without
// waiting and keeps its place, so the dispatcher's one loop reads all
// pending clients side by side. Each client has its own limits: at most 15
// seconds without data, and 30 seconds for the whole handshake (opening
// packet and authentication) from the accept. The magic and the body length
// are checked as soon as the header is in, before the body is read or
// memory allocated for it; the whole frame then goes to the packet layer for
// its checks and parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/socket.h"
#include "protocol/wire.h"

namespace qx {

class Packet;

inline constexpr int kHandshakeWaitSeconds = 15;
inline constexpr int kHandshakeTotalSeconds = 30;

class HandshakeReader {
 public:
  // `socket` is borrowed. Both limits start now.
  HandshakeReader(int socket, int wait_ms = kHandshakeWaitSeconds * 1000,
                  int total_ms = kHandshakeTotalSeconds * 1000);

  // Before the first frame, looks for a PROXY header (server/dispatcher/
  // proxy_header.h): with `trusted` one is taken when it is there, without
  // it one is refused. The header is read to its last byte and no further;
  // bytes that turn out not to begin one are the first frame's.
  void expectProxyHeader(bool trusted);

  // The client's address a PROXY header named, once the header is in.
  const std::optional<platform::PeerAddr>& proxySource() const { return proxy_source_; }

  // Takes what has arrived, never waiting: true once a whole frame is in.
  // Raises message 55 (ZEBE-023) when the peer closed or the connection
  // broke, message 47 (ZEBE-015) for a wrong magic or a body longer than the
  // packet layer accepts now, message 229 (ZEBE-164) for a refused PROXY
  // header.
  bool readAvailable();

  // Parses the whole frame into `packet` (recvFromBytes, then unpack) as
  // packet type `type`, and makes room for the next frame; raises what they
  // raise.
  void parse(Packet& packet, PacketType type);

  // The monotonic time (platform/clock.h) by which more data must come.
  std::uint64_t deadlineMs() const;

  // Raises message 55 (with a trace line saying which limit) once `now_ms`
  // has reached deadlineMs().
  void checkDeadline(std::uint64_t now_ms) const;

 private:
  int socket_;
  int wait_ms_;
  std::uint64_t total_deadline_ms_;
  std::uint64_t last_data_ms_;
  std::vector<std::uint8_t> frame_;
  std::size_t got_ = 0;  // bytes of frame_ filled
  bool header_checked_ = false;
  enum class Proxy { kOff, kTrusted, kUntrusted };
  Proxy proxy_ = Proxy::kOff;  // kOff also once the header is done
  std::vector<std::uint8_t> proxy_bytes_;
  std::optional<platform::PeerAddr> proxy_source_;

  // The PROXY header stage: true once it is over (a header taken, or the
  // bytes so far begin a frame), false while more must come.
  bool readProxyHeader();
};

}  // namespace qx
