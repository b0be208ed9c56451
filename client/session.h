#pragma once
// The zebbuild run from start to exit: connection with retries, the packet
// exchange of one build (start, authentication, request, files), the result
// phase (result, output files, message files), test mode and the exit code.

#include <memory>
#include <optional>
#include <string>

#include "client/client_log.h"
#include "client/settings.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"

namespace qx::client {

class TlsChannel;

// The exit codes of zebbuild. Past the exchange, a failure's code is the
// number of the message that reports it: a transfer that fails in the result
// phase makes its exception's message number the exit code, so values other
// than these may occur; kConnectionBroken and kServerAborted are the ones a
// server causes.
enum class ExitCode : int {
  kSuccess = 0,
  kFailure = 1,                                // the run failed
  kServerAborted = msg::kServerAborted,        // 48: abort in the result phase
  kConnectionBroken = msg::kServerConnBroken,  // 54: the connection broke there
  kBuildFailed = msg::kBuildFailure,           // 114: the build itself failed
  kOtherFailure = 255,                         // an exception without a number
};

// The exit code an exception of the result phase stands for.
ExitCode exitCodeOf(const QXException& e);

// The whole program: returns the exit code.
int runClient(int argc, char** argv);

// One build (or server query) with parsed settings.
ExitCode mainProcessing(ClientSettings& s, ClientLog& log);

// Connects with ZEB_CONNECT_RETRY_TIMES attempts (default 10, at most 20)
// and turns TCP keepalive on. Reports a failure and throws
// ClientExit{kFailure}.
int connectWithRetries(const ClientSettings& s, ClientLog& log);

// The password stored in the credentials file for `user` on the server that
// the socket `sock` is connected to; none when there is no such entry.
// Passwords are found by the host the user named: the entry for
// `typed_host` (the -h host as typed: "127.0.0.1", "localhost", a server or
// balancer name) comes first. Only when there is none is the name the server
// reports about itself (`reported_host`) looked up, and only when that name
// resolves to the address `sock` is connected to: a server that claims
// another host's name is never sent that host's password.
std::optional<std::string> storedPassword(const std::string& typed_host,
                                          const std::string& reported_host, int sock,
                                          const std::string& user);

// connectWithRetries, then with -tls the TLS channel in *tls (replacing a
// former one) after its handshake and checks: the socket the protocol
// uses. A TLS failure is reported and throws ClientExit{kFailure} before
// any packet is sent.
int openConnection(const ClientSettings& s, ClientLog& log, std::unique_ptr<TlsChannel>* tls);

// Thrown where the client ends the process early; runClient returns `code`.
struct ClientExit {
  ExitCode code;
};

}  // namespace qx::client
