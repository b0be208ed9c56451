/*
 * Parses the command line into the process-wide ServerSettings. Each argument is either a flag,
 * matched exactly against kFlags, or the value of the flag before it. -V, -localHost and
 * --allow-root-logon act at once; other flags wait as pending, and storeValue keeps their value
 * once valueAccepted has checked the strict ranges. After the loop, worker mode, a missing -p and
 * earlier errors decide the result code. authModeRefusal uses IsAdministrator to tell whether a
 * mode may be served.
 */
#include "server/common/server_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/trace.h"
#include "platform/user.h"
#include "server/common/server_log.h"

namespace qx {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdublds";

enum class Flag { kNone, kPort, kAuth, kWorkers, kRoaming, kVerbose, kLocalHost, kSocket,
                  kUser, kTrillDb, kTrillUser, kTrillPassword, kTrillUrl };

struct FlagName {
  const char* text;
  Flag flag;
};

constexpr FlagName kFlags[] = {
    {"-p", Flag::kPort},          {"-a", Flag::kAuth},          {"-w", Flag::kWorkers},
    {"-ro", Flag::kRoaming},      {"-V", Flag::kVerbose},       {"-localHost", Flag::kLocalHost},
    {"+H", Flag::kSocket},        {"+U", Flag::kUser},          {"+QDB", Flag::kTrillDb},
    {"+QU", Flag::kTrillUser},    {"+QP", Flag::kTrillPassword}, {"+QR", Flag::kTrillUrl},
};

Flag lookupFlag(const char* arg) {
  for (const FlagName& f : kFlags) {
    if (std::strcmp(f.text, arg) == 0) return f.flag;
  }
  return Flag::kNone;
}

// The flags that take a number in a range. A text that is not a plain
// decimal number in it is refused: read leniently, "-a yes" would switch
// authentication off and "-p 99999" would listen on another port.
struct StrictRange {
  Flag flag;
  int low;
  int high;
};

constexpr StrictRange kStrictRanges[] = {
    {Flag::kAuth, 0, 2}, {Flag::kPort, 1, 65535}, {Flag::kWorkers, 1, kMaxConcurrency}};

// Whether `value` is a decimal number (digits only) from `low` to `high`.
bool decimalInRange(const char* value, int low, int high) {
  // An empty value, as from an empty argument, is refused.
  if (*value == '\0') return false;
  long long n = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = n * 10 + (*c - '0');
    // Stopping as soon as n passes high keeps it from overflowing and refuses "99999" for -p at
    // its fifth digit; leading zeros pass, so "007" reads as 7.
    if (n > high) return false;
  }
  // A value below the range is refused only at the end, e.g. "0" for -w.
  return n >= low;
}

// False when `flag` takes a number in a range and `value` is not one.
bool valueAccepted(Flag flag, const char* value) {
  for (const StrictRange& r : kStrictRanges) {
    if (r.flag == flag) return decimalInRange(value, r.low, r.high);
  }
  // Flags with no entry in kStrictRanges accept any text that does not start with - or +.
  return true;
}

void storeValue(ServerSettings& s, Flag flag, const char* value) {
  switch (flag) {
    case Flag::kPort: s.port = value; break;
    case Flag::kAuth: s.auth_mode = std::atoi(value); break;
    case Flag::kWorkers: s.concurrency = std::atoi(value); break;
    case Flag::kRoaming: s.roaming_profile = std::atoi(value); break;
    case Flag::kSocket: s.worker_socket = std::atoi(value); break;
    case Flag::kUser: s.worker_user = value; break;
    // Any of the four +Q values also marks TRILL as in use.
    case Flag::kTrillDb: s.trill_dbset = value; s.trill = true; break;
    case Flag::kTrillUser: s.trill_user = value; s.trill = true; break;
    case Flag::kTrillPassword: s.trill_password = value; s.trill = true; break;
    case Flag::kTrillUrl: s.trill_web_url = value; s.trill = true; break;
    default: break;
  }
}

// Messages are reported through Error as text, never as a format.
void report(const char* text) { Error("%s", text); }

}  // namespace

bool isServerSetting(const std::string& name) {
  return name.rfind("ZEB_", 0) == 0 || name.rfind("QX_", 0) == 0 || name == "NLSPATH";
}

ServerSettings& serverSettings() {
  static ServerSettings settings;
  return settings;
}

void resetServerSettings() { serverSettings() = ServerSettings(); }

int processCmdLine(int argc, char** argv) {
  QX_TRACE(kTraceSource, "Begin: processCmdLine");
  ServerSettings& s = serverSettings();
  // Names the program in usage messages; a missing argv[0] falls back to the server's name.
  const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "zebServer";
  bool bad = false;
  Flag pending = Flag::kNone;
  const char* pending_text = nullptr;

  // The loop stops at the first bad argument, so later arguments are not read.
  for (int i = 1; i < argc && !bad; ++i) {
    // A null argument counts as empty text, which matches no flag.
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    if (pending == Flag::kNone) {
      Flag flag = lookupFlag(arg);
      switch (flag) {
        case Flag::kNone:
          // --help and --version answer on standard output, wherever a flag
          // may stand; as a flag's value they stay values.
          if (std::strcmp(arg, "--allow-root-logon") == 0) {
            s.allow_root_logon = true;
            break;
          }
          if (std::strcmp(arg, "--help") == 0) {
            std::fputs(msgGet(msg::kServerUsage, program), stdout);
            std::fputs("         --allow-root-logon  let accounts with uid 0 log on (modes 1, 2)\n"
                       "         --help | --version\n\n",
                       stdout);
            std::fflush(stdout);
            // Returning at once skips any later argument and every check after the loop.
            return 3;
          }
          if (std::strcmp(arg, "--version") == 0) {
            std::printf("zebServer %s\n", kServerVersion);
            std::fflush(stdout);
            return 3;
          }
          report(msgGet(msg::kExpectingFlag, arg));
          bad = true;
          break;
        case Flag::kVerbose:
          // Each -V raises verbosity by one up to kMaxVerbosity: four -V give 3.
          if (++s.verbosity > kMaxVerbosity) s.verbosity = kMaxVerbosity;
          s.verbose = true;
          setServerVerbose(true);
          break;
        case Flag::kLocalHost:
          s.local_host_only = true;
          break;
        default:
          pending = flag;
          pending_text = arg;
          break;
      }
    } else {
      // A value beginning with - or + counts as missing, so "-p -V" reports -p's missing value
      // instead of storing "-V"; pending clears in both branches.
      if (arg[0] == '-' || arg[0] == '+' || !valueAccepted(pending, arg)) {
        report(msgGet(msg::kExpectingValue, pending_text, arg));
        bad = true;
      } else {
        storeValue(s, pending, arg);
      }
      pending = Flag::kNone;
    }
  }
  // A flag that ends the line without its value, as "-w" given last, is an error.
  if (!bad && pending != Flag::kNone) {
    report(msgGet(msg::kValueMissingAtEnd, pending_text));
    bad = true;
  }

  // Worker mode is tested first, so a worker started with +H needs no -p and gets 2 even when bad
  // is set.
  if (s.worker_socket != -1) {
    QX_TRACE(kTraceSource, "WorkProcess: SOCKET=%d", s.worker_socket);
    return 2;
  }
  // A missing -p is reported before the usage line; this path and the bad path both give 1.
  if (s.port.empty()) {
    report(msgGet(msg::kRequiredFlag, "-p"));
    report(msgGet(msg::kServerUsage, program));
    return 1;
  }
  if (bad) {
    report(msgGet(msg::kServerUsage, program));
    return 1;
  }
  // The settings are printed only at the third -V.
  if (s.verbosity == kMaxVerbosity) {
    std::printf("verbosity = '%d'\n", s.verbosity);
    std::printf("serverPort = '%s'\n", s.port.c_str());
    std::printf("authority  = '%d'\n", s.auth_mode);
    std::fflush(stdout);
  }
  QX_TRACE(kTraceSource, "End: processCmdLine");
  return 0;
}

std::string authModeRefusal(int auth_mode) {
  // Mode 0 needs no root; an empty string tells the caller it may serve.
  if (auth_mode == 0 || IsAdministrator()) return std::string();
  return "zebServer: authentication mode " + std::to_string(auth_mode) +
         " needs root rights: the server logs users on and starts each build as the user who "
         "logged on. It runs as user " + platform::effectiveUserName() +
         ". Start it as root, or with -a 0.\n";
}

bool IsAdministrator() {
  QX_TRACE(kTraceSource, "Enter %s", "IsAdministrator");
  bool admin = platform::isEffectiveRoot();
  QX_TRACE(kTraceSource, "Exit %s", "IsAdministrator");
  return admin;
}

}  // namespace qx
