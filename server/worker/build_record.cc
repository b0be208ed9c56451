/*
 * Turns a BuildRecord into one log line of key=value fields and supplies the UTC time stamp for
 * its start field. formatBuildRecord appends the fields in a fixed order through a lambda that
 * passes each value through recordValue. recordValue leaves a value bare or wraps it in quotes
 * with escapes. Bytes of 128 and above are never escaped, so UTF-8 text stays bare.
 */
#include "server/worker/build_record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qx {

// The first pass only decides whether quoting is needed; an empty value is never bare, so it shows
// as "" and the field still has a visible value.
std::string recordValue(const std::string& value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 127) bare = false;
  }
  if (bare) return value;
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xHH with two lowercase hex digits (byte 1 gives
        // \x01); the 8-byte buffer holds those 4 characters and the terminator.
        if (c < ' ' || c == 127) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string formatBuildRecord(const BuildRecord& r) {
  char seconds[32];
  // Three decimals always: 1.25 is written as 1.250.
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  std::string line = "build";
  auto field = [&line](const char* key, const std::string& value) {
    ((line += ' ') += key) += '=';
    line += recordValue(value);
  };
  field("start", r.start);
  field("peer", r.peer);
  field("user", r.user);
  field("pid", std::to_string(r.pid));
  field("dir", r.build_dir);
  field("command", r.command);
  field("success", r.success ? "1" : "0");
  field("seconds", seconds);
  field("bytes_in", std::to_string(r.bytes_in));
  field("bytes_out", std::to_string(r.bytes_out));
  return line + "\n";
}

std::string utcTimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The text starts empty, so if gmtime fails the stamp is empty and recordValue shows it as "".
  char text[32] = "";
  // One thread per worker: gmtime's shared result is safe here.
  if (const std::tm* tm = std::gmtime(&now)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", tm);
  }
  return text;
}

}  // namespace qx
