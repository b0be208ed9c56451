#pragma once
// Writing message catalog files, for the catalog compiler and for tests.
//
// File layout (little-endian):
//   offset 0   4 bytes  magic 505
//          4   2        number of set records
//          6   2        highest set number
//          8  20        reserved, written as zeros
//         28            set records, end to end: set number (2), entry
//                       count n (2), then n entries of message number (2),
//                       text length without its zero (2), absolute offset of
//                       the text (4; 0 = no text)
//   then the texts, each followed by a zero byte.
//
// The message source read by parseCatalogSource has one message a line: the
// number, one blank, the text with the escapes \n, \t, \r and \\. Blank lines
// and lines that start with '#' are ignored.

#include <map>
#include <string>
#include <string_view>

namespace qx {

// Message number to text, for one set.
using CatalogMessages = std::map<int, std::string>;
// Set number to its messages.
using CatalogSets = std::map<int, CatalogMessages>;

// The bytes of a catalog file holding `sets`. False, with a reason, when a
// set or message number is outside 1 to 65535, a set holds more than 65535
// messages, a text is longer than 65535 bytes or holds a zero byte, or the
// file would pass 4 GiB.
bool buildCatalog(const CatalogSets& sets, std::string* bytes, std::string* error);

// Parses a message source. `source_name` prefixes errors ("name:line: ...").
bool parseCatalogSource(std::string_view content, const std::string& source_name,
                        CatalogMessages* messages, std::string* error);

// Reads and parses the message source file `path`; errors name the file
// ("cannot open PATH", "cannot read PATH", or "PATH:line: ...").
bool readCatalogSource(const std::string& path, CatalogMessages* messages,
                       std::string* error);

// The message source of `messages`, one line each, that parseCatalogSource
// reads back to the same texts.
std::string formatCatalogSource(const CatalogMessages& messages);

// Writes `bytes` to `path` through a temporary file in the same directory
// and a rename, so a failed run never leaves a half-written catalog.
bool writeCatalogFile(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace qx
