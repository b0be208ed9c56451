// Fuzz target: arbitrary first bytes of a connection, scanned for a PROXY
// header as the dispatcher does before the first packet. Any crash or
// sanitizer report is a fault, and so is an answer that breaks the
// scanner's promises: a header never longer than the bytes given, a request
// for more always beyond them and within the largest header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/dispatcher/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::ProxyHeader h = qx::scanProxyHeader(data, size);
  switch (h.state) {
    case qx::ProxyScan::kHeader:
      if (h.size < qx::kProxyFixedSize || h.size > size) std::abort();
      break;
    case qx::ProxyScan::kNeedMore:
      if (h.size <= size || h.size > qx::kProxyFixedSize + qx::kMaxProxyRest) std::abort();
      break;
    case qx::ProxyScan::kInvalid:
      if (h.problem.empty()) std::abort();
      break;
    case qx::ProxyScan::kNone:
      break;
  }
  return 0;
}
