#pragma once
// The zebbuild command line: flags, their values and the checks made while
// reading them. A small state machine lets list flags take several values.

#include <cstdio>

#include "client/client_log.h"
#include "client/settings.h"

namespace qx::client {

// One kind per flag, in the order in which classifyFlag compares them.
enum class Flag {
  kUnknown = 0,
  kVerbose, kHost, kFileScript, kFileScriptText, kFileScriptBinary, kScript,
  kJobName, kJobAccount, kRole, kClientCp, kServerCp, kGoodRc, kGoodCond,
  kTimeLimit, kPrefix, kDir, kUser, kPassword, kDirC, kDirCA, kDirAC, kDirA,
  kParams, kInput, kInputText, kInputBinary, kInputName, kOutput,
  kOutputBinary, kOutputText, kOutputName, kDep, kDepText, kDepBinary,
  kDepName, kVariable, kTestServer, kVersion, kProcLib, kRuntimeCp,
  kEscape, kCtUser, kCtWebAddress, kCtPassword, kCtDatabaseSet, kEolMode, kTls,
};

// The flag an argument names (exact, case-sensitive), kUnknown for others.
Flag classifyFlag(const char* arg);

// Outcomes of processCmdLine.
constexpr int kCmdLineOk = 0;
constexpr int kCmdLineError = 1;
// Version mode: the version line was logged; the program ends with 0.
constexpr int kCmdLineVersion = 2;
// --help or --version in a flag's place: the answer went to the log's `out`;
// the program ends with 0 at once.
constexpr int kCmdLineInfo = 3;

// Answers --help (the usage text and the notes below) or --version on
// `out`; false, writing nothing, for any other argument.
bool answerInfoFlag(const char* arg, const char* program, std::FILE* out);

// What --help adds below the usage text.
inline constexpr char kHelpNotes[] =
    "      -T counts minutes (default 10, 0 for no limit)\n"
    "      --help | --version\n"
    "\n";

// Reads argv[1..argc) into `s`, reporting errors through `log` (whose echo
// flag -V turns on). Returns one of the outcomes above.
int processCmdLine(int argc, char** argv, ClientSettings& s, ClientLog& log);

// The settings dump of verbosity 3.
void dumpSettings(const ClientSettings& s, std::FILE* out);

}  // namespace qx::client
