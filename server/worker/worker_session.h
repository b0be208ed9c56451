#pragma once
// The worker's top level: serves one build session on a connected socket and
// reports how it ended. The session changes the process's current directory
// and environment, so one process serves at most one session at a time.

#include "server/worker/worker_limits.h"

namespace qx {

// Runs the whole session on `socket` for `build_user` (at most 63 characters
// are kept): the request, the build, the answering phase and the clean-up of
// the build directory. The socket is closed on return. Failures are written
// to the server log or sent to the client as an abort. Returns 0 when the
// session ended normally, -1 after an exception.
int runWorkerSession(int socket, const char* build_user);

// The same with the operator's limits given (the above reads them from the
// environment, readWorkerLimits).
int runWorkerSession(int socket, const char* build_user, const WorkerLimits& limits);

}  // namespace qx
