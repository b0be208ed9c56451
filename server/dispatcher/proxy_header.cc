/*
 * Recognizes a PROXY protocol version 2 header at the start of a connection and checks peer
 * addresses against the operator's list of trusted balancer ranges. scanProxyHeader is called on
 * the bytes received so far. While it returns kNeedMore, its size is the total to wait for before
 * calling again, and kNone means the bytes belong to the first packet. The range functions work
 * apart from the scan: loadTrustedProxies reads the environment list through parseAddressRanges,
 * and addressInRanges matches a peer against the result after folding IPv4-mapped IPv6 addresses
 * to IPv4.
 */
#include "server/dispatcher/proxy_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace qx {

namespace {

// The fixed 12-byte version 2 signature, compared byte for byte against as many leading bytes as
// have arrived.
constexpr std::uint8_t kSignature[kProxySignatureSize] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr char kVersion1[] = "PROXY ";
// Excludes the terminating null, so six bytes are compared.
constexpr std::size_t kVersion1Size = sizeof kVersion1 - 1;

// Command values come from the low nibble of byte 12 and family values from the high nibble of
// byte 13; family 0 has no constant and ends with no source address.
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kFamilyUnix = 0x3;
// Source and destination address, source and destination port.
constexpr std::size_t kInetBlock = 4 + 4 + 2 + 2;
constexpr std::size_t kInet6Block = 16 + 16 + 2 + 2;

// Builds a result with no source and local false; size is the total wanted for kNeedMore, the
// header length for kHeader, and 0 for kNone and kInvalid.
ProxyHeader result(ProxyScan state, std::size_t size, std::string problem = std::string()) {
  ProxyHeader h;
  h.state = state;
  h.size = size;
  h.problem = std::move(problem);
  return h;
}

// True for ::ffff:a.b.c.d, that is ten zero bytes followed by two 0xff bytes.
bool isMappedV4(const platform::PeerAddr& a) {
  if (a.family != platform::kFamilyInet6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Takes the last four bytes as the IPv4 address, so it is only meaningful after isMappedV4 has
// said yes.
platform::PeerAddr asV4(const platform::PeerAddr& a) {
  platform::PeerAddr v4;
  v4.family = platform::kFamilyInet;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// Whole bytes are compared first, then the leading bits of the next byte under a mask. For /20,
// full is 2 and rest is 4, so the third byte is compared under 0xf0. A /0 matches every address of
// its family, and an address of another family never matches.
bool prefixMatches(const platform::PeerAddr& a, const AddressRange& r) {
  if (a.family != r.base.family) return false;
  const int full = r.prefix_bits / 8;
  const int rest = r.prefix_bits % 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, r.base.bytes.begin())) return false;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[full] & mask) == (r.base.bytes[full] & mask);
}

}  // namespace

// With 0 bytes both flags stay true and the result is kNeedMore of 16. With 'P' first the v2 flag
// drops, and kNeedMore of 6 follows until six bytes choose between kInvalid (the text header) and
// kNone.
ProxyHeader scanProxyHeader(const std::uint8_t* data, std::size_t size) {
  bool maybe_v2 = true;
  bool maybe_v1 = true;
  for (std::size_t i = 0; i < std::min(size, kProxySignatureSize); ++i) {
    if (data[i] != kSignature[i]) maybe_v2 = false;
  }
  for (std::size_t i = 0; i < std::min(size, kVersion1Size); ++i) {
    if (data[i] != static_cast<std::uint8_t>(kVersion1[i])) maybe_v1 = false;
  }
  if (!maybe_v2 && !maybe_v1) return result(ProxyScan::kNone, 0);
  if (maybe_v1 && size >= kVersion1Size) {
    return result(ProxyScan::kInvalid, 0, "a version 1 (text) header; only version 2 is accepted");
  }
  if (!maybe_v2) return result(ProxyScan::kNeedMore, kVersion1Size);
  // Only a possible v2 header gets here; the length field cannot be read before all 16 fixed bytes
  // are in.
  if (size < kProxyFixedSize) return result(ProxyScan::kNeedMore, kProxyFixedSize);

  const std::uint8_t version = data[12] >> 4;
  const std::uint8_t command = data[12] & 0x0f;
  const std::uint8_t family = data[13] >> 4;
  const std::uint8_t transport = data[13] & 0x0f;
  // Bytes 14 and 15 form a big-endian length; 0x00 and 0x0C give 12, the size of an IPv4 block.
  const std::size_t rest = static_cast<std::size_t>(data[14]) << 8 | data[15];
  if (version != 2) {
    return result(ProxyScan::kInvalid, 0, "version " + std::to_string(version) + "; only 2 is accepted");
  }
  if (command != kCommandLocal && command != kCommandProxy) {
    return result(ProxyScan::kInvalid, 0, "unknown command " + std::to_string(command));
  }
  if (family > kFamilyUnix || transport > 2) {
    return result(ProxyScan::kInvalid, 0, "unknown address family " + std::to_string(data[13]));
  }
  // The announced length is refused before waiting for it, so the caller never buffers more than
  // 16 + 512 bytes for a header.
  if (rest > kMaxProxyRest) {
    return result(ProxyScan::kInvalid, 0,
                  "its length of " + std::to_string(rest) + " bytes exceeds " +
                      std::to_string(kMaxProxyRest));
  }
  const std::size_t total = kProxyFixedSize + rest;
  // The request now names the whole header, for example 16 + 12 = 28 for a bare IPv4 header.
  if (size < total) return result(ProxyScan::kNeedMore, total);

  // The size covers everything announced, so type-length-value entries after the addresses are
  // consumed along with them.
  ProxyHeader h = result(ProxyScan::kHeader, total);
  if (command == kCommandLocal) {
    // The balancer speaks for itself: whatever addresses follow are ignored.
    h.local = true;
    return h;
  }
  const std::uint8_t* block = data + kProxyFixedSize;
  if (family == kFamilyInet) {
    // Only the source address is kept, and ports and destination are not read. A rest shorter than
    // the block is refused even though the whole announced header has arrived.
    if (rest < kInetBlock) return result(ProxyScan::kInvalid, 0, "its IPv4 addresses are cut short");
    platform::PeerAddr a;
    a.family = platform::kFamilyInet;
    std::memcpy(a.bytes.data(), block, 4);
    h.source = a;
  } else if (family == kFamilyInet6) {
    if (rest < kInet6Block) return result(ProxyScan::kInvalid, 0, "its IPv6 addresses are cut short");
    platform::PeerAddr a;
    a.family = platform::kFamilyInet6;
    std::memcpy(a.bytes.data(), block, 16);
    h.source = a;
  }
  // An unspecified or local-socket family names no network client: the
  // connection's own address stays.
  return h;
}

bool parseAddressRanges(const std::string& list, std::vector<AddressRange>* ranges,
                        std::string* bad) {
  ranges->clear();
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t end = list.find_first_of(", \t", pos);
    const std::string entry = list.substr(pos, end == std::string::npos ? end : end - pos);
    // A single comma, blank or tab ends an entry, so runs of separators give empty entries, which
    // are skipped.
    pos = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    std::optional<platform::PeerAddr> base = platform::parseNumericAddress(entry.substr(0, slash));
    if (!base) {
      *bad = entry;
      return false;
    }
    // Without a slash an entry covers one address, 32 or 128 bits.
    const int max_bits = base->family == platform::kFamilyInet ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(digits.c_str()) > max_bits) {
        *bad = entry;
        return false;
      }
      bits = std::atoi(digits.c_str());
    }
    // On a later failure, entries already pushed stay in *ranges; the caller has only false and
    // *bad to go by.
    ranges->push_back(AddressRange{*base, bits});
  }
  return true;
}

bool loadTrustedProxies(std::optional<std::vector<AddressRange>>* ranges, std::string* bad) {
  // Resetting first means an absent or malformed list never leaves ranges from an earlier call.
  ranges->reset();
  std::optional<std::string> list = platform::getEnv(kTrustedProxiesEnv);
  // An unset or separator-only variable is success with *ranges holding no value, not an empty
  // list.
  if (!list || list->find_first_not_of(", \t") == std::string::npos) return true;
  std::vector<AddressRange> parsed;
  if (!parseAddressRanges(*list, &parsed, bad)) return false;
  *ranges = std::move(parsed);
  return true;
}

bool addressInRanges(const platform::PeerAddr& address, const std::vector<AddressRange>& ranges) {
  // Folding a mapped address lets IPv4 entries match clients that a dual-stack IPv6 socket
  // reports.
  const platform::PeerAddr a = isMappedV4(address) ? asV4(address) : address;
  for (const AddressRange& r : ranges) {
    if (prefixMatches(a, r)) return true;
  }
  return false;
}

}  // namespace qx
