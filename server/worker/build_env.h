#pragma once
// The build's environment variables. Process-wide state, one copy per
// process (the worker serves one session): the list of build variables, in
// the order they were set, and the save list of the values to put back after
// the build. Both are unguarded: one thread.

#include <optional>
#include <string>
#include <vector>

namespace qx {

// Sets one variable (an empty value removes it). With `save` non-zero its
// current value is recorded first, to be put back by restoreBuildEnv. Every
// call appends "NAME=VALUE" to the build variables. A null value counts as
// empty; a variable that cannot be set is not reported.
void bldputenv2(const char* name, const char* value, int save);

// The build variables set so far, as "NAME=VALUE", in order.
const std::vector<std::string>& buildVariables();

// Forgets the build variables and puts back every saved value in the order
// the values were recorded (so a name set twice ends with the value of its
// first setting), then empties the save list.
void restoreBuildEnv();

// The environment a build script starts with, when it is not the worker's
// own: for a logged-on build (the worker runs for a user, "+U"), the
// worker's environment without the server's settings (isServerSetting),
// except those the request set itself. Nothing in mode 0: the build keeps
// the server's environment.
std::optional<std::vector<std::string>> buildEnvironment();

// The build's PATH: `path` with the build directory `dir` last, so a file
// received or made by the build never stands in for a system program; `dir`
// alone when `path` is empty.
std::string pathWithBuildDirLast(const std::string& path, const std::string& dir);

// Expands references "&(NAME)" in a request variable's value: each reference
// to a set variable becomes its value; a reference to an unset name stays as
// it is. Left to right, one pass: substituted values are not scanned again,
// so a value that holds a reference cannot make the expansion grow for ever.
std::string expandEnvRefs(const std::string& value);

}  // namespace qx
