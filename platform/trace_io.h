#pragma once
// The system calls of the trace facility: process and thread ids, the trace
// file (append-only, created with its header line in place), whole writes,
// and the TCP connection to a remote trace collector. Failures are results;
// nothing here throws, and every descriptor is close-on-exec.

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace qx::platform {

int traceProcessId();
int traceThreadId();

// Opens `path` for appending (readable too, for its header). When the file
// does not exist it is created holding `header`, and it becomes visible to
// other processes only with the header in place; `created` is then true.
// An invalid UniqueFd on failure.
UniqueFd openTraceFile(const std::string& path, const std::string& header,
                       bool& created);

// Reads up to `size` bytes from the start of the file `fd`; the count read,
// or -1.
long traceReadFileStart(int fd, char* buf, std::size_t size);

// Connects an IPv4 TCP socket to `host` (a name, else a dotted address) and
// `port`, giving up after `timeout_ms`. Sends on it also give up after that
// time. An invalid UniqueFd on failure.
UniqueFd traceConnectTcp4(const std::string& host, int port, int timeout_ms);

// Sends all of `data` on the socket `fd` without raising SIGPIPE; true when
// everything was sent.
bool traceSendAll(int fd, const char* data, std::size_t size);

}  // namespace qx::platform
