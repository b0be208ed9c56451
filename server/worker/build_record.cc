#include "server/worker/build_record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qx {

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

std::string addressText(const platform::PeerAddr& address) {
  const auto& a = address.bytes;
  char text[64];
  const bool mapped = address.family == platform::kFamilyInet6 &&
                      a[10] == 0xff && a[11] == 0xff &&
                      std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; });
  if (address.family == platform::kFamilyInet || mapped) {
    const unsigned char* v4 = mapped ? &a[12] : &a[0];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
    return text;
  }
  if (address.family != platform::kFamilyInet6) return "";
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = a[2 * i] << 8 | a[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) is
  // written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}

std::string utcTimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32] = "";
  // One thread per worker: gmtime's shared result is safe here.
  if (const std::tm* tm = std::gmtime(&now)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", tm);
  }
  return text;
}

}  // namespace qx
