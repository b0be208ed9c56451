#pragma once
// The dispatcher: listens, reads each client's opening packets, answers
// queries and refused clients itself, logs users on and starts one worker
// process per build. One thread, event-driven: it waits on the listening
// sockets and on the ends of its workers together, so a build is accepted,
// and an ended worker reaped, as soon as it happens.
//
// At most `concurrency` workers (capped at 64; 1 or less is the serial
// dispatcher) run at a time; at the limit the listeners are not watched, so
// further clients wait in the connection backlog.

#include "server/common/server_settings.h"

namespace qx {

inline constexpr int kMaxWorkers = kMaxConcurrency;
inline constexpr int kLaunchRetrySeconds = 3;

// Keeps the program path (at most 260 characters) and starts the socket
// layer: the first steps of both modes.
void serverInit(const char* argv0);

// Start-up after the command line: the listeners, the banner, the checks of
// the authentication mode, then SerialServerProc or ServerProc. Returns only
// on a fatal error, with the process's exit status.
int runDispatcher();

// The two job loops; they return only on a fatal error (exit status).
int SerialServerProc();
int ServerProc();

}  // namespace qx
