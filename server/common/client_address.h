#pragma once
// The client's address as the server shows it: in its logs, in the per-build
// line and to PAM (PAM_RHOST), in addressText's form. Behind a balancer that
// sends a PROXY header from a trusted address it is the address the header
// names, not the balancer's (LaunchContext::remote_host in the
// dispatcher); the dispatcher hands it to the worker in kClientAddressEnv.

#include "server/common/address_text.h"

namespace qx {

// Set by the dispatcher in a worker's environment when the client's address
// is not the connection's peer (it came in a PROXY header); absent otherwise.
inline constexpr char kClientAddressEnv[] = "ZEB_CLIENT_ADDRESS";

}  // namespace qx
