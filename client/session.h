#pragma once
// The zebbuild run from start to exit: connection with retries, the packet
// exchange of one build (start, authentication, request, files), the result
// phase (result, output files, message files), test mode and the exit code.

#include "client/client_log.h"
#include "client/settings.h"

namespace qx::client {

// The whole program: returns the exit code (0, 1, 114, or the code of the
// exception that ended the result phase).
int runClient(int argc, char** argv);

// One build (or server query) with parsed settings: 0 success, 1 failure,
// 114 build failed, or an exception's code.
int mainProcessing(ClientSettings& s, ClientLog& log);

// Connects with ZEB_CONNECT_RETRY_TIMES attempts (default 10, at most 20)
// and turns TCP keepalive on. Reports a failure and throws ClientExit{1}.
int connectWithRetries(const ClientSettings& s, ClientLog& log);

// Thrown where the client ends the process early; runClient returns `code`.
struct ClientExit {
  int code;
};

}  // namespace qx::client
