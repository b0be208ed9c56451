#pragma once
// The names of a worker's default build directory, shared by the worker,
// which makes it, and the dispatcher, which removes it when the worker was
// killed: "tb<hex pid>", and when that name is taken (another user may have
// made it: the names are predictable), "tb<hex pid>-1", "-2" ... up to
// kDefaultBuildDirNames names in all.

#include <string>

namespace qx {

inline constexpr int kDefaultBuildDirNames = 100;

// "tb<hex pid>".
std::string defaultBuildDirStem(long pid);

// `stem` for n 0, else `stem`-n.
std::string numberedName(const std::string& stem, int n);

}  // namespace qx
