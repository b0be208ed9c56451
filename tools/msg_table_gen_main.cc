// msg_table_gen SOURCE OUTPUT: writes the texts of a message source (the
// format zebgencat reads) as the initialiser of a C++ array indexed by
// message number: entry 0 null, then one string literal per message. Every
// number from 1 to the highest needs a text, so that the array index is the
// message number. Runs on the build machine while building; it shares only
// the source parser with the programs.
#include <cstdio>
#include <string>

#include "common/catalog_writer.h"

namespace {

// `text` as adjacent string literals, one per line of the text. Printable
// ASCII is copied ('"' and '\\' escaped); every other byte becomes a
// three-digit octal escape, which no following character can extend.
std::string literal(const std::string& text) {
  static const char kOctal[] = "01234567";
  std::string out = "    \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n\"";
      if (i + 1 < text.size()) out += "\n    \"";
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kOctal[(c >> 6) & 7];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    }
  }
  if (text.empty() || text.back() != '\n') out += '"';
  return out;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "msg_table_gen: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: msg_table_gen SOURCE OUTPUT\n");
    return 2;
  }
  const std::string source = argv[1];
  qx::CatalogMessages messages;
  std::string error;
  if (!qx::readCatalogSource(source, &messages, &error)) return fail(error);
  if (messages.empty()) return fail(source + ": holds no message");
  int expected = 1;
  for (const auto& [number, text] : messages) {
    if (number != expected) {
      return fail(source + ": message " + std::to_string(expected) +
                  " has no text (numbers run from 1 without a gap)");
    }
    ++expected;
  }

  std::string out = "// Generated from " + source +
                    " by msg_table_gen; edit the source, not this file.\n"
                    "    nullptr,\n";
  for (const auto& [number, text] : messages) {
    out += "    // " + std::to_string(number) + "\n" + literal(text) + ",\n";
  }
  if (!qx::writeCatalogFile(argv[2], out, &error)) return fail(error);
  return 0;
}
