#pragma once
// The settings of one zebbuild run: filled once by processCmdLine, read by
// the build session. Owned by main and passed down.

#include <optional>
#include <string>
#include <vector>

namespace qx::client {

// The version this client reports.
constexpr char kClientVersion[] = "8.0.1.0.RTL";
constexpr char kGuestUser[] = "GuestUser";

// Kinds of a build script file.
constexpr int kScriptFileNone = 25;
constexpr int kScriptFileText = 26;
constexpr int kScriptFileBinary = 27;

enum class RunMode { kBuild = 0, kTestServer = 1, kVersion = 2 };

struct ClientSettings {
  std::string programName = "zebbuild";
  std::string hostPort;  // -h as given
  std::string host, port;
  std::string buildScript;
  std::string buildScriptFile;
  int buildScriptFileType = kScriptFileNone;
  std::string buildParameters;
  // Lists: each entry is a blank and the name with blanks as "%20" and its
  // kind suffix; variables a blank and the text with blanks as "%20".
  std::string inputList, depList, outputList, varList;
  std::string buildDirectory;
  int buildOptions = 0;
  std::string goodCondition = "EQ";
  std::string goodReturnCode = "-1";
  std::string clientCodePage = "ORV-850";
  std::string serverCodePage = "ORV-1047";
  std::string runtimeCodePage = "ORV-850";
  bool runtimeCodePageGiven = false;
  bool codePagesGiven = false;
  std::string escapeCodePoints;
  bool escapeCodePointsGiven = false;
  std::string timeLimit = "10";
  std::string messagePrefix;
  std::string user = kGuestUser;
  std::string password;
  std::string procLib;
  std::string jobName, jobAccount, role;
  std::string ctDatabaseSet;
  std::string ctUser = kGuestUser;
  std::string ctPassword;
  std::string ctWebAddress;
  int eolMode = 1;
  int verbosity = 0;
  RunMode mode = RunMode::kBuild;
  std::optional<std::string> language;  // ZEB_LANG
};

// The entries of a list text, in order.
std::vector<std::string> listEntries(const std::string& list);
// The local file name of a list entry: kind suffix removed, "%20" turned
// back into blanks, "\\" into "/" (WireName's rules).
std::string localNameOfEntry(const std::string& entry);

}  // namespace qx::client
