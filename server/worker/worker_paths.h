#pragma once
// Names of the worker's files: which requested files are listings, and
// which local names stay inside the build directory.

#include <string>

namespace qx {

// 1 when `name` (a suffixed wire name) is one of the listing files that
// always travel as text: its base name, after the kind suffix is removed and
// after the last '/', '\' or '(', is "OUT.OUT", "OUTP.OUT", "ERRP.ERR",
// "ERR.ERR", "APIOUT.OUT" or "APIERR.ERR". 0 otherwise, and for ".NON".
int isListingFile(const char* name);

// True when a local path relative to the build directory stays inside it:
// not empty, not absolute, and no ".." component.
bool staysInside(const std::string& local_path);

// True when the local file of a suffixed wire name stays inside the build
// directory: with the kind suffix removed, '\' turned into '/', a drive
// prefix skipped, only what follows the first '(' kept and one leading
// separator dropped, the rest must be a relative path without "..".
bool wireNameStaysInside(const std::string& suffixed_name);

// True when `path` holds a ".." component (either separator).
bool hasDotDot(const std::string& path);

// `path` with "." components, repeated separators and a trailing separator
// removed (lexically; ".." is kept). "/" stays "/".
std::string lexicallyClean(const std::string& path);

}  // namespace qx
