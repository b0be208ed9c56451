/*
 * Formats a peer address as text. IPv4 is written dotted, as is IPv4 mapped into IPv6 (ten zero
 * bytes, then ff ff). Other IPv6 is written as hex groups with the longest zero run shortened to
 * "::". peerText reads the socket's peer and formats it, or returns empty on failure.
 */
#include "server/common/address_text.h"

#include <algorithm>
#include <cstdio>

namespace qx {

std::string addressText(const platform::PeerAddr& address) {
  const auto& a = address.bytes;
  char text[64];
  const bool mapped = address.family == platform::kFamilyInet6 &&
                      a[10] == 0xff && a[11] == 0xff &&
                      std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; });
  if (address.family == platform::kFamilyInet || mapped) {
    const unsigned char* v4 = mapped ? &a[12] : &a[0];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
    return text;
  }
  if (address.family != platform::kFamilyInet6) return "";
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = a[2 * i] << 8 | a[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) is
  // written "::".
  int best = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more qualify, and the strict > keeps the first of
  // equal runs. For 2001:0:1:0:0:0:1:0 the run at group 3 of length 3 is chosen.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::", because the output already ends with ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}

std::string peerText(int sock) {
  platform::Result<platform::PeerAddr> peer = platform::peerAddress(sock);
  return peer.ok() ? addressText(*peer) : std::string();
}

}  // namespace qx
