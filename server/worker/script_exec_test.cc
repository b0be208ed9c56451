/*
 * Unit tests for the build-command runner: one-pass "$(NAME)" substitution, the case-sensitive
 * substring rule that picks the argument form, DUD_ parameter collection with its length bound,
 * and execute's outcomes, exit codes, captured output and time-limit ending. The tests change the
 * process environment directly, so a variable set here stays set for later tests unless a test
 * unsets or restores it.
 */
#include "server/worker/script_exec.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/socket.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

TEST(SubstituteEnvVars, OnePassOverReferences) {
  platform::setEnv("QXS_A", "alpha");
  // QXS_LOOP holds a reference itself, so its case shows that a substituted value is not scanned
  // again.
  platform::setEnv("QXS_LOOP", "$(QXS_A)");
  platform::unsetEnv("QXS_UNSET");
  struct Case {
    const char* in;
    const char* want;
  };
  // Traced: in "$$(QXS_A)$" the first '$' is not followed by '(' and is copied, the reference
  // becomes alpha, and the trailing '$' is copied. "$()" has an empty name, so it stays as
  // written.
  const Case cases[] = {
      {"make $(QXS_A) x", "make alpha x"},
      {"$(QXS_UNSET)", "$(QXS_UNSET)"},
      {"$(QXS_A", "$(QXS_A"},
      {"$()", "$()"},
      {"$$(QXS_A)$", "$alpha$"},
      {"$(QXS_LOOP)", "$(QXS_A)"},  // a value is not expanded again
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, SubstituteEnvVars(c.in));
  }
}

TEST(ArgForm, SubstringsChooseTheForm) {
  struct Case {
    const char* command;
    ArgForm want;
  };
  // Only the exact spellings match: "Pel" and "Inp" fall through to the shell, and the interpreter
  // check wins over "inp" in the same command.
  const Case cases[] = {
      {"make.pel", ArgForm::kInterpreter},   {"makePEL", ArgForm::kInterpreter},
      {"build x.pel inp", ArgForm::kInterpreter}, {"Pel", ArgForm::kShell},
      {"run inp", ArgForm::kParameters},    {"INPUT", ArgForm::kParameters},
      {"Inp", ArgForm::kShell},             {"make all", ArgForm::kShell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.want, chooseArgForm(c.command));
  }
}

TEST(DudParameters, CollectedInOrderAndBounded) {
  platform::setEnv("DUD_1", "a");
  platform::setEnv("DUD_2", "b");
  std::string out;
  // X=1 lacks the DUD_ prefix and is skipped. DUD_10 is cut to its first five characters, DUD_1,
  // so "a" appears twice.
  ASSERT_TRUE(collectDudParameters({"X=1", "DUD_1=a", "DUD_2=b", "DUD_10=zz"}, out));
  EXPECT_EQ("a b a ", out);  // DUD_10 is read as DUD_1
  platform::setEnv("DUD_3", std::string(600, 'x').c_str());
  // Two 600-byte values: after the first, out is 601 bytes, and 601 + 600 + 1 exceeds 999, so the
  // second fails the bound.
  EXPECT_FALSE(collectDudParameters({"DUD_3=.", "DUD_3=."}, out));
  for (const char* n : {"DUD_1", "DUD_2", "DUD_3"}) platform::unsetEnv(n);
}

TEST(Execute, ExitCodesOutputAndStartFailures) {
  qx::testing::TempDir dir;
  const std::string out = dir.file("out");
  struct Case {
    const char* command;
    int outcome;
    int rc;
    const char* output;
  };
  // Standard error goes to the same file as standard output, so "two" follows "one". A shell
  // killed by SIGTERM reports 128 + 15.
  const Case cases[] = {
      {"echo one; echo two >&2; exit 7", kRunEnded, 7, "one\ntwo\n"},
      {"kill -TERM $$", kRunEnded, 128 + 15, ""},
      {"cat; echo read-nothing", kRunEnded, 0, "read-nothing\n"},  // stdin is empty
      // The worker ignores SIGPIPE; the build must not inherit that.
      {"yes | head -n 1", kRunEnded, 0, "y\n"},
      {"", kRunEnded, 0, ""},
      {"x.pel", kRunFailed, -1, ""},  // no vtperl along PATH
  };
  platform::ignoreSigpipe();
  std::string old_path = platform::getEnv("PATH").value_or("");
  // A PATH entry containing the interpreter's directory name passes the PATH check, but no
  // interpreter exists there, so the spawn fails with rc -1 and nothing is written.
  platform::setEnv("PATH", ("/nonexistent/Vantor/bin:" + old_path).c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Emptied before each case, because execute appends to the file without truncating it.
    qx::testing::writeFile(out, "");
    int rc = 12345;
    EXPECT_EQ(c.outcome, execute(c.command, rc, out.c_str(), 0));
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.output, qx::testing::readFile(out));
  }
  platform::setEnv("PATH", old_path.c_str());
  int rc = 12345;
  // The parent directories do not exist, so opening the output file fails before anything is
  // started.
  EXPECT_EQ(kRunFailed, execute("true", rc, dir.file("no/such/dir/out").c_str(), 0));
  EXPECT_EQ(12345, rc);  // not set when the output file cannot be opened
}

TEST(Execute, NegativeLimitEndsAtTheFirstCheck) {
  // The second command ignores SIGTERM: SIGKILL ends it after the grace.
  for (const char* command : {"sleep 30", "trap '' TERM; sleep 30; sleep 30"}) {
    SCOPED_TRACE(command);
    qx::testing::TempDir dir;
    int rc = 0;
    auto began = std::chrono::steady_clock::now();
    // With limit -1, the elapsed whole minutes (0) at the first one-second check already reach it,
    // so the run times out after about a second. The case that ignores TERM adds the two-second
    // kill grace, still well under ten.
    EXPECT_EQ(kRunTimedOut, execute(command, rc, dir.file("out").c_str(), -1));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(-1, rc);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace qx
