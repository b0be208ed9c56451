#include "server/worker/worker_paths.h"

#include "protocol/file_transfer.h"

namespace qx {

int isListingFile(const char* name) {
  if (name == nullptr || endsWith(name, ".NON")) return 0;
  std::string base = stripKind(name);
  std::size_t cut = base.find_last_of("/\\(");
  if (cut != std::string::npos) base.erase(0, cut + 1);
  static const char* const kListings[] = {"OUT.OUT",  "OUTP.OUT",   "ERRP.ERR",
                                          "ERR.ERR",  "APIOUT.OUT", "APIERR.ERR"};
  for (const char* l : kListings) {
    if (base == l) return 1;
  }
  return 0;
}

bool hasDotDot(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool staysInside(const std::string& local_path) {
  if (local_path.empty() || local_path[0] == '/' || local_path[0] == '\\') return false;
  return !hasDotDot(local_path);
}

bool wireNameStaysInside(const std::string& suffixed_name) {
  std::string s = stripKind(suffixed_name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  std::size_t paren = s.find('(');
  if (paren != std::string::npos) s.erase(0, paren + 1);
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return staysInside(s);
}

std::string lexicallyClean(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

}  // namespace qx
