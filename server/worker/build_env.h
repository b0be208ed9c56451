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

// Expands references "&(NAME)" in a request variable's value: each reference
// to a set variable becomes its value; a reference to an unset name stays as
// it is. Left to right, one pass: substituted values are not scanned again,
// so a value that holds a reference cannot make the expansion grow for ever.
std::string expandEnvRefs(const std::string& value);

}  // namespace qx
