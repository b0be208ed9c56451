/*
 * Turns a name received on the wire into a path relative to the receiving directory. withoutKind
 * strips one kind suffix, withLocalSeparators turns "\" into "/", and localPath applies a
 * LocalRules' drive, member and leading-separator rules to that result. staysInside checks the
 * result with isInsidePath. replaceEvery is the left-to-right substitution behind both the blank
 * codec and replaceKindMarks.
 */
#include "protocol/wire_name.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/file_util.h"

namespace qx {
namespace {

// Replaces every occurrence of `from` by `to`, left to right; a replacement
// is not scanned again.
std::string replaceEvery(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and never advance, so the text comes back
  // unchanged.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Stepping past the inserted text keeps it from being rescanned, so "%%200" decodes to "% 0".
    at += to.size();
  }
  return text;
}

}  // namespace

WireName WireName::withoutKind() const {
  std::string s = text_;
  for (const char* kind :
       {kKindText, kKindBinary, kKindMessage, kKindError, kKindOutput, kKindNameOnly}) {
    if (endsWith(s, kind)) {
      s.resize(s.size() - std::strlen(kind));
      // All kinds are four distinct characters, so at most one can match; "a.TXT.BIN" loses only
      // ".BIN".
      break;
    }
  }
  return WireName(std::move(s));
}

WireName WireName::withLocalSeparators() const {
  std::string s = text_;
  return WireName(std::move(ConvertSlashes(s)));
}

bool WireName::hasDrivePrefix() const { return text_.size() >= 2 && text_[1] == ':'; }

std::string WireName::localPath(const LocalRules& rules) const {
  const WireName local = withoutKind().withLocalSeparators();
  std::string s = local.text_;
  if (local.hasDrivePrefix() &&
      (rules.drive == LocalRules::Drive::kAny || std::isalpha(static_cast<unsigned char>(s[0])))) {
    s.erase(0, 2);
  }
  if (rules.member_only) {
    const std::size_t paren = s.find('(');
    if (paren != std::string::npos) s.erase(0, paren + 1);
  }
  const std::size_t first = s.find_first_not_of('/');
  const std::size_t skip = first == std::string::npos ? s.size() : first;
  // Only "/" is counted because backslashes are already converted. Under kOpenRules "//etc/x"
  // loses both separators; under the other rules it keeps "/etc/x", which isInsidePath refuses.
  s.erase(0, rules.all_leading_separators ? skip : std::min<std::size_t>(skip, 1));
  return s;
}

bool WireName::staysInside(const LocalRules& rules) const { return isInsidePath(localPath(rules)); }

std::string WireName::baseName() const {
  std::string base = withoutKind().text_;
  const std::size_t cut = base.find_last_of("/\\(");
  if (cut != std::string::npos) base.erase(0, cut + 1);
  return base;
}

std::string WireName::encodeBlanks(std::string_view plain) {
  return replaceEvery(std::string(plain), " ", "%20");
}

std::string WireName::decodeBlanks(std::string text) {
  return replaceEvery(std::move(text), "%20", " ");
}

std::string WireName::replaceKindMarks(std::string list, std::string_view with, Marks which) {
  for (const char* kind : {kKindText, kKindBinary, kKindNameOnly}) {
    if (which == Marks::kEvery) {
      list = replaceEvery(std::move(list), kind, with);
    } else if (const std::size_t at = list.find(kind); at != std::string::npos) {
      list.replace(at, std::strlen(kind), with);
    }
  }
  return list;
}

bool WireName::endsWith(std::string_view text, const char* suffix) {
  if (suffix == nullptr) return false;
  const std::size_t m = std::strlen(suffix);
  return text.size() >= m && text.compare(text.size() - m, m, suffix) == 0;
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

bool isInsidePath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  return !hasDotDot(path);
}

}  // namespace qx
