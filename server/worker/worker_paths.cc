/*
 * Answers two questions about worker file names. isListingFile says whether a wire name is one of
 * the fixed listing files, and lexicallyClean rewrites a slash-separated path with empty and "."
 * components removed.
 */
#include "server/worker/worker_paths.h"

#include "protocol/wire_name.h"

namespace qx {

int isListingFile(const char* name) {
  if (name == nullptr) return 0;
  const WireName wire(name);
  // Names whose WireName has kKindNameOnly never count as listings, whatever their base name.
  if (wire.hasKind(kKindNameOnly)) return 0;
  const std::string base = wire.baseName();
  static const char* const kListings[] = {"OUT.OUT",  "OUTP.OUT",   "ERRP.ERR",
                                          "ERR.ERR",  "APIOUT.OUT", "APIERR.ERR"};
  for (const char* l : kListings) {
    // The comparison is exact and case-sensitive, so "out.out" does not match.
    if (base == l) return 1;
  }
  return 0;
}

std::string lexicallyClean(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out;
  std::size_t start = 0;
  // Using <= lets the segment after the last '/' (or the whole path when there is none) be
  // processed once more before the loop ends. For example, "/a//./b/" yields "/a/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // Every kept part gets a leading '/' except the first part of a relative path.
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    start = end + 1;
  }
  // If nothing is kept, an absolute path becomes "/" and a relative one becomes ".".
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

}  // namespace qx
