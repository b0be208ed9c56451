#pragma once
// WireName: a file name as it travels between client and worker, and every
// rule that turns it into a local name.
//
// On the wire a name carries a kind suffix (".TXT" text, ".BIN" binary,
// ".NON" never transferred; ".MSG", ".ERR", ".OUT" mark message files),
// blanks written as "%20" in the request's lists, and either separator (a
// Windows peer writes "\"). A receiver turns "\" into "/", drops a drive
// prefix and a leading separator, and keeps a name only while it stays
// inside the directory it receives into.
//
// The client and the worker apply these rules at slightly different points
// (opening a file, checking a name before a transfer, erasing old outputs);
// each place names its LocalRules below, so the differences are written down
// once, here.
//
// A WireName is a small value; every operation returns a new one.

#include <string>
#include <string_view>

namespace qx {

// Kind suffixes, exact case, always the last four characters.
inline constexpr char kKindText[] = ".TXT";
inline constexpr char kKindBinary[] = ".BIN";
inline constexpr char kKindNameOnly[] = ".NON";
inline constexpr char kKindMessage[] = ".MSG";
inline constexpr char kKindError[] = ".ERR";
inline constexpr char kKindOutput[] = ".OUT";

// How a received name becomes a path below the receiving directory.
struct LocalRules {
  enum class Drive {
    kLetter,  // a letter and ':' are dropped ("C:"); "1:" stays
    kAny,     // any character followed by ':' is dropped
  };
  Drive drive;
  // Keep only what follows the first '(' (a library member, "LIB(MEM)").
  bool member_only;
  // Drop every leading separator (true) or at most one (false); a
  // separator left at the front makes the path absolute.
  bool all_leading_separators;
};

// The file transfer opens local files this way on both sides. Every leading
// separator goes, so "//x" cannot name an absolute path.
inline constexpr LocalRules kOpenRules{LocalRules::Drive::kLetter, true, true};
// The worker refuses a name before it receives or sends the file unless it
// stays inside by this form, which is stricter than kOpenRules: any drive
// character counts and a second leading separator is refused, not dropped.
inline constexpr LocalRules kWorkerCheckRules{LocalRules::Drive::kAny, true, false};
// The worker erases an old output by the name as listed: no member rule, so
// "LIB(X)" is erased under that whole name.
inline constexpr LocalRules kEraseRules{LocalRules::Drive::kAny, false, false};

class WireName {
 public:
  explicit WireName(std::string text) : text_(std::move(text)) {}
  // A null name is empty.
  explicit WireName(const char* text) : text_(text ? text : "") {}

  const std::string& text() const { return text_; }

  // True when the name ends with `kind` (exact case).
  bool hasKind(const char* kind) const { return endsWith(text_, kind); }
  // The name without a final ".TXT", ".BIN", ".MSG", ".ERR", ".OUT" or
  // ".NON"; any other ending stays.
  WireName withoutKind() const;
  // "%20" turned back into blanks.
  WireName withBlanks() const { return WireName(decodeBlanks(text_)); }
  // Every "\" turned into "/".
  WireName withLocalSeparators() const;

  // The local path relative to the receiving directory: kind suffix
  // removed, "\" turned into "/", then the drive, member and leading
  // separator rules of `rules`. "%20" is not decoded here: callers that
  // take names from the request's lists decode first.
  std::string localPath(const LocalRules& rules) const;
  // True when localPath(rules) is not empty, not absolute and has no ".."
  // component.
  bool staysInside(const LocalRules& rules) const;
  // True when the second character is ':' (a drive, whatever the first).
  bool hasDrivePrefix() const;

  // What follows the last "/", "\" or "(" of the name without its kind.
  std::string baseName() const;

  // Blanks as "%20" (how the client writes names and variables into the
  // request's lists) and back.
  static std::string encodeBlanks(std::string_view plain);
  static std::string decodeBlanks(std::string text);

  // Which kind marks replaceKindMarks replaces.
  enum class Marks {
    kEvery,  // every occurrence: the build variables and builder messages
    kFirst,  // the first occurrence of each kind: the request's dump
  };
  // A list text (entries each preceded by one blank) or one entry with the
  // kind marks ".TXT", ".BIN" and ".NON" replaced by `with` wherever they
  // stand in the text, not only at an entry's end: the build variables, the
  // builder messages and the request's dump show names that way, and build
  // scripts read the variables.
  static std::string replaceKindMarks(std::string list, std::string_view with,
                                      Marks which = Marks::kEvery);

  // Case-sensitive suffix test; false for null texts.
  static bool endsWith(std::string_view text, const char* suffix);

 private:
  std::string text_;
};

// True when `path` (separators already "/") is not empty, does not start
// with a separator and has no ".." component ("/" or "\" separated).
bool isInsidePath(const std::string& path);
// True when `path` has a ".." component ("/" or "\" separated).
bool hasDotDot(const std::string& path);

}  // namespace qx
