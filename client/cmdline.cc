/*
 * Turns argv into ClientSettings. processCmdLine walks the arguments through a small state
 * machine: classifyFlag maps each flag word to a Flag, arityOf decides whether the flag takes no
 * value, one value or a list, and Parser stores each value into the shared settings and reports
 * problems through ClientLog. Values of the file list flags become blank-separated entries with a
 * kind suffix, and input and dependent files are checked as they are added. After the loop,
 * version mode returns at once; otherwise the required-flag checks run, unless a fatal file error
 * has already returned. dumpSettings prints the result at verbosity 3.
 */
#include "client/cmdline.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/trace.h"
#include "protocol/wire_name.h"

namespace qx::client {

namespace {

// Source tag handed to each QX_TRACE call in this file.
constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldc";

// Pairs the exact spelling of a flag with its kind. kFlags holds one entry per Flag value except
// kUnknown, in enum order, which the test KindsFollowTheFlagTableOrder relies on.
struct FlagName {
  const char* name;
  Flag flag;
};

// Classification order matters only for the first match; names are unique.
constexpr FlagName kFlags[] = {
    {"-V", Flag::kVerbose},          {"-h", Flag::kHost},
    {"-f", Flag::kFileScript},       {"-ft", Flag::kFileScriptText},
    {"-fb", Flag::kFileScriptBinary}, {"-b", Flag::kScript},
    {"-j", Flag::kJobName},          {"-ja", Flag::kJobAccount},
    {"-rl", Flag::kRole},            {"-k", Flag::kClientCp},
    {"-r", Flag::kServerCp},         {"-n", Flag::kGoodRc},
    {"-c", Flag::kGoodCond},         {"-T", Flag::kTimeLimit},
    {"-P", Flag::kPrefix},           {"-l", Flag::kDir},
    {"-au", Flag::kUser},            {"-ap", Flag::kPassword},
    {"-lc", Flag::kDirC},            {"-lca", Flag::kDirCA},
    {"-lac", Flag::kDirAC},          {"-la", Flag::kDirA},
    {"-p", Flag::kParams},           {"-i", Flag::kInput},
    {"-it", Flag::kInputText},       {"-ib", Flag::kInputBinary},
    {"-in", Flag::kInputName},       {"-o", Flag::kOutput},
    {"-ob", Flag::kOutputBinary},    {"-ot", Flag::kOutputText},
    {"-on", Flag::kOutputName},      {"-d", Flag::kDep},
    {"-dt", Flag::kDepText},         {"-db", Flag::kDepBinary},
    {"-dn", Flag::kDepName},         {"-v", Flag::kVariable},
    {"-testServer", Flag::kTestServer}, {"-version", Flag::kVersion},
    {"-proclib", Flag::kProcLib},    {"-ke", Flag::kRuntimeCp},
    {"-ec", Flag::kEscape},          {"-qu", Flag::kCtUser},
    {"-qr", Flag::kCtWebAddress},    {"-qp", Flag::kCtPassword},
    {"-qdb", Flag::kCtDatabaseSet},  {"-eol", Flag::kEolMode},
    {"-tls", Flag::kTls},
};

// Reverse lookup that names the pending flag in error messages. It scans kFlags linearly and gives
// an empty name for kUnknown, which has no entry.
const char* classifyName(Flag f) {
  for (const FlagName& n : kFlags) {
    if (n.flag == f) return n.name;
  }
  return "";
}

// How many arguments a flag consumes; kList flags keep taking values until an argument looks like
// a flag.
enum class Arity { kNone, kOne, kList };

// Flags not listed here, such as -h or -ap, take exactly one value; kUnknown counts as taking
// none.
Arity arityOf(Flag f) {
  switch (f) {
    case Flag::kVerbose:
    case Flag::kTestServer:
    case Flag::kVersion:
    case Flag::kTls:
    case Flag::kUnknown:
      return Arity::kNone;
    case Flag::kParams:
    case Flag::kInput:
    case Flag::kInputText:
    case Flag::kInputBinary:
    case Flag::kInputName:
    case Flag::kOutput:
    case Flag::kOutputBinary:
    case Flag::kOutputText:
    case Flag::kOutputName:
    case Flag::kDep:
    case Flag::kDepText:
    case Flag::kDepBinary:
    case Flag::kDepName:
    case Flag::kVariable:
      return Arity::kList;
    default:
      return Arity::kOne;
  }
}

// For file list flags: the list and the kind suffix.
struct ListTarget {
  // Member pointer to the ClientSettings text that collects the entries, so one addFile serves all
  // three lists.
  std::string ClientSettings::*list;
  const char* suffix;
  bool checked;  // input and dependent files must be readable
};

// Fills t with the list, kind suffix and readability check for a file flag. It returns false for
// kParams, kVariable and every other flag, which the caller handles itself. The plain forms -i and
// -d default to text, plain -o to binary.
bool listTarget(Flag f, ListTarget& t) {
  switch (f) {
    case Flag::kInput:
    case Flag::kInputText: t = {&ClientSettings::input_list, kKindText, true}; return true;
    case Flag::kInputBinary: t = {&ClientSettings::input_list, kKindBinary, true}; return true;
    case Flag::kInputName: t = {&ClientSettings::input_list, kKindNameOnly, true}; return true;
    case Flag::kDep:
    case Flag::kDepText: t = {&ClientSettings::dep_list, kKindText, true}; return true;
    case Flag::kDepBinary: t = {&ClientSettings::dep_list, kKindBinary, true}; return true;
    case Flag::kDepName: t = {&ClientSettings::dep_list, kKindNameOnly, true}; return true;
    case Flag::kOutput:
    case Flag::kOutputBinary: t = {&ClientSettings::output_list, kKindBinary, false}; return true;
    case Flag::kOutputText: t = {&ClientSettings::output_list, kKindText, false}; return true;
    case Flag::kOutputName: t = {&ClientSettings::output_list, kKindNameOnly, false}; return true;
    default: return false;
  }
}

// Keeps at most max characters and upper-cases ASCII letters only; upperCut("abcdefgh", 5) gives
// "ABCDE", and a max of npos keeps the whole text.
std::string upperCut(const std::string& s, size_t max) {
  std::string r = s.substr(0, max);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

// A directory opens for reading here but holds no file to send. A
// backslash in the name separates directories, as when the file is sent.
bool canRead(const std::string& name) {
  // The check runs on the local form of the name, while the list keeps the name as typed.
  const std::string local = WireName(name).withLocalSeparators().text();
  std::error_code ec;
  // is_directory reports through ec instead of throwing, so a missing path falls through to the
  // open, which then fails.
  if (std::filesystem::is_directory(local, ec)) return false;
  std::ifstream f(local, std::ios::binary);
  return static_cast<bool>(f);
}

// An argument is a value unless it is a dash followed by anything but a second dash. "--x" and "x"
// are values, "-x" and a lone "-" are not, and an empty argument counts as a value.
bool isValue(const char* arg) { return !(arg[0] == '-' && arg[1] != '-'); }

// The outcome of storing one value.
enum class Store { kOk, kError, kFatal };

// Stores values into the shared settings and sends each problem to the log; the parsing state
// itself lives in processCmdLine.
class Parser {
 public:
  Parser(ClientSettings& s, ClientLog& log) : s_(s), log_(log) {}

  void report(const char* text) { log_.error(text); }

  // Adds one file entry and checks it; false after a reported ZEBE-017.
  bool addFile(const ListTarget& t, const std::string& name) {
    // Blanks are encoded before the suffix is added, so "x y.c" becomes "x%20y.c" plus the kind
    // suffix. The entry joins the list before the check, so it stays there even when the file
    // cannot be read.
    std::string entry = WireName::encodeBlanks(name) + t.suffix;
    (s_.*t.list += ' ') += entry;
    // Output files are not checked, so they need not exist at this point.
    if (t.checked && !canRead(name)) {
      QX_TRACE(kTraceSource, "Fail to read file %s", name.c_str());
      report(msgGet(msg::kFileNotFound, WireName::encodeBlanks(name)));
      return false;
    }
    return true;
  }

  // Stores one value of a list flag. kError means a bad value that stops parsing but keeps the
  // final checks; kFatal means a file could not be read, and processCmdLine then returns at once.
  Store storeListValue(Flag f, const char* value) {
    ListTarget t{};
    if (f == Flag::kParams) {
      // A value that starts with two dashes loses one, so "--x" is stored as "-x" and "---z" as
      // "--z"; this lets parameters that begin with a dash pass isValue. Values are joined with
      // single blanks.
      const char* v = (value[0] == '-' && value[1] == '-') ? value + 1 : value;
      if (!s_.build_parameters.empty()) s_.build_parameters += " ";
      s_.build_parameters += v;
      return Store::kOk;
    }
    if (f == Flag::kVariable) {
      const char* eq = std::strchr(value, '=');
      // A variable needs a name before its first '='. "a=" is accepted with an empty value; "=x"
      // and "A" are rejected.
      if (eq == nullptr || eq == value) {
        report(msgGet(msg::kBadVarFormat, value));
        return Store::kError;
      }
      (s_.var_list += ' ') += WireName::encodeBlanks(value);
      return Store::kOk;
    }
    // Flags that are not file list flags store nothing here.
    if (!listTarget(f, t)) return Store::kOk;
    // For input and dependent lists, an argument starting with '@' names a file that lists further
    // file names; for output lists the '@' is just part of a name.
    if (t.checked && value[0] == '@') {
      std::string list_name = value + 1;
      std::ifstream in(list_name, std::ios::binary);
      std::string content;
      if (in) content.assign(std::istreambuf_iterator<char>(in), {});
      // Reading to the end sets eof, which keeps the content. A stream that failed to open or
      // broke off leaves eof clear, so its content is dropped and reported as not found, the same
      // way as an empty list file.
      if (!in.good() && !in.eof()) content.clear();
      if (content.empty()) {
        report(msgGet(msg::kFileNotFound, list_name));
        return Store::kError;
      }
      std::vector<std::string> names;
      std::string cur;
      for (char c : content) {
        // Any byte up to 32, such as a blank, tab, CR or LF, separates names, and runs of
        // separators produce no empty names.
        if (static_cast<unsigned char>(c) <= 32) {
          if (!cur.empty()) names.push_back(std::move(cur));
          cur.clear();
        } else {
          cur += c;
        }
      }
      if (!cur.empty()) names.push_back(std::move(cur));
      // Names are added last to first, so a list file holding a, b and c adds c, then b, then a.
      // The first unreadable name ends parsing as fatal, with the names before it already in the
      // list.
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!addFile(t, *it)) return Store::kFatal;
      }
      return Store::kOk;
    }
    return addFile(t, value) ? Store::kOk : Store::kFatal;
  }

  // Stores the value of a one-value flag. Only an unknown -c word returns kError, and only an
  // unreadable script file returns kFatal.
  Store storeOneValue(Flag f, const char* value) {
    std::string v = value;
    switch (f) {
      case Flag::kHost: {
        s_.host_port = v;
        // The whole text stays in host_port. host is what precedes the first '@', and port is what
        // lies between that and a second '@'. So "h1@99@rest" gives host "h1" and port "99", and a
        // text without '@' leaves the port empty.
        size_t at = v.find('@');
        s_.host = v.substr(0, at);
        if (at == std::string::npos) {
          s_.port.clear();
        } else {
          size_t end = v.find('@', at + 1);
          s_.port = v.substr(at + 1, end == std::string::npos ? std::string::npos
                                                               : end - at - 1);
        }
        return Store::kOk;
      }
      case Flag::kScript: s_.build_script = v; return Store::kOk;
      case Flag::kFileScript:
      case Flag::kFileScriptText:
      case Flag::kFileScriptBinary:
        // The name is stored before the check, and the check rejects directories as well as files
        // that will not open.
        s_.build_script_file = v;
        if (!canRead(v)) {
          QX_TRACE(kTraceSource, "Fail to read file %s", v.c_str());
          report(msgGet(msg::kFileNotFound, v));
          return Store::kFatal;
        }
        return Store::kOk;
      // Job names are cut to 5 characters and upper-cased, job accounts are cut to 50 as typed,
      // roles are cut to 8 and upper-cased, and proc libraries are upper-cased whole.
      case Flag::kJobName: s_.job_name = upperCut(v, 5); return Store::kOk;
      case Flag::kJobAccount: s_.job_account = v.substr(0, 50); return Store::kOk;
      case Flag::kRole: s_.role = upperCut(v, 8); return Store::kOk;
      case Flag::kProcLib: s_.proc_lib = upperCut(v, std::string::npos); return Store::kOk;
      case Flag::kClientCp:
        s_.client_code_page = v;
        s_.code_pages_given = true;
        return Store::kOk;
      case Flag::kServerCp:
        s_.server_code_page = v;
        s_.code_pages_given = true;
        return Store::kOk;
      case Flag::kRuntimeCp:
        s_.runtime_code_page = v;
        s_.runtime_code_page_given = true;
        return Store::kOk;
      case Flag::kGoodRc: s_.good_return_code = v; return Store::kOk;
      case Flag::kGoodCond:
        // The comparison is case-sensitive: "LT" is accepted, while "eq" is reported as an invalid
        // parameter.
        for (const char* w : {"EQ", "NE", "GE", "LE", "LT", "GT"}) {
          if (v == w) {
            s_.good_condition = v;
            return Store::kOk;
          }
        }
        report(msgGet(msg::kInvalidParameter, v));
        return Store::kError;
      case Flag::kTimeLimit: s_.time_limit = v; return Store::kOk;
      case Flag::kPrefix: s_.message_prefix = v; return Store::kOk;
      case Flag::kDir:
      case Flag::kDirC:
      case Flag::kDirCA:
      case Flag::kDirAC:
      case Flag::kDirA:
        // All five directory flags share one directory, and the last one given wins; their option
        // bits are set in processCmdLine when the flag is read.
        s_.build_directory = v;
        return Store::kOk;
      case Flag::kUser: s_.user = v; return Store::kOk;
      case Flag::kPassword: s_.password = v; return Store::kOk;
      case Flag::kEscape:
        s_.escape_code_points = v;
        s_.escape_code_points_given = true;
        return Store::kOk;
      case Flag::kCtUser: s_.ct_user = v; return Store::kOk;
      case Flag::kCtWebAddress: s_.ct_web_address = v; return Store::kOk;
      case Flag::kCtPassword: s_.ct_password = v; return Store::kOk;
      case Flag::kCtDatabaseSet: s_.ct_database_set = v; return Store::kOk;
      case Flag::kEolMode: {
        std::string w = upperCut(v, std::string::npos);
        // The word is upper-cased first, so "rm" gives 2 and "No" gives 0; any other word, such as
        // "RMX", gives 1.
        s_.eol_mode = w == "NO" ? 0 : w == "RM" ? 2 : 1;
        return Store::kOk;
      }
      default:
        return Store::kOk;
    }
  }

 private:
  ClientSettings& s_;
  ClientLog& log_;
};

// The entries of a list text with their kind suffixes removed.
std::string listWithoutKinds(const std::string& list) {
  std::string r;
  // Each entry loses only its kind suffix, and every entry gets a leading blank, as in the stored
  // lists.
  for (const std::string& e : listEntries(list)) {
    (r += ' ') += WireName(e).withoutKind().text();
  }
  return r;
}

}  // namespace

// Compares exactly, so "--Help" or "-help" gets no answer. The output is flushed so it shows
// before the program ends.
bool answerInfoFlag(const char* arg, const char* program, std::FILE* out) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(msgGet(msg::kClientUsage, program), out);
    std::fputs(kHelpNotes, out);
  } else if (std::strcmp(arg, "--version") == 0) {
    std::fprintf(out, "zebbuild %s\n", kClientVersion);
  } else {
    return false;
  }
  std::fflush(out);
  return true;
}

// Exact, case-sensitive comparison against every name in kFlags. The first match wins, and since
// the names are unique the order does not change the result.
Flag classifyFlag(const char* arg) {
  for (const FlagName& f : kFlags) {
    if (std::strcmp(arg, f.name) == 0) return f.flag;
  }
  return Flag::kUnknown;
}

int processCmdLine(int argc, char** argv, ClientSettings& s, ClientLog& log) {
  QX_TRACE(kTraceSource, "Begin: processCmdLine");
  // Without argv[0], program_name keeps whatever ClientSettings already holds; it is used in the
  // usage and version messages.
  if (argc > 0 && argv[0] != nullptr) s.program_name = argv[0];
  Parser p(s, log);
  // kFlag expects a flag, kOne the single value of current, kFirst the first value of a list flag
  // and kMore further list values; kStopped ends the loop after the first error.
  enum class State { kFlag, kOne, kFirst, kMore, kStopped };
  State state = State::kFlag;
  Flag current = Flag::kUnknown;
  bool error = false;
  std::string echo = "Command Line:";

  for (int i = 1; i < argc && state != State::kStopped; ++i) {
    const char* arg = argv[i];
    // secret is decided from the state before this argument is handled. So only the argument right
    // after -ap or -qp is masked, even when it looks like a flag.
    bool secret = (state == State::kOne) &&
                  (current == Flag::kPassword || current == Flag::kCtPassword);
    // Each argument is echoed as it is read, so the echo ends with the argument at which parsing
    // stopped.
    echo += secret ? std::string(" ********") : std::string(" ") + arg;

    // In kMore, a flag-like argument ends the list and falls through to the flag branch in this
    // same pass, so it is classified without being read again.
    if (state == State::kMore) {
      if (!isValue(arg)) {
        state = State::kFlag;  // handled again below, not echoed twice
      } else {
        Store r = p.storeListValue(current, arg);
        // A fatal file error returns at once, with no final checks, no usage text and no echo in
        // the log.
        if (r == Store::kFatal) return kCmdLineError;
        if (r == Store::kError) {
          error = true;
          state = State::kStopped;
        }
        continue;
      }
    }
    if (state == State::kFlag) {
      Flag f = classifyFlag(arg);
      switch (f) {
        case Flag::kUnknown:
          // Not flags of their own: --help and --version are the answers
          // every tool gives, wherever a flag may stand (as a flag's value
          // they stay values).
          if (answerInfoFlag(arg, s.program_name.c_str(), log.out)) return kCmdLineInfo;
          p.report(msgGet(msg::kExpectingFlag, arg));
          error = true;
          state = State::kStopped;
          continue;
        case Flag::kVerbose:
          // Each -V raises verbosity by one up to 3, so four of them still give 3; each also turns
          // on the log's echo.
          if (s.verbosity < 3) ++s.verbosity;
          log.echo = true;
          continue;
        // These flags take no value and return straight to kFlag without changing current.
        case Flag::kVersion: s.mode = RunMode::kVersion; continue;
        case Flag::kTestServer: s.mode = RunMode::kTestServer; continue;
        case Flag::kTls: s.tls = true; continue;
        // Option bits accumulate across flags: -lc then -la gives 1 | 4 = 5, and -lca or -lac sets
        // both at once, while plain -l sets none.
        case Flag::kDirC: s.build_options |= 1; break;
        case Flag::kDirA: s.build_options |= 4; break;
        case Flag::kDirCA:
        case Flag::kDirAC: s.build_options |= 5; break;
        case Flag::kFileScript:
        case Flag::kFileScriptText: s.build_script_file_type = kScriptFileText; break;
        case Flag::kFileScriptBinary: s.build_script_file_type = kScriptFileBinary; break;
        default: break;
      }
      current = f;
      // Each flag that reaches here, including the directory and script-file flags just marked,
      // now waits for its value.
      state = arityOf(f) == Arity::kList ? State::kFirst : State::kOne;
      continue;
    }
    // kOne or kFirst: a value is expected.
    if (!isValue(arg)) {
      // A password that looks like a flag must not show in the message.
      p.report(msgGet(msg::kExpectingValue, classifyName(current), secret ? "********" : arg));
      error = true;
      state = State::kStopped;
      continue;
    }
    // A kOne value returns to kFlag afterwards, while a first list value moves to kMore, where
    // further values take the branch at the top of the loop.
    Store r = state == State::kOne ? p.storeOneValue(current, arg)
                                   : p.storeListValue(current, arg);
    if (r == Store::kFatal) return kCmdLineError;
    if (r == Store::kError) {
      error = true;
      state = State::kStopped;
      continue;
    }
    state = state == State::kOne ? State::kFlag : State::kMore;
  }

  echo += "\n";
  if (s.verbosity >= 1) log.logMessage(echo);
  // Ending while a value is still due, as with "-la" or "-i" as the last argument, is an error
  // that names that flag.
  if (state == State::kOne || state == State::kFirst) {
    p.report(msgGet(msg::kValueMissingAtEnd, classifyName(current)));
    error = true;
  }
  // Version mode answers and returns before the required-flag checks, so "-version" alone needs
  // neither -h nor -b.
  if (s.mode == RunMode::kVersion) {
    log.answer(msgGet(msg::kClientVersion, s.program_name, kClientVersion));
    QX_TRACE(kTraceSource, "End: processCmdLine");
    return kCmdLineVersion;
  }
  if (s.host_port.empty()) {
    p.report(msgGet(msg::kRequiredFlag, "-h"));
    error = true;
  }
  // A build script given with -b is required only in build mode; -testServer and -version change
  // the mode and so lift the requirement.
  if (s.build_script.empty() && s.mode == RunMode::kBuild) {
    p.report(msgGet(msg::kRequiredFlag, "-b | -testServer | -version"));
    error = true;
  }
  // Done after the loop so the order of -k and -ke does not matter. The runtime page follows the
  // client page only when -ke was never given.
  if (!s.runtime_code_page_given) s.runtime_code_page = s.client_code_page;
  if (s.verbosity >= 3) dumpSettings(s, log.out);
  // Any error that reaches here, including a missing required flag, ends with the usage text.
  if (error) p.report(msgGet(msg::kClientUsage, s.program_name));
  QX_TRACE(kTraceSource, "End: processCmdLine");
  return error ? kCmdLineError : kCmdLineOk;
}

void dumpSettings(const ClientSettings& s, std::FILE* out) {
  // Prints each setting as name = 'value', with the value between single quotes.
  auto line = [out](const char* name, const std::string& v) {
    std::fprintf(out, "%s = '%s'\n", name, v.c_str());
  };
  std::fprintf(out, "verbosity = '%d'\n", s.verbosity);
  line("buildScriptFileName", s.build_script_file);
  std::fprintf(out, "buildScriptFileType = '%d'\n", s.build_script_file_type);
  line("buildScript", s.build_script);
  line("buildParameters", s.build_parameters);
  line("jobnameRequest", s.job_name);
  line("jobAccountRequest", s.job_account);
  line("roleID", s.role);
  line("serverHost", s.host_port);
  line("clientCodepage", s.client_code_page);
  line("serverCodepage", s.server_code_page);
  line("clientRuntimeCodepage", s.runtime_code_page);
  line("escapeCodePoints", s.escape_code_points);
  // A return code of "-1" is shown as '0'.
  line("goodrc", s.good_return_code == "-1" ? std::string("0") : s.good_return_code);
  line("goodcond", s.good_condition);
  line("timeout", s.time_limit);
  line("msgfilePrefix", s.message_prefix);
  std::fprintf(out, "eolModeOpt = '%d'\n", s.eol_mode);
  // Lists are shown with their kind suffixes removed.
  line("inputFiles", listWithoutKinds(s.input_list));
  line("outputFiles", listWithoutKinds(s.output_list));
  line("depFiles", listWithoutKinds(s.dep_list));
  line("varList", s.var_list);
  std::fflush(out);
}

}  // namespace qx::client
