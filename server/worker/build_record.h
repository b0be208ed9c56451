#pragma once
// The server log's line about one build, written by the worker when its
// session ends: who built what, where, how it went and how much moved.
//
//   build start=2026-12-12T23:01:02Z peer=127.0.0.1 user=JOE pid=4242
//     dir=/var/lib/zebserver/zeb4242 command="make all" success=1
//     seconds=1.250 bytes_in=1024 bytes_out=52311
//
// (one line). Each field is key=value with a fixed key; a value that is
// empty or holds a blank, a quote, a backslash or a control character is
// quoted, with \" \\ \n \r \t and \xHH escapes inside, so a log reader splits
// the line on blanks outside quotes. The keys stay as they are: scripts
// parse them.

#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "server/common/address_text.h"  // BuildRecord::peer is addressText

namespace qx {

struct BuildRecord {
  std::string start;      // UTC, ISO 8601 ("2026-12-12T23:01:02Z")
  std::string peer;       // the client's address
  std::string user;       // the user the build ran as
  long pid = 0;           // the worker's process id
  std::string build_dir;  // empty when none was made
  std::string command;    // the request's command
  bool success = false;   // the result sent said the build succeeded
  double seconds = 0;     // the whole session
  std::uint64_t bytes_in = 0;   // file bytes received (inputs, script)
  std::uint64_t bytes_out = 0;  // file bytes sent (outputs, messages)
};

// The value as it stands in the line: bare, or quoted and escaped.
std::string recordValue(const std::string& value);

// The whole line, from "build " to the line end.
std::string formatBuildRecord(const BuildRecord& r);

// The current time as BuildRecord::start has it.
std::string utcTimeStamp();

}  // namespace qx
