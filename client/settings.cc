/*
 * Splits a blank-separated list setting into its entries and maps one entry to a local file name
 * through WireName.
 */
#include "client/settings.h"

#include "protocol/wire_name.h"

namespace qx::client {

std::vector<std::string> listEntries(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t b = list.find(' ', at);
    if (b == std::string::npos) b = list.size();
    // Runs of blanks yield no empty entries: " a  b" gives "a", then "b".
    if (b > at) out.push_back(list.substr(at, b - at));
    at = b + 1;
  }
  return out;
}

std::string localNameOfEntry(const std::string& entry) {
  // Names written for a Windows client arrive with "\".
  return WireName(entry).withoutKind().withBlanks().withLocalSeparators().text();
}

}  // namespace qx::client
