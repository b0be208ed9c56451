/*
 * Keeps the process-wide record of the variables a build sets, and the old values to put back.
 * bldputenv2 records a variable's current value when asked, applies the new one, and appends
 * "NAME=VALUE" to the build list. restoreBuildEnv replays the save list in order, then clears both
 * lists. buildEnvironment reads the build list to decide which server settings a logged-on build
 * keeps. expandEnvRefs substitutes "&(NAME)" references in one pass.
 */
#include "server/worker/build_env.h"

#include <algorithm>

#include "common/trace.h"
#include "platform/env.h"
#include "server/common/server_settings.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";

struct SavedVar {
  std::string name;
  // restoreBuildEnv unsets a variable whose old value is empty here, instead of setting it to "".
  std::optional<std::string> old_value;  // nothing: it was not set
};

// The process-wide lists of this module.
std::vector<std::string>& buildVars() {
  static std::vector<std::string> vars;
  return vars;
}
std::vector<SavedVar>& saveList() {
  static std::vector<SavedVar> saved;
  return saved;
}

// An empty value unsets, so for a build an empty variable and an unset one are the same.
void putVariable(const std::string& name, const std::string& value) {
  if (value.empty()) {
    platform::unsetEnv(name.c_str());
  } else {
    platform::setEnv(name.c_str(), value.c_str());
  }
}

}  // namespace

void bldputenv2(const char* name, const char* value, int save) {
  QX_TRACE(kTraceSource, "Enter: bldputenv2(%s)", name ? name : "NULL");
  std::string n = name ? name : "";
  std::string v = value ? value : "";
  // The old value is read before putVariable changes it; in the other order the save list would
  // hold the new value.
  if (save != 0) saveList().push_back(SavedVar{n, platform::getEnv(n.c_str())});
  putVariable(n, v);
  // Appended whether or not the value was saved, and also for an empty value: setting QXT_X to ""
  // leaves "QXT_X=".
  buildVars().push_back(n + "=" + v);
}

const std::vector<std::string>& buildVariables() { return buildVars(); }

void restoreBuildEnv() {
  buildVars().clear();
  for (const SavedVar& s : saveList()) {
    std::string entry = s.name + "=" + s.old_value.value_or("");
    QX_TRACE(kTraceSource, "Restoring: '%s'", entry.c_str());
    if (s.old_value) {
      platform::setEnv(s.name.c_str(), s.old_value->c_str());
    } else {
      platform::unsetEnv(s.name.c_str());
    }
  }
  saveList().clear();
}

std::optional<std::vector<std::string>> buildEnvironment() {
  if (serverSettings().worker_user.empty()) return std::nullopt;
  std::vector<std::string> names_set;
  // An entry without '=' gives npos, so the whole entry is taken as the name.
  for (const std::string& v : buildVars()) names_set.push_back(v.substr(0, v.find('=')));
  std::vector<std::string> env;
  for (std::string& e : platform::currentEnvironment()) {
    const std::string name = e.substr(0, e.find('='));
    // A server setting is dropped unless the build set that name itself; every other variable
    // passes.
    if (isServerSetting(name) &&
        std::find(names_set.begin(), names_set.end(), name) == names_set.end())
      continue;
    env.push_back(std::move(e));
  }
  return env;
}

std::string pathWithBuildDirLast(const std::string& path, const std::string& dir) {
  // For example, "/usr/bin" and "/b" give "/usr/bin:/b".
  return path.empty() ? dir : path + ":" + dir;
}

std::string expandEnvRefs(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, 2, "&(") == 0) {
      std::size_t close = value.find(')', i + 2);
      // The close > i + 2 test refuses "&()"; a missing ')' also leaves the text as it is.
      if (close != std::string::npos && close > i + 2) {
        // For "pre&(X)post", i is 3 and close is 6: the name is the one character at 5, and the
        // scan goes on at 7.
        std::string name = value.substr(i + 2, close - i - 2);
        if (auto v = platform::getEnv(name.c_str())) {
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    // When there is no reference or the name is unset, only one character is copied and the scan
    // goes on. So "&(&(QXT_X))" copies "&(", then expands the inner reference and gives "&(a b)".
    out += value[i];
    ++i;
  }
  return out;
}

}  // namespace qx
