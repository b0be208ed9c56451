/*
 * Builds the build-directory names: the stem is the pid in lower-case hex, e.g. 255 gives "tbff",
 * then "tbff-1" onwards.
 */
#include "server/common/build_dir_names.h"

#include <cstdio>

namespace qx {

std::string defaultBuildDirStem(long pid) {
  char name[32];
  std::snprintf(name, sizeof name, "tb%lx", static_cast<unsigned long>(pid));
  return name;
}

std::string numberedName(const std::string& stem, int n) {
  return n == 0 ? stem : stem + "-" + std::to_string(n);
}

}  // namespace qx
