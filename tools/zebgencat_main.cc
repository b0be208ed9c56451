// zebgencat SOURCE OUTPUT: compiles a message source (one message a line:
// number, blank, text with \n, \t and \\ escapes) into a catalog file whose
// set 1 holds the messages.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/catalog_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zebgencat SOURCE OUTPUT\n");
    return 2;
  }
  const std::string source = argv[1];
  const std::string output = argv[2];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zebgencat: cannot open %s\n", source.c_str());
    return 1;
  }
  const std::string content((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "zebgencat: cannot read %s\n", source.c_str());
    return 1;
  }
  qx::CatalogSets sets;
  std::string error;
  if (!qx::parseCatalogSource(content, source, &sets[1], &error)) {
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
