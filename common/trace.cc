// Placeholder until the trace facility lands: tracing stays off.
#include "common/trace.h"

namespace qx {
int traceState() { return 0; }
void traceEnable(int) {}
void traceAt(const char*, int, const char*, ...) {}
}  // namespace qx
