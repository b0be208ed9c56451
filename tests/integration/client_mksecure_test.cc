// zebMKSecure as users run it: typed at a real pseudo-terminal, and with its
// argument forms.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "secure/cred_store.h"
#include "testing/pty_process.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::PtyProcess;
using qx::testing::readFile;
using qx::testing::TempDir;
using qx::testing::writeFile;

const std::string kTool = std::string(QX_BUILD_DIR) + "/zebMKSecure";
constexpr int kWaitMs = 10000;

class MkSecureTty : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kTool);
    ASSERT_EQ(0, tty_.start(args, {"RI_DARE_DORA_RID=" + dir_.path()}, dir_.path()));
  }
  // Waits for `prompt`, then types `answer`.
  void answer(const std::string& prompt, const std::string& typed) {
    ASSERT_TRUE(tty_.readUntil(prompt, kWaitMs)) << "no prompt " << prompt << " in:\n"
                                                  << tty_.output();
    ASSERT_TRUE(tty_.type(typed));
  }
  std::string file() const { return dir_.file(".zebSecure"); }
  std::string passwordOf(const std::string& host, const std::string& user) {
    qx::secure::CredStore store(file());
    return store.findUserDef(host, user).value_or("<none>");
  }

  TempDir dir_;
  PtyProcess tty_;
};

TEST_F(MkSecureTty, AddsAnEntryWithHiddenPasswordAndBackspace) {
  start();
  answer("Hostname: ", "build-host\r");
  answer("Username: ", "jox\x7f" "e\r");
  answer("Password: ", "Se\bcr3tx\x7f\r");
  answer("Retype password: ", "Scr3t\r");
  ASSERT_TRUE(tty_.readUntil("new element added.", kWaitMs)) << tty_.output();
  EXPECT_EQ(0, tty_.wait(kWaitMs));
  EXPECT_TRUE(tty_.terminalCooked());

  // User and password are stored as typed: on Linux both are case-sensitive.
  EXPECT_EQ("Scr3t", passwordOf("build-host", "joe"));
  EXPECT_EQ("<none>", passwordOf("build-host", "JOE"));
  const std::string& out = tty_.output();
  EXPECT_NE(std::string::npos, out.find("jox\b \be")) << out;  // visible answers echo
  size_t pw = out.find("Password: ");
  size_t done = out.find("Security database");
  ASSERT_NE(std::string::npos, pw);
  // Nothing of the password shows, not even its backspaces.
  EXPECT_EQ("Password: \r\nRetype password: \r\n\r\n", out.substr(pw, done - pw));
}

TEST_F(MkSecureTty, MismatchedPasswordsAreAskedAgainAndEmptyAnswersRepeatThePrompt) {
  start();
  answer("Hostname: ", "\r");
  answer("Hostname: ", "h\r");
  answer("Username: ", "u\r");
  answer("Password: ", "one\r");
  answer("Retype password: ", "two\r");
  ASSERT_TRUE(tty_.readUntil("Passwords don't match", kWaitMs)) << tty_.output();
  answer("Password: ", "three\r");
  answer("Retype password: ", "three\r");
  ASSERT_TRUE(tty_.readUntil("new element added.", kWaitMs)) << tty_.output();
  EXPECT_EQ(0, tty_.wait(kWaitMs));
  EXPECT_EQ("three", passwordOf("h", "u"));
}

TEST_F(MkSecureTty, CtrlCEndsWithoutChangeAndRestoresTheTerminal) {
  writeFile(file(), "keep U 0011223344556677\n");
  start();
  answer("Hostname: ", "h\r");
  answer("Username: ", "u\r");
  answer("Password: ", "abc\x03");
  EXPECT_EQ(0, tty_.wait(kWaitMs));
  EXPECT_TRUE(tty_.terminalCooked()) << "terminal left in raw mode";
  EXPECT_EQ("keep U 0011223344556677\n", readFile(file()));
}

TEST_F(MkSecureTty, TerminalIsRestoredWhenKilledAtAPrompt) {
  start();
  ASSERT_TRUE(tty_.readUntil("Hostname: ", kWaitMs));
  EXPECT_FALSE(tty_.terminalCooked()) << "prompt does not read raw";
  tty_.signal(SIGTERM);
  EXPECT_EQ(128 + SIGTERM, tty_.wait(kWaitMs));
  EXPECT_TRUE(tty_.terminalCooked());
}

TEST_F(MkSecureTty, DeleteAsksNoPassword) {
  qx::secure::CredStore store(file());
  ASSERT_EQ(0, store.updateUserDef("h", "joe", "p", qx::secure::CredStore::kAdd));
  ASSERT_EQ(0, store.updateUserDef("g", "joe", "q", qx::secure::CredStore::kAdd));
  // An entry in capitals, as older versions stored every user, is another
  // user's: deleting "joe" keeps it.
  ASSERT_EQ(0, store.updateUserDef("h", "JOE", "old", qx::secure::CredStore::kAdd));
  start({"-d"});
  answer("Hostname: ", "H\r");
  answer("Username: ", "joe\r");
  ASSERT_TRUE(tty_.readUntil("element deleted.", kWaitMs)) << tty_.output();
  EXPECT_EQ(0, tty_.wait(kWaitMs));
  EXPECT_EQ(std::string::npos, tty_.output().find("Password"));
  EXPECT_EQ("<none>", passwordOf("h", "joe"));
  EXPECT_EQ("q", passwordOf("g", "joe"));
  EXPECT_EQ("old", passwordOf("h", "JOE"));
}

TEST_F(MkSecureTty, OverlongAnswerKeepsItsStartAndDoesNotSpillIntoTheNextPrompt) {
  start();
  answer("Hostname: ", std::string(1100, 'h') + "\r");
  answer("Username: ", "u\r");
  answer("Password: ", "p\r");
  answer("Retype password: ", "p\r");
  ASSERT_TRUE(tty_.readUntil("new element added.", kWaitMs)) << tty_.output().substr(1000);
  EXPECT_EQ(0, tty_.wait(kWaitMs));
  // The first 1023 characters are the host; the rest of the line was dropped,
  // so the user is what was typed at its own prompt.
  EXPECT_EQ("p", passwordOf(std::string(1023, 'h'), "u"));
}

// Runs the tool without a terminal; returns its standard output.
std::string runTool(const TempDir& dir, const std::vector<std::string>& args,
                    const std::string& input = "", const std::string& limits = "") {
  std::string cmd = limits + "cd '" + dir.path() + "' && RI_DARE_DORA_RID='" + dir.path() +
                    "' '" + kTool + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  writeFile(dir.file("stdin.txt"), input);
  cmd += " < stdin.txt > stdout.txt 2>&1";
  std::vector<std::string> argv = {"/bin/bash", "-c", cmd};
  auto child = qx::platform::Process::spawn(argv, qx::platform::kStderr);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return "";
  EXPECT_EQ(0, child->wait(kWaitMs).valueOr(-1)) << "zebMKSecure always ends with 0";
  return readFile(dir.file("stdout.txt"));
}

TEST(MkSecureArgs, SixArgumentFormAndItsMisplacedFlags) {
  TempDir dir;
  EXPECT_EQ("Security database updated, new element added.\n",
            runTool(dir, {"-ah", "Srv", "-au", "joe", "-ap", "lower"}));
  qx::secure::CredStore store(dir.file(".zebSecure"));
  EXPECT_EQ("lower", store.findUserDef("srv", "joe").value_or("<none>"));
  EXPECT_FALSE(store.findUserDef("srv", "JOE"));

  // A value whose flag is out of place stays empty; an entry with an empty
  // field would break every later line of the file, so none is written.
  std::string before = readFile(dir.file(".zebSecure"));
  std::string out = runTool(dir, {"-au", "joe", "-ah", "h", "-ap", "pw"});
  EXPECT_NE(std::string::npos, out.find("Security database NOT updated")) << out;
  EXPECT_EQ(before, readFile(dir.file(".zebSecure")));

  EXPECT_EQ("Parameter not valid: -x\n-d is the only valid parameter\n", runTool(dir, {"-x"}));
}

TEST(MkSecureArgs, ReadsLinesWhenInputIsNotATerminal) {
  TempDir dir;
  std::string out = runTool(dir, {}, "host\r\nuser\npw\npw");
  EXPECT_NE(std::string::npos, out.find("new element added.")) << out;
  qx::secure::CredStore store(dir.file(".zebSecure"));
  EXPECT_EQ("pw", store.findUserDef("host", "user").value_or("<none>"));

  // Input that ends before the answers are complete changes nothing.
  out = runTool(dir, {}, "other\nuser\n");
  EXPECT_EQ(std::string::npos, out.find("Security database")) << out;
  EXPECT_FALSE(store.findUserDef("other", "user"));
}

TEST(MkSecureArgs, InterruptedWriteLeavesTheOldFileIntact) {
  TempDir dir;
  std::string old;
  for (int i = 0; i < 60; ++i) {
    old += "host" + std::to_string(i) + "-with-a-longer-name USER " +
           qx::secure::encodePassword("pw", qx::secure::accountKeyIndex()) + "\n";
  }
  writeFile(dir.file(".zebSecure"), old);
  // The new file may not grow past 2 KiB: the write fails half-way.
  std::string out = runTool(dir, {"-ah", "new", "-au", "u", "-ap", "p"}, "",
                            "ulimit -f 2; trap '' XFSZ; ");
  EXPECT_NE(std::string::npos, out.find("NOT updated")) << out;
  EXPECT_EQ(old, readFile(dir.file(".zebSecure")));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind(".zebSecure", 0) == 0) ++files;
  }
  EXPECT_EQ(1, files) << "a partial new file was left behind";
}

}  // namespace
