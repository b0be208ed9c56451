#pragma once
// A peer's address as the server log writes it, in the build line and in
// the lines about refused or failed connections: IPv4 dotted, IPv6 in its
// short text form ("2001:db8::1"), an IPv4 client of an IPv6 socket as
// IPv4; empty for another family.

#include <string>

#include "platform/socket.h"

namespace qx {

std::string addressText(const platform::PeerAddr& address);

// The peer of the connected socket `sock` in that form; empty when it cannot
// be read.
std::string peerText(int sock);

}  // namespace qx
