#include "client/settings.h"

namespace qx::client {

std::vector<std::string> listEntries(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t b = list.find(' ', at);
    if (b == std::string::npos) b = list.size();
    if (b > at) out.push_back(list.substr(at, b - at));
    at = b + 1;
  }
  return out;
}

std::string localNameOfEntry(const std::string& entry) {
  std::string n = entry;
  if (n.size() >= 4) {
    std::string tail = n.substr(n.size() - 4);
    if (tail == ".TXT" || tail == ".BIN" || tail == ".NON") n.resize(n.size() - 4);
  }
  std::string r;
  for (size_t i = 0; i < n.size(); ++i) {
    if (n.compare(i, 3, "%20") == 0) {
      r += ' ';
      i += 2;
    } else if (n[i] == '\\') {
      r += '/';  // a name written for a Windows client
    } else {
      r += n[i];
    }
  }
  return r;
}

}  // namespace qx::client
