#pragma once
// Names of the worker's files: which requested files are listings, and the
// lexical form of local directory paths. The wire-name rules themselves are
// WireName's (protocol/wire_name.h).

#include <string>

namespace qx {

// 1 when `name` (a suffixed wire name) is one of the listing files that
// always travel as text: its base name, after the kind suffix is removed and
// after the last '/', '\' or '(', is "OUT.OUT", "OUTP.OUT", "ERRP.ERR",
// "ERR.ERR", "APIOUT.OUT" or "APIERR.ERR". 0 otherwise, and for ".NON".
int isListingFile(const char* name);

// `path` with "." components, repeated separators and a trailing separator
// removed (lexically; ".." is kept). "/" stays "/".
std::string lexicallyClean(const std::string& path);

}  // namespace qx
