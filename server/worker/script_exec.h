#pragma once
// Running the build command: environment references in the command text,
// the three forms of the child's argument vector, and starting and waiting
// under the time limit with the output captured in a file.

#include <string>
#include <vector>

namespace qx {

// Outcome of a run.
constexpr int kRunEnded = 0;     // ran and ended (or the command was empty)
constexpr int kRunTimedOut = 1;  // the time limit ended it
constexpr int kRunFailed = 2;    // could not be started, or no output file
constexpr int kRunClientGone = 3;  // the client hung up while it ran
constexpr int kRunStopped = 4;     // the worker was told to stop while it ran

// What else may end a run besides the command and the time limit.
struct RunWatch {
  int client_socket = -1;  // its peer hanging up ends the run (-1: none)
  int stop_signal = 0;     // set: the stop signal that ended the run
};

// Replaces references "$(NAME)" by the values of set variables; references
// to unset names and a "$(" without ")" stay unchanged. One pass.
std::string SubstituteEnvVars(const std::string& text);

enum class ArgForm { kInterpreter, kParameters, kShell };
// "PEL"/"pel" anywhere: the interpreter; else "INP"/"inp": the shell with
// the collected DUD_ parameters; else the shell.
ArgForm chooseArgForm(const std::string& command);

// The text of the parameter-collecting form: for each build variable that
// begins with "DUD_", the value of the variable named by its first five
// characters and one blank. False when the text would exceed 999 bytes.
bool collectDudParameters(const std::vector<std::string>& build_vars, std::string& out);

// Runs `command` with standard output and error appended to `out_file`
// (created when missing, not truncated). `time_limit` in minutes: 0 = none;
// otherwise the build ends at the first once-a-second check at which the
// whole minutes since the start reach the limit (a negative limit ends it at
// the first check). Returns the outcome; `rc` receives the exit code (128 + N
// after signal N), -1 on a time-out or start failure, and is left alone when
// the output file cannot be opened.
//
// Nothing the command started outlives the run: when it ends, times out, its
// client hangs up or a stop signal arrives, its process group and every
// descendant of the worker it left behind (with setsid, nohup or '&') are
// ended, SIGTERM then SIGKILL, and reaped.
int execute(const std::string& command, int& rc, const char* out_file, int time_limit);
int execute(const std::string& command, int& rc, const char* out_file, int time_limit,
            RunWatch& watch);

}  // namespace qx
