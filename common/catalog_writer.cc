// Catalog file writer and message source parser (layout in the header).
#include "common/catalog_writer.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "common/byte_order.h"
#include "common/catalog.h"

namespace qx {
namespace {

// Upper bound for every 16-bit field of the catalog (set and message numbers, counts, text
// lengths) and for message numbers in the source; values are checked against it before put16
// narrows them.
constexpr long kMaxField = 65535;

// Writes into bytes already present in `out` at index `at`, so the string must be sized past at +
// 2 first; the cast keeps only the low 16 bits, which is why callers range-check beforehand.
void put16(std::string* out, std::size_t at, unsigned v) {
  putLe16(reinterpret_cast<std::uint8_t*>(out->data() + at), static_cast<std::uint16_t>(v));
}

void put32(std::string* out, std::size_t at, std::uint32_t v) {
  putLe32(reinterpret_cast<std::uint8_t*>(out->data() + at), v);
}

// Stores the reason only when the caller passed an error string; returning false lets each check
// end its function in one statement.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

// Works in two passes: the first validates everything and sizes the file, so nothing is built for
// invalid input, and the second fills the records while appending the texts.
bool buildCatalog(const CatalogSets& sets, std::string* bytes, std::string* error) {
  if (sets.size() > static_cast<std::size_t>(kMaxField)) return fail(error, "too many sets");
  std::uint64_t records = kCatalogHeaderSize;
  std::uint64_t total = 0;
  for (const auto& [set, messages] : sets) {
    if (set < 1 || set > kMaxField) {
      return fail(error, "set number " + std::to_string(set) + " is outside 1 to 65535");
    }
    if (messages.size() > static_cast<std::size_t>(kMaxField)) {
      return fail(error, "set " + std::to_string(set) + " holds more than 65535 messages");
    }
    // The record area is sized before any text is placed, because texts start right after all
    // records. Example: header size H and one set holding "hi" and "" give records = H + 4 + 16
    // and total = 3 + 1, so "hi" lands at offset H + 20.
    records += 4 + 8 * static_cast<std::uint64_t>(messages.size());
    for (const auto& [number, text] : messages) {
      const std::string where = "message " + std::to_string(number) + " of set " +
                                std::to_string(set);
      if (number < 1 || number > kMaxField) {
        return fail(error, where + ": number is outside 1 to 65535");
      }
      if (text.size() > static_cast<std::size_t>(kMaxField)) {
        return fail(error, where + ": text is longer than 65535 bytes");
      }
      if (text.find('\0') != std::string::npos) {
        return fail(error, where + ": text holds a zero byte");
      }
      total += text.size() + 1;
    }
  }
  // Checked in 64-bit arithmetic before anything is built, so the uint32_t offsets cast in the
  // second pass cannot truncate.
  if (records + total > std::numeric_limits<std::uint32_t>::max()) {
    return fail(error, "the catalog would be larger than 4 GiB");
  }
  // Starts as zeros so the reserved header bytes stay zero and every record slot exists for put16
  // and put32 to overwrite by index.
  std::string out(records, '\0');
  out.reserve(records + total);
  put32(&out, 0, kCatalogMagic);
  put16(&out, 4, static_cast<unsigned>(sets.size()));
  // std::map is ordered by key, so its last entry holds the highest set number; an empty map
  // writes 0.
  put16(&out, 6, sets.empty() ? 0u : static_cast<unsigned>(sets.rbegin()->first));
  std::size_t at = kCatalogHeaderSize;
  for (const auto& [set, messages] : sets) {
    put16(&out, at, static_cast<unsigned>(set));
    put16(&out, at + 2, static_cast<unsigned>(messages.size()));
    at += 4;
    for (const auto& [number, text] : messages) {
      put16(&out, at, static_cast<unsigned>(number));
      put16(&out, at + 2, static_cast<unsigned>(text.size()));
      // The current size is the absolute offset of the text about to be appended, since texts
      // follow the records in the same order.
      put32(&out, at + 4, static_cast<std::uint32_t>(out.size()));
      out.append(text);
      out.push_back('\0');
      at += 8;
    }
  }
  *bytes = std::move(out);
  return true;
}

// Stops at the first error; entries added before it stay in `messages`. Duplicates are caught only
// within this content, and a number already in `messages` from elsewhere is replaced.
bool parseCatalogSource(std::string_view content, const std::string& source_name,
                        CatalogMessages* messages, std::string* error) {
  std::map<int, std::size_t> first_line;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // For a final line without a newline this moves start past the end and ends the loop, so a
    // trailing newline yields no extra empty line.
    start = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF sources
    const std::string where = source_name + ":" + std::to_string(line_no) + ": ";
    // The whitespace test runs first, so front() is never called on an empty line; a '#' counts
    // only in the first column.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    std::size_t i = 0;
    long number = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      // Accumulation stops once the value exceeds kMaxField, so a long digit run cannot overflow
      // yet stays out of range: "99999999" holds 655359 after six digits and is rejected.
      if (number <= kMaxField) number = number * 10 + (line[i] - '0');
      ++i;
    }
    if (i == 0) return fail(error, where + "expected a message number at the start of the line");
    // "0" is rejected here, while leading zeros are accepted, so "007" is message 7.
    if (number < 1 || number > kMaxField) {
      return fail(error, where + "message number " + std::string(line.substr(0, i)) +
                             " is outside 1 to 65535");
    }
    if (i < line.size() && line[i] != ' ') {
      return fail(error, where + "expected one blank after the message number");
    }
    // Exactly one blank is skipped and further blanks belong to the text: "5  a" gives " a", and a
    // bare "12" gives an empty text.
    if (i < line.size()) ++i;
    std::string text;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\0') return fail(error, where + "the text holds a zero byte");
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      if (++i == line.size()) return fail(error, where + "a backslash ends the line");
      switch (line[i]) {
        case 'n': text.push_back('\n'); break;
        case 't': text.push_back('\t'); break;
        case 'r': text.push_back('\r'); break;
        case '\\': text.push_back('\\'); break;
        default:
          return fail(error, where + "unknown escape \\" + std::string(1, line[i]) +
                                 " (use \\n, \\t, \\r or \\\\)");
      }
    }
    // Checked after escapes are decoded, so the escape \n counts as one byte.
    if (text.size() > static_cast<std::size_t>(kMaxField)) {
      return fail(error, where + "the text is longer than 65535 bytes");
    }
    const int n = static_cast<int>(number);
    auto [it, fresh] = first_line.emplace(n, line_no);
    if (!fresh) {
      return fail(error, where + "message " + std::to_string(n) + " is defined again (first at line " +
                             std::to_string(it->second) + ")");
    }
    (*messages)[n] = std::move(text);
  }
  return true;
}

bool readCatalogSource(const std::string& path, CatalogMessages* messages,
                       std::string* error) {
  // Binary mode keeps CR bytes, which the parser strips itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path);
  const std::string content((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  if (in.bad()) return fail(error, "cannot read " + path);
  return parseCatalogSource(content, path, messages, error);
}

std::string formatCatalogSource(const CatalogMessages& messages) {
  std::string out;
  // Mirrors the parser's escapes so texts survive a round trip: message 7 holding a, a tab and b
  // is written as "7 a\tb".
  for (const auto& [number, text] : messages) {
    out += std::to_string(number);
    out += ' ';
    for (const char c : text) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
      }
    }
    out += '\n';
  }
  return out;
}

bool writeCatalogFile(const std::string& path, const std::string& bytes, std::string* error) {
  // The temporary file sits next to `path`, so the rename stays within one directory and replaces
  // `path` in one step.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(error, "cannot create " + temp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the stream is tested makes a failed final flush count as a write error.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return fail(error, "cannot write " + temp);
    }
  }
  std::error_code ec;
  // Readable by all, writable by the owner only: catalogs that others may
  // rewrite are not used.
  std::filesystem::permissions(temp, std::filesystem::perms(0644),
                               std::filesystem::perm_options::replace, ec);
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(error, "cannot rename " + temp + " to " + path + ": " + ec.message());
  }
  return true;
}

}  // namespace qx
