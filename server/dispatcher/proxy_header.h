#pragma once
// The PROXY protocol version 2 header, which a balancer in front of the
// server (send-proxy-v2) writes before the client's first byte to name the
// client's address, and the list of balancers whose header is believed.
//
// The header is 16 fixed bytes (a 12-byte signature, version and command,
// family and transport, the length of the rest, big-endian) followed by that
// many bytes: the addresses and ports, then type-length-value entries, which
// are skipped. A LOCAL command is the balancer's own connection (its health
// check): the connection's own address stays. Version 1 (a text line) is
// not accepted.
//
// The dispatcher looks for a header only when the operator names the
// balancers (kTrustedProxiesEnv): from one of them a header is taken when it
// is there, from any other address it is refused, and so is a malformed one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace qx {

// Addresses and CIDR ranges ("10.0.0.5, 192.0.2.0/24, ::1"), separated by
// commas or blanks.
inline constexpr char kTrustedProxiesEnv[] = "ZEB_TRUSTED_PROXIES";

inline constexpr std::size_t kProxyFixedSize = 16;
inline constexpr std::size_t kProxySignatureSize = 12;
// The longest rest of a header accepted (addresses and the entries a
// balancer may add); a longer one is refused before it is read.
inline constexpr std::size_t kMaxProxyRest = 512;

enum class ProxyScan {
  kNeedMore,  // the bytes so far may begin a header: `size` bytes are needed
  kNone,      // the bytes cannot begin a header: they are the first packet's
  kHeader,    // a whole header of `size` bytes
  kInvalid,   // a header, but not one that is accepted (`problem` says why)
};

struct ProxyHeader {
  ProxyScan state = ProxyScan::kNeedMore;
  std::size_t size = 0;
  bool local = false;  // the LOCAL command
  // The client's address (PROXY command over IPv4 or IPv6); nothing for the
  // LOCAL command or an unspecified or local-socket family.
  std::optional<platform::PeerAddr> source;
  std::string problem;
};

// Looks at the first `size` bytes a connection sent. Decides as early as
// the bytes allow: kNone at the first byte that differs from both the
// version 2 signature and the version 1 "PROXY " text; kNeedMore asks for
// the fixed part first, then for the whole header, whose announced length
// is checked before anything of the rest is read.
ProxyHeader scanProxyHeader(const std::uint8_t* data, std::size_t size);

struct AddressRange {
  platform::PeerAddr base;
  int prefix_bits = 0;  // 32 or 128 for a single address
};

// Parses the operator's list. False, with *bad the first entry that is not
// an address or a range (the prefix within the family's bits).
bool parseAddressRanges(const std::string& list, std::vector<AddressRange>* ranges,
                        std::string* bad);

// The operator's list from kTrustedProxiesEnv into *ranges: nothing when
// the variable is not set or blank. False, with *bad the entry at fault,
// when an entry is not an address or a range.
bool loadTrustedProxies(std::optional<std::vector<AddressRange>>* ranges, std::string* bad);

// Whether `address` lies in one of `ranges`; an IPv4 client of an IPv6
// socket counts as its IPv4 address.
bool addressInRanges(const platform::PeerAddr& address, const std::vector<AddressRange>& ranges);

}  // namespace qx
