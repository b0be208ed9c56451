// zebgencat SOURCE OUTPUT: compiles a message source (one message a line:
// number, blank, text with \n, \t, \r and \\ escapes) into a catalog file
// whose set 1 holds the messages.
// zebgencat --default-source OUTPUT: writes the built-in default texts (the
// messages of common/messages.src) as such a source, the starting point of a
// translation.
// zebgencat --help | --version: the usage or the version, on standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/catalog_writer.h"
#include "common/msg_table.h"

namespace {

// The package's version, which --version shows.
constexpr char kVersion[] = "8.0.2";

constexpr char kUsage[] =
    "usage: zebgencat SOURCE OUTPUT\n"
    "       zebgencat --default-source OUTPUT\n"
    "       zebgencat --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int writeDefaultSource(const std::string& output) {
  qx::CatalogMessages messages;
  for (int n = 1; n < qx::kMsgTableSize; ++n) messages[n] = qx::msgTableText(n);
  const std::string source =
      "# The default message texts. Translate the texts, keep the numbers, and\n"
      "# compile with: zebgencat SOURCE OUTPUT\n" +
      qx::formatCatalogSource(messages);
  std::string error;
  if (!qx::writeCatalogFile(output, source, &error)) {
    std::fprintf(stderr, "zebgencat: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zebgencat %s\n", kVersion);
    return 0;
  }
  if (argc != 3) return usage();
  if (std::strcmp(argv[1], "--default-source") == 0) return writeDefaultSource(argv[2]);
  if (argv[1][0] == '-' && argv[1][1] != '\0') return usage();
  const std::string source = argv[1];
  const std::string output = argv[2];
  qx::CatalogSets sets;
  std::string error;
  if (!qx::readCatalogSource(source, &sets[1], &error)) {
    std::fprintf(stderr, "zebgencat: %s\n", error.c_str());
    return 1;
  }
  std::string bytes;
  if (!qx::buildCatalog(sets, &bytes, &error) ||
      !qx::writeCatalogFile(output, bytes, &error)) {
    std::fprintf(stderr, "zebgencat: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
