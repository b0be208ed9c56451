#pragma once
// The server log, shared by the dispatcher and its workers: the file that
// ZEB_SERVER_LOG names, else "zebServer.log" in the working directory.
//
// Every line is a time stamp "%y/%m/%d %H:%M:%S", one blank and the text (the
// texts bring their own line ends). The dispatcher opens the file by name for
// every line, so the log can be moved or deleted while the server runs; it
// opens it without following a symbolic link and writes only to a regular
// file of its own user, since the build root is writable by every user. A
// worker may run as a user who cannot open the file by name, so it is handed
// an inherited append-only descriptor of the log and writes there instead.
// Each line goes out in one write, so lines of concurrent workers do not mix.
//
// Process-wide state (one thread per process): the verbose flag and the
// inherited log descriptor, both set at start-up.

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace qx {

inline constexpr char kServerLogName[] = "zebServer.log";

// Name of the environment variable that names the log file (the service
// keeps it under /var/log); unset or empty: kServerLogName.
inline constexpr char kServerLogEnv[] = "ZEB_SERVER_LOG";

// The log file's name: ZEB_SERVER_LOG, else "zebServer.log".
std::string serverLogPath();

// Opens the log for appending (one line, or a descriptor for a worker):
// invalid when it cannot be opened or is refused (a symbolic link, not a
// regular file, another user's, or a file with more than one name).
platform::UniqueFd openServerLog();

// The dispatcher's start-up check of the log: false, after writing the file
// name and the reason to standard error, when the log is refused, or when
// ZEB_SERVER_LOG names it and it cannot be opened. (A default log that
// cannot be created only loses its lines.)
bool checkServerLog();

// Name of the environment variable through which the dispatcher tells a
// worker the number of its inherited log descriptor.
inline constexpr char kServerLogFdEnv[] = "ZEB_SERVER_LOG_FD";

// Appends one time-stamped line to the log; also to standard output when the
// verbose flag is set. A null format writes nothing.
void _talk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports an error: to standard error unless verbose, then to the log through
// _talk (which also echoes it to standard output when verbose).
void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// At most this many peerError lines of one kind a second.
inline constexpr int kPeerErrorsPerSecond = 10;

// Reports, as Error does, a refused or failed connection of a peer that has
// not logged on, as "Client <peer>: <text>". Any peer can cause these lines
// as fast as it can connect, so they are limited (PeerLineLimit,
// server/common/peer_line_limit.h): at most kPeerErrorsPerSecond lines of
// one text a second, and a bound in all; the others are counted per text,
// and each count goes to the log in one line once the second is over (at
// the next peerError or flushPeerErrors).
void peerError(const std::string& peer, const std::string& text);

// Writes the counts of the peerError lines left out once their second is
// over at `now_ms` (platform/clock.h). True when none is left to write.
bool flushPeerErrors(std::uint64_t now_ms);

// The verbose flag (any -V on the command line).
void setServerVerbose(bool verbose);
bool serverVerbose();

// The log descriptor that _talk writes to instead of opening the file by
// name; -1 (the default) means open "zebServer.log" by name per line. The
// log module does not own the descriptor.
void setServerLogFd(int fd);
int serverLogFd();

// Takes the log descriptor named by ZEB_SERVER_LOG_FD, when it names an open
// descriptor, and removes the variable so that build scripts do not see it.
void adoptInheritedServerLog();

// Writes the trace line "%s failed with errCode: %d; %s File=%s, LINE=%d"
// about a failed system call: `label` names the call, `error_code` is the
// system's error number (nothing is written when it is 0). The file is the
// server's source path "\int\connectors\src\kdublds".
void traceLastError(const char* label, int error_code, int line = __builtin_LINE());

}  // namespace qx
