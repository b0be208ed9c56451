#pragma once
// The server's settings, filled from the command line by processCmdLine and
// read by the dispatcher and the worker entry. Process-wide (one per process,
// one thread); written only while the command line is parsed, except the
// worker user name and the TRILL flag, which the dispatcher sets per job.

#include <cstddef>
#include <string>

namespace qx {

inline constexpr char kServerVersion[] = "8.0.2.0.RTL";
inline constexpr std::size_t kProgramPathMax = 260;
inline constexpr int kMaxVerbosity = 3;
// The most concurrent workers -w accepts.
inline constexpr int kMaxConcurrency = 64;

// Name of the environment variable that carries the TRILL password to the
// worker: the command line is readable by every local user, the environment
// only by the worker's own user. The worker removes it once read.
inline constexpr char kTrillPasswordEnv[] = "ZEB_TRILL_QP";

struct ServerSettings {
  std::string port;             // -p
  int auth_mode = 0;            // -a
  int concurrency = 1;          // -w
  int roaming_profile = 0;      // -ro (no Linux counterpart; kept for the command line)
  bool local_host_only = false; // -localHost
  bool allow_root_logon = false; // --allow-root-logon: accounts with uid 0 may log on
  unsigned short verbosity = 0; // each -V, at most 3
  bool verbose = false;         // any -V
  int worker_socket = -1;       // +H
  std::string worker_user;      // +U
  std::string trill_dbset;      // +QDB
  std::string trill_user;       // +QU
  std::string trill_password;   // +QP
  std::string trill_web_url;    // +QR
  bool trill = false;           // any +Q flag
  std::string program_path;     // argv[0], at most 260 characters
  int listen_v6 = -1;
  int listen_v4 = -1;
};

// Whether the environment variable `name` is one of the server's own
// settings (ZEB_*, QX_*, NLSPATH): the dispatcher hands them to its workers,
// which read them, but a logged-on build's environment never holds them.
bool isServerSetting(const std::string& name);

// The process's settings.
ServerSettings& serverSettings();

// Restores every setting to its initial value (for tests).
void resetServerSettings();

// Parses the arguments after argv[0]. Returns 0 (serve), 1 (command-line
// error, already reported through Error), 2 (worker mode: +H was given,
// which wins over any error on the line) or 3 (--help or --version in a
// flag's place: the answer is on standard output; the program ends with 0).
int processCmdLine(int argc, char** argv);

// Why the dispatcher cannot serve in `auth_mode` with its rights, as one line
// for standard error; empty when it can. Logging users on (modes 1 and 2)
// and starting their builds as them needs root.
std::string authModeRefusal(int auth_mode);

// Whether the server runs with administrator rights (effective uid 0).
bool IsAdministrator();

}  // namespace qx
