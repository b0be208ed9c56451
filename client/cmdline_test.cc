/*
 * Tests the command-line reader through its public functions. Each case prefixes a program name to
 * the arguments and runs processCmdLine with the log's output and error streams in temporary files
 * and its log file in a temporary directory. It then checks the return code, the stored settings
 * and the message texts. Real files are written first, because input, dependent and script files
 * must be readable. Two table-driven tests cover good command lines and error cases; separate
 * tests cover stopping at the first error, list files, password masking, version mode, the
 * settings dump and the list-entry helpers.
 */
#include "client/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qx::client {
namespace {

using qx::testing::readFile;
using qx::testing::TempDir;
using qx::testing::writeFile;

// Flushes and rewinds a temporary file, then reads all of it back, so everything written through
// the log's stream is captured.
std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// What one run leaves behind: the return code, the settings, and the texts written to the output
// stream, the error stream and the log file.
struct Parsed {
  int rc;
  ClientSettings s;
  std::string out, err, log;
};

// Runs processCmdLine on "zebbuild args..." with the log in `dir`.
Parsed parse(const TempDir& dir, std::vector<std::string> args) {
  // argv[0] is the program name, which the parser skips. The trailing null matches a real argv but
  // is not counted in argc.
  args.insert(args.begin(), "zebbuild");
  std::vector<char*> argv;
  // The pointers point into args, which stays alive until processCmdLine returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p{};
  ClientLog log;
  log.file_name = dir.file("zebbuild.log");
  // The log writes to temporary files, so its texts can be read back after the call.
  log.out = std::tmpfile();
  log.err = std::tmpfile();
  p.rc = processCmdLine(static_cast<int>(args.size()), argv.data(), p.s, log);
  p.out = drain(log.out);
  p.err = drain(log.err);
  std::fclose(log.out);
  std::fclose(log.err);
  // The log file is read and then removed, so every call in a table starts with an empty log in
  // the shared directory.
  p.log = readFile(log.file_name);
  std::remove(log.file_name.c_str());
  return p;
}

// Each name in kOrder must map to the next enum value, starting at 1. Adding a flag therefore
// means keeping kFlags, the enum and this list in the same order.
TEST(ClassifyFlag, KindsFollowTheFlagTableOrder) {
  const char* const kOrder[] = {
      "-V",  "-h",  "-f",  "-ft", "-fb", "-b",  "-j",  "-ja", "-rl", "-k",  "-r",  "-n",
      "-c",  "-T",  "-P",  "-l",  "-au", "-ap", "-lc", "-lca", "-lac", "-la", "-p", "-i",
      "-it", "-ib", "-in", "-o",  "-ob", "-ot", "-on", "-d",  "-dt", "-db", "-dn", "-v",
      "-testServer", "-version", "-proclib", "-ke", "-ec", "-qu", "-qr", "-qp", "-qdb", "-eol",
      "-tls"};
  int kind = 1;
  for (const char* f : kOrder) {
    SCOPED_TRACE(f);
    EXPECT_EQ(kind++, static_cast<int>(classifyFlag(f)));
  }
  // Near misses stay unknown: wrong case, an extra dash, no dash, a lone dash, an empty text, and
  // an unknown spelling or lengthening of a real name.
  for (const char* unknown : {"-H", "-x", "--h", "h", "-", "", "-lx", "-vv", "-Version"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(Flag::kUnknown, classifyFlag(unknown));
  }
}

// Every case must return kCmdLineOk with nothing on the error stream before its own check runs.
TEST(ProcessCmdLine, StoresValuesOfGoodCommandLines) {
  TempDir dir;
  std::string a = dir.file("a.c"), b = dir.file("b.c"), blank = dir.file("x y.c");
  writeFile(a, "int a;\n");
  writeFile(b, "int b;\n");
  writeFile(blank, "int c;\n");
  std::filesystem::create_directory(dir.file("sub"));
  writeFile(dir.file("sub/f.c"), "int f;\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const ClientSettings&)> check;
  };
  // -h and -b are required, so most cases append their flags to this base.
  const std::vector<std::string> base = {"-h", "host@4711", "-b", "make"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case kCases[] = {
      {"defaults", base,
       [](const ClientSettings& s) {
         // Besides host and port, the defaults case fixes the values a fresh ClientSettings starts
         // with, including the runtime page copied from the client page.
         EXPECT_EQ("host", s.host);
         EXPECT_EQ("4711", s.port);
         EXPECT_EQ("make", s.build_script);
         EXPECT_EQ("EQ", s.good_condition);
         EXPECT_EQ("-1", s.good_return_code);
         EXPECT_EQ("ORV-850", s.client_code_page);
         EXPECT_EQ("ORV-1047", s.server_code_page);
         EXPECT_EQ("ORV-850", s.runtime_code_page);
         EXPECT_EQ("10", s.time_limit);
         EXPECT_EQ("GuestUser", s.user);
         EXPECT_EQ("GuestUser", s.ct_user);
         EXPECT_EQ(1, s.eol_mode);
         EXPECT_EQ(kScriptFileNone, s.build_script_file_type);
         EXPECT_EQ(0, s.verbosity);
         EXPECT_FALSE(s.tls);
       }},
      {"-tls takes no value, also in test mode", {"-h", "h@1", "-tls", "-testServer"},
       [](const ClientSettings& s) {
         EXPECT_TRUE(s.tls);
         EXPECT_EQ(RunMode::kTestServer, s.mode);
       }},
      {"host text stops at the second @", {"-h", "h1@99@rest", "-testServer"},
       [](const ClientSettings& s) {
         // In "h1@99@rest" the host stops at the first '@', the port at the second, and the rest
         // is dropped.
         EXPECT_EQ("h1", s.host);
         EXPECT_EQ("99", s.port);
         EXPECT_EQ(RunMode::kTestServer, s.mode);
       }},
      {"input and output lists", with({"-i", a, b, "-o", "c.obj"}),
       [&](const ClientSettings& s) {
         // Plain -i adds text kinds and plain -o binary kinds, with each entry preceded by a
         // blank.
         EXPECT_EQ(" " + a + ".TXT " + b + ".TXT", s.input_list);
         EXPECT_EQ(" c.obj.BIN", s.output_list);
       }},
      {"kinds of every list flag",
       with({"-ib", a, "-in", b, "-dt", a, "-db", b, "-dn", a, "-d", a, "-ot",
             "t.lst", "-on", "n.x", "-ob", "o.bin"}),
       [&](const ClientSettings& s) {
         // Covers each kind suffix across all three lists; -d alone adds a text kind, like -dt.
         EXPECT_EQ(" " + a + ".BIN " + b + ".NON", s.input_list);
         EXPECT_EQ(" " + a + ".TXT " + b + ".BIN " + a + ".NON " + a + ".TXT", s.dep_list);
         EXPECT_EQ(" t.lst.TXT n.x.NON o.bin.BIN", s.output_list);
       }},
      {"blanks travel as %20", with({"-it", blank, "-o", "out dir/r s.bin", "-v", "A=b c"}),
       [&](const ClientSettings& s) {
         // A blank becomes %20 in file entries and in variables, and an output name with blanks
         // need not exist.
         EXPECT_EQ(" " + dir.path() + "/x%20y.c.TXT", s.input_list);
         EXPECT_EQ(" out%20dir/r%20s.bin.BIN", s.output_list);
         EXPECT_EQ(" A=b%20c", s.var_list);
       }},
      {"a backslash separates directories, the entry keeps it",
       with({"-i", dir.path() + "\\sub\\f.c", "-f", dir.path() + "\\sub\\f.c"}),
       [&](const ClientSettings& s) {
         // The file is found through the backslash name, yet the list keeps the backslashes as
         // typed.
         EXPECT_EQ(" " + dir.path() + "\\sub\\f.c.TXT", s.input_list);
       }},
      {"parameters: -- loses one dash, values joined", with({"-p", "--x", "y", "---z"}),
       [](const ClientSettings& s) { EXPECT_EQ("-x y --z", s.build_parameters); }},
      {"variable with empty value", with({"-v", "a=", "B=1"}),
       [](const ClientSettings& s) { EXPECT_EQ(" a= B=1", s.var_list); }},
      {"upper-casing and cuts",
       with({"-j", "abcdefgh", "-rl", "role123456", "-proclib", "my.lib(x)", "-ja",
             std::string(60, 'a')}),
       [](const ClientSettings& s) {
         // The job name is cut to 5 and the role to 8, both upper-cased; the proc library is
         // upper-cased whole, and the job account is cut to 50 as typed.
         EXPECT_EQ("ABCDE", s.job_name);
         EXPECT_EQ("ROLE1234", s.role);
         EXPECT_EQ("MY.LIB(X)", s.proc_lib);
         EXPECT_EQ(std::string(50, 'a'), s.job_account);
       }},
      {"build options accumulate, last directory wins", with({"-lc", "d1", "-la", "d2"}),
       [](const ClientSettings& s) {
         // -lc sets 1 and -la sets 4, giving 5, while the directory is the value of the later
         // flag.
         EXPECT_EQ(5, s.build_options);
         EXPECT_EQ("d2", s.build_directory);
       }},
      {"-lac alone", with({"-lac", "d"}),
       [](const ClientSettings& s) { EXPECT_EQ(5, s.build_options); }},
      {"plain -l sets no option", with({"-l", "d"}),
       [](const ClientSettings& s) { EXPECT_EQ(0, s.build_options); }},
      {"line-end words", with({"-eol", "rm"}),
       [](const ClientSettings& s) { EXPECT_EQ(2, s.eol_mode); }},
      {"line-end NO", with({"-eol", "No"}),
       [](const ClientSettings& s) { EXPECT_EQ(0, s.eol_mode); }},
      {"line-end other word", with({"-eol", "RMX"}),
       [](const ClientSettings& s) { EXPECT_EQ(1, s.eol_mode); }},
      {"code pages: runtime follows the client page", with({"-k", "ORV-437", "-r", "X"}),
       [](const ClientSettings& s) {
         // With -k and no -ke, the runtime page takes the client page.
         EXPECT_EQ("ORV-437", s.runtime_code_page);
         EXPECT_EQ("X", s.server_code_page);
         EXPECT_TRUE(s.code_pages_given);
       }},
      {"explicit runtime code page", with({"-ke", "RT", "-k", "CL"}),
       [](const ClientSettings& s) { EXPECT_EQ("RT", s.runtime_code_page); }},
      {"script files", with({"-fb", a}),
       [&](const ClientSettings& s) {
         // -fb records both the script file name and the binary type.
         EXPECT_EQ(a, s.build_script_file);
         EXPECT_EQ(kScriptFileBinary, s.build_script_file_type);
       }},
      {"text script file", with({"-f", a}),
       [](const ClientSettings& s) { EXPECT_EQ(kScriptFileText, s.build_script_file_type); }},
      {"verbosity stops at 3", with({"-V", "-V", "-V", "-V"}),
       [](const ClientSettings& s) { EXPECT_EQ(3, s.verbosity); }},
      {"credentials and the rest",
       with({"-au", "joe", "-ap", "pw", "-qdb", "db", "-qu", "qu", "-qp", "qp", "-qr", "url",
             "-c", "LT", "-n", "4", "-T", "30", "-P", "pre_", "-ec", "1:2"}),
       [](const ClientSettings& s) {
         // Each of these one-value flags stores its text unchanged, and -ec also marks the escape
         // code points as given.
         EXPECT_EQ("joe", s.user);
         EXPECT_EQ("pw", s.password);
         EXPECT_EQ("db", s.ct_database_set);
         EXPECT_EQ("qu", s.ct_user);
         EXPECT_EQ("qp", s.ct_password);
         EXPECT_EQ("url", s.ct_web_address);
         EXPECT_EQ("LT", s.good_condition);
         EXPECT_EQ("4", s.good_return_code);
         EXPECT_EQ("30", s.time_limit);
         EXPECT_EQ("pre_", s.message_prefix);
         EXPECT_EQ("1:2", s.escape_code_points);
         EXPECT_TRUE(s.escape_code_points_given);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(dir, c.args);
    // Streams p.err on failure, so the reported message shows in the test output.
    EXPECT_EQ(kCmdLineOk, p.rc) << p.err;
    EXPECT_EQ("", p.err);
    c.check(p.s);
  }
}

TEST(ProcessCmdLine, ReportsErrorsWithTheirMessages) {
  TempDir dir;
  std::string a = dir.file("a.c");
  writeFile(a, "x");
  writeFile(dir.file("empty.lst"), "");
  std::filesystem::create_directory(dir.file("sub"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;  // texts expected on standard error
    bool usage;
  };
  // Bad values and misplaced flags stop parsing and end with the usage text. Unreadable input,
  // dependent and script files end parsing at once without it, as the last five cases show.
  const Case kCases[] = {
      {"unknown flag after a parameter list", {"-h", "h@1", "-b", "s", "-p", "--x", "-y"},
       {"ZEBE-001", "'-y'"}, true},
      {"value where a flag is expected", {"-h", "h@1", "stray", "-b", "s"},
       {"ZEBE-001", "'stray'"}, true},
      {"flag where a value is expected", {"-h", "h@1", "-b", "s", "-o", "-i", a},
       {"ZEBE-003", "-o", "-i"}, true},
      {"value missing at the end", {"-h", "h@1", "-b", "s", "-lc", "dir", "-la"},
       {"ZEBE-002", "-la"}, true},
      {"first list value missing at the end", {"-h", "h@1", "-b", "s", "-i"},
       {"ZEBE-002", "-i"}, true},
      {"condition is case-sensitive", {"-h", "h@1", "-b", "s", "-c", "eq"},
       {"ZEBE-005", "eq"}, true},
      {"variable without a name", {"-h", "h@1", "-b", "s", "-v", "=x"},
       {"ZEBE-056", "=x"}, true},
      {"variable without =", {"-h", "h@1", "-b", "s", "-v", "A"}, {"ZEBE-056"}, true},
      {"no -h", {"-b", "s"}, {"ZEBE-006", "-h"}, true},
      {"no -b", {"-h", "h@1"}, {"ZEBE-006", "-b | -testServer | -version"}, true},
      {"empty list file", {"-h", "h@1", "-b", "s", "-i", "@" + dir.file("empty.lst")},
       {"ZEBE-017", "empty.lst"}, true},
      {"missing list file", {"-h", "h@1", "-b", "s", "-d", "@" + dir.file("none.lst")},
       {"ZEBE-017", "none.lst"}, true},
      {"missing input file, name in list form",
       {"-h", "h@1", "-b", "s", "-i", a, dir.file("no such.c")},
       {"ZEBE-017", "no%20such.c"}, false},
      {"missing dependent file", {"-h", "h@1", "-b", "s", "-db", dir.file("gone.h")},
       {"ZEBE-017", "gone.h"}, false},
      {"missing script file", {"-h", "h@1", "-b", "s", "-ft", dir.file("gone.sh")},
       {"ZEBE-017", "gone.sh"}, false},
      {"input that is a directory", {"-h", "h@1", "-b", "s", "-ib", dir.file("sub")},
       {"ZEBE-017", "sub"}, false},
      {"script file that is a directory", {"-h", "h@1", "-b", "s", "-f", dir.file("sub")},
       {"ZEBE-017", "sub"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(dir, c.args);
    EXPECT_EQ(kCmdLineError, p.rc);
    for (const std::string& w : c.want) EXPECT_NE(std::string::npos, p.err.find(w)) << p.err;
    // ZEBI-001 marks the usage text, so this checks that it appears exactly when the case expects
    // it.
    EXPECT_EQ(c.usage, p.err.find("ZEBI-001") != std::string::npos) << p.err;
    // Errors are logged too.
    EXPECT_NE(std::string::npos, p.log.find(c.want[0])) << p.log;
  }
}

TEST(ProcessCmdLine, StopsAtTheFirstErrorButStillRunsTheFinalChecks) {
  TempDir dir;
  // "-c bad" is rejected first. "-x" would be an unknown flag but is never looked at, while the
  // missing -h is still reported together with the usage text.
  Parsed p = parse(dir, {"-c", "bad", "-x"});
  EXPECT_EQ(kCmdLineError, p.rc);
  EXPECT_NE(std::string::npos, p.err.find("ZEBE-005"));
  EXPECT_EQ(std::string::npos, p.err.find("ZEBE-001")) << "parsing went on after the error";
  EXPECT_NE(std::string::npos, p.err.find("ZEBE-006"));
  EXPECT_NE(std::string::npos, p.err.find("ZEBI-001"));
}

TEST(ProcessCmdLine, ListFilesAreTakenLastToFirstAndChecked) {
  TempDir dir;
  std::string a = dir.file("a.c"), b = dir.file("b.c"), c = dir.file("c.c");
  for (const std::string& f : {a, b, c}) writeFile(f, "x");
  // The list file mixes newline, tab, double-blank and CRLF separators, and every one of them
  // splits names.
  writeFile(dir.file("in.lst"), a + "\n\t" + b + "  " + c + "\r\n");
  Parsed p = parse(dir, {"-h", "h@1", "-b", "s", "-ib", "@" + dir.file("in.lst"), a});
  ASSERT_EQ(kCmdLineOk, p.rc) << p.err;
  // c, b and a come from the list in reverse order, and the plain a after it is added again, so
  // duplicates are kept.
  EXPECT_EQ(" " + c + ".BIN " + b + ".BIN " + a + ".BIN " + a + ".BIN", p.s.input_list);

  writeFile(dir.file("bad.lst"), a + " " + dir.file("missing.c") + "\n");
  // The list is read backwards, so missing.c is checked first and fails as a fatal error with no
  // usage text.
  p = parse(dir, {"-h", "h@1", "-b", "s", "-d", "@" + dir.file("bad.lst")});
  EXPECT_EQ(kCmdLineError, p.rc);
  EXPECT_NE(std::string::npos, p.err.find("missing.c"));
  EXPECT_EQ(std::string::npos, p.err.find("ZEBI-001"));
}

TEST(ProcessCmdLine, EchoHidesPasswordsAndGoesToTheLogWhenVerbose) {
  TempDir dir;
  Parsed quiet = parse(dir, {"-h", "h@1", "-b", "s", "-ap", "secret1"});
  // Without -V, the echo is not written to the log.
  EXPECT_EQ(std::string::npos, quiet.log.find("Command Line:")) << "echo logged without -V";

  // -secret2 follows -qp, so it is masked both in the echo and in the error message, and parsing
  // stops before -au.
  Parsed p = parse(dir, {"-V", "-h", "h@1", "-b", "s", "-ap", "secret1", "-qp", "-secret2",
                         "-au", "joe"});
  EXPECT_EQ(kCmdLineError, p.rc);  // -qp's value looks like a flag
  EXPECT_NE(std::string::npos,
            p.log.find("Command Line: -V -h h@1 -b s -ap ******** -qp ********\n"))
      << p.log;
  for (const std::string& text : {p.log, p.out, p.err}) {
    EXPECT_EQ(std::string::npos, text.find("secret1"));
    EXPECT_EQ(std::string::npos, text.find("secret2"));
  }
  // Masking affects only the echo; the password itself is stored.
  EXPECT_EQ("secret1", p.s.password);
}

TEST(ProcessCmdLine, VersionModeLogsTheVersionAndEndsWithZero) {
  TempDir dir;
  // -version alone needs neither -h nor -b.
  Parsed p = parse(dir, {"-version"});
  EXPECT_EQ(kCmdLineVersion, p.rc);
  EXPECT_NE(std::string::npos, p.log.find("8.0.1.0.RTL")) << p.log;
  EXPECT_NE(std::string::npos, p.log.find("zebbuild")) << p.log;
  // Without -V, the version line goes only to the log.
  EXPECT_EQ("", p.out) << "version shown without -V";
  EXPECT_EQ("", p.err);

  // With -V, the log's echo also puts the version on the output stream.
  Parsed v = parse(dir, {"-V", "-version"});
  EXPECT_EQ(kCmdLineVersion, v.rc);
  EXPECT_NE(std::string::npos, v.out.find("8.0.1.0.RTL")) << v.out;
}

TEST(ProcessCmdLine, VerbosityThreeDumpsTheSettings) {
  TempDir dir;
  std::string a = dir.file("a.c");
  writeFile(a, "x");
  Parsed p = parse(dir, {"-V", "-V", "-V", "-h", "srv@1", "-b", "make", "-i", a, "-on", "o.x",
                         "-v", "K=v", "-eol", "NO"});
  ASSERT_EQ(kCmdLineOk, p.rc) << p.err;
  // The dump writes the settings in this fixed order, shows goodrc -1 as '0' and shows the lists
  // without their kinds.
  std::string want =
      "verbosity = '3'\n"
      "buildScriptFileName = ''\n"
      "buildScriptFileType = '25'\n"
      "buildScript = 'make'\n"
      "buildParameters = ''\n"
      "jobnameRequest = ''\n"
      "jobAccountRequest = ''\n"
      "roleID = ''\n"
      "serverHost = 'srv@1'\n"
      "clientCodepage = 'ORV-850'\n"
      "serverCodepage = 'ORV-1047'\n"
      "clientRuntimeCodepage = 'ORV-850'\n"
      "escapeCodePoints = ''\n"
      "goodrc = '0'\n"
      "goodcond = 'EQ'\n"
      "timeout = '10'\n"
      "msgfilePrefix = ''\n"
      "eolModeOpt = '0'\n"
      "inputFiles = ' " + a + "'\n"
      "outputFiles = ' o.x'\n"
      "depFiles = ''\n"
      "varList = ' K=v'\n";
  // find rather than equality lets other text stand around the dump.
  EXPECT_NE(std::string::npos, p.out.find(want)) << p.out;
}

// listEntries splits on blanks and keeps entries whole. localNameOfEntry decodes %20, turns
// backslashes into slashes and drops a kind suffix, so ".NON" goes but ".NONE" stays.
TEST(ListEntries, LocalNamesDecodeBlanksAndDropTheKind) {
  EXPECT_EQ((std::vector<std::string>{"a%20b.c.TXT", "d.BIN"}), listEntries(" a%20b.c.TXT d.BIN"));
  EXPECT_TRUE(listEntries("").empty());
  EXPECT_EQ("out dir/a b.o", localNameOfEntry("out%20dir/a%20b.o.BIN"));
  EXPECT_EQ("x.NONE", localNameOfEntry("x.NONE"));
  EXPECT_EQ("n", localNameOfEntry("n.NON"));
  EXPECT_EQ("out/sub/a b.o", localNameOfEntry("out\\sub/a%20b.o.BIN"));
}

}  // namespace
}  // namespace qx::client
