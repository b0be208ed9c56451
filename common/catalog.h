#pragma once
// Message catalog files: sets of numbered texts in a little-endian binary
// file (see catalog_writer.h for the layout). Catalogs are opened by name and
// addressed by an integer handle; up to ten open catalogs are remembered by
// name so that opening the same name again returns the same handle. Texts are
// read lazily, one read per message on first use, and cached until the
// catalog is closed. One thread per process: the catalog table is process
// state owned by catalog.cc.

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

constexpr int kCatalogInvalid = -1;
// The magic number at offset 0 of every catalog file.
constexpr unsigned kCatalogMagic = 505;
// Header size; set records start here.
constexpr unsigned kCatalogHeaderSize = 28;
// At most this many catalogs are remembered by name.
constexpr int kCatalogTableSlots = 10;

// Opens the catalog `name`: a name with a '/' is a path; any other name is
// looked up through NLSPATH (':'-separated elements with %N, %L, %l, %t, %c
// and %%; "%N::/usr/lpp/msg/%L/%N" when unset) and LANG, then in the current
// directory. Returns a handle, or kCatalogInvalid when no file opens, its
// magic is wrong or its set records do not fit in the file. errno is kept.
int catOpen(const char* name);

// The text of message `number` of set `set`, or `default_text` when the
// handle is invalid or the catalog has no text for it. The returned text
// stays valid until the catalog is closed.
const char* catGetText(int handle, int set, int number, const char* default_text);

// Closes the catalog: 0, or -1 for an invalid handle. Texts taken from it
// become invalid.
int catClose(int handle);

// Longest path a search element may expand to; a longer one is skipped
// rather than cut, so a truncated path never opens some other file.
constexpr std::size_t kCatalogMaxPath = 4096;

// Expands one search element: %N the name, %L the whole locale, %l its
// language (before '_'), %t its territory (between '_' and '.'), %c its code
// set (after '.'), %% a percent sign, '%' and any other character nothing.
// An empty element stands for the name itself. False when the result would
// be longer than kCatalogMaxPath.
bool catExpandElement(std::string_view element, std::string_view name,
                      std::string_view locale, std::string* out);

}  // namespace qx
