// --help and --version of the four programs: the answer on standard output,
// exit code 0, nothing on standard error; and the same words where the
// command line reads them as values, or beside other arguments, keep their
// old meaning.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/client_harness.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::builtProgram;
using qx::testing::ProgramResult;
using qx::testing::runProgram;
using qx::testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ProgramResult run(const TempDir& dir, const std::string& program,
                  std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram(program));
  return runProgram(args, dir.path(), {"RI_DARE_DORA_RID=" + dir.path()});
}

TEST(ProgramInfo, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> out_has;
  };
  const Case kCases[] = {
      {"zebbuild", {"--help"}, {"ZEBI-001", "-h server@portno", "-T counts minutes", "--version"}},
      {"zebbuild", {"--version"}, {"zebbuild 8.0.1.0.RTL\n"}},
      {"zebServer", {"--help"}, {"ZEBI-002", "-p  port", "--allow-root-logon", "--help | --version"}},
      {"zebServer", {"-V", "--version"}, {"zebServer 8.0.2.0.RTL\n"}},
      {"zebMKSecure", {"--help"}, {"Usage:", "zebMKSecure -d", "-ah host -au user -ap password"}},
      {"zebMKSecure", {"--version"}, {"zebMKSecure 8.0.2\n"}},
      {"zebgencat", {"--help"}, {"zebgencat SOURCE OUTPUT", "--default-source OUTPUT"}},
      {"zebgencat", {"--version"}, {"zebgencat 8.0.2\n"}},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.front() + " " + c.args.back());
    ProgramResult r = run(dir, c.program, c.args);
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("", r.err);
    for (const std::string& part : c.out_has) EXPECT_TRUE(contains(r.out, part)) << r.out;
  }
  // Asking first changes nothing: no credentials file, no logs.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".zebSecure")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("zebbuild.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("zebServer.log")));

  // After another flag, too: --help stands where a flag may.
  ProgramResult r = run(dir, "zebbuild", {"-T", "5", "--help"});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "-T counts minutes")) << r.out;
}

TEST(ProgramInfo, TheWordsKeepTheirOldMeaningWhereTheyAreNoFlag) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int code;
    const char* out_has;  // on standard output
    const char* err_has;  // on standard error
  };
  const Case kCases[] = {
      // A value beginning with "--" is a value of zebbuild's flags.
      {"zebbuild value", "zebbuild", {"-b", "--help"}, 1, "", "Required parameter flag -h"},
      {"zebbuild after an error", "zebbuild", {"-x", "--help"}, 1, "", "ZEBE-001"},
      // A server flag's value cannot begin with '-'.
      {"zebServer value", "zebServer", {"-p", "--version"}, 1, "", "ZEBE-003"},
      {"zebMKSecure beside others", "zebMKSecure", {"--help", "-d"}, 0, "", ""},
      {"zebMKSecure other word", "zebMKSecure", {"--helpme"}, 0, "-d is the only valid parameter",
       ""},
      {"zebgencat beside others", "zebgencat", {"--help", "x"}, 2, "", "usage: zebgencat"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = run(dir, c.program, c.args);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "8.0.")) << r.out;
    EXPECT_TRUE(contains(r.out, c.out_has)) << r.out;
    EXPECT_TRUE(contains(r.err, c.err_has)) << r.err;
  }
}

}  // namespace
