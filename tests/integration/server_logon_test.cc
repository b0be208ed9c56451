// Authentication mode 1 against a real local user, created for the test
// (useradd, chpasswd) and deleted afterwards. Needs root: the server logs
// users on through PAM and starts workers as them.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/user.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using testing::BuildOutcome;
using testing::Logon;
using testing::ServerProcess;
using testing::TempDir;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Runs a shell command, again while it fails (tests running side by side may
// hold the lock of the account files for a moment); at most 20 times.
bool retried(const std::string& command) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::system(command.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// One local user for the whole suite, and a server in mode 1 whose working
// directory the user may write to (sticky and world-writable, as the build
// directories are made there).
class ServerLogon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!platform::isEffectiveRoot()) return;
    user_ = new std::string("zebt" + std::to_string(platform::processId()));
    password_ = new std::string("Pw-" + std::to_string(platform::processId()) + "-x7");
    const std::string exists = "id -u " + *user_ + " >/dev/null 2>&1";
    std::string add = exists + " || useradd -m -s /bin/sh " + *user_ + " >/dev/null 2>&1";
    std::string pass = "echo '" + *user_ + ":" + *password_ + "' | chpasswd";
    created_ = retried(add) && retried(pass);
  }
  static void TearDownTestSuite() {
    if (user_ != nullptr) {
      retried("! id -u " + *user_ + " >/dev/null 2>&1 || userdel -r " + *user_ + " >/dev/null 2>&1");
    }
    delete user_;
    delete password_;
    user_ = password_ = nullptr;
  }

  void SetUp() override {
    if (!platform::isEffectiveRoot()) GTEST_SKIP() << "needs root: creates a local user and "
                                                      "starts workers as that user";
    ASSERT_TRUE(created_) << "useradd/chpasswd failed";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all |
                                                  std::filesystem::perms::sticky_bit);
    ASSERT_TRUE(server_.startDispatcher(dir_.path(), {"-a", "1", "-w", "2"}));
  }

  Logon logon(const std::string& name, const std::string& password) const {
    Logon l;
    l.user = name;
    l.password = password;
    return l;
  }

  static std::string* user_;
  static std::string* password_;
  static bool created_;
  TempDir dir_;
  ServerProcess server_;
};

std::string* ServerLogon::user_ = nullptr;
std::string* ServerLogon::password_ = nullptr;
bool ServerLogon::created_ = false;

TEST_F(ServerLogon, RightPasswordRunsTheBuildAsTheUser) {
  const std::string file = dir_.file("made_by_build");
  BuildOutcome out =
      testing::runBuildOn(server_.port(), "id -un; echo HOME=$HOME USER=$USER; touch " + file,
                          logon(*user_, *password_));
  ASSERT_TRUE(out.got_result) << out.error << " / " << out.text << "\n" << server_.output() << server_.log();
  EXPECT_EQ(1, out.success) << out.messages;
  EXPECT_TRUE(contains(out.messages, *user_ + "\n")) << out.messages;
  platform::Result<platform::UserAccount> account = platform::lookupUser(*user_);
  ASSERT_TRUE(account.ok());
  EXPECT_TRUE(contains(out.messages, "HOME=" + account->home + " USER=" + *user_)) << out.messages;
  platform::Result<platform::FileStatus> st = platform::statPath(file);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(account->uid, st->uid);
}

TEST_F(ServerLogon, DomainPartIsDroppedForTheWorker) {
  BuildOutcome out = testing::runBuildOn(server_.port(), "id -un; echo USERNAME=$USERNAME",
                                         logon("BUILDLAB\\" + *user_, *password_));
  ASSERT_TRUE(out.got_result) << out.error << " / " << out.text << "\n" << server_.output() << server_.log();
  EXPECT_TRUE(contains(out.messages, *user_ + "\n")) << out.messages;
  EXPECT_TRUE(contains(out.messages, "USERNAME=" + *user_ + "\n")) << out.messages;
}

TEST_F(ServerLogon, RefusedLogonsGetTheirMessages) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string text;
  };
  const Case cases[] = {
      {"wrong password", *user_, "not-the-password", msgGet(msg::kNotAuthorized, *user_)},
      {"domain and wrong password", "LAB\\" + *user_, "nope",
       msgGet(msg::kNotAuthorized, "LAB\\" + *user_)},
      {"unknown user", "zebnosuchuser", "x", msgGet(msg::kNotAuthorized, "zebnosuchuser")},
      {"guest", "GuestUser", "", msgGet(msg::kUserPasswordRequired)},
      // Only the exact name is the guest; any other is logged on.
      {"guest in other letters", "guestuser", "", msgGet(msg::kNotAuthorized, "guestuser")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOutcome out = testing::runBuildOn(server_.port(), "true", logon(c.user, c.password));
    EXPECT_FALSE(out.got_result);
    EXPECT_EQ(COMM_TYPE_ABORT, out.last_command);
    EXPECT_EQ(c.text, out.text);
  }
  // The server goes on serving.
  EXPECT_TRUE(testing::runBuildOn(server_.port(), "true", logon(*user_, *password_)).got_result);
}

TEST_F(ServerLogon, ModeTwoLogsTheGuestOnLikeAnyName) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all |
                                               std::filesystem::perms::sticky_bit);
  ServerProcess admin;
  ASSERT_TRUE(admin.startDispatcher(dir.path(), {"-a", "2"}));
  BuildOutcome out = testing::runBuildOn(admin.port(), "true", logon("GuestUser", "x"));
  EXPECT_EQ(COMM_TYPE_ABORT, out.last_command);
  EXPECT_EQ(msgGet(msg::kNotAuthorized, "GuestUser"), out.text);
  EXPECT_TRUE(testing::runBuildOn(admin.port(), "true", logon(*user_, *password_)).got_result);
}

TEST_F(ServerLogon, TrillPasswordStaysOffTheWorkersCommandLine) {
  Logon l = logon(*user_, *password_);
  l.dbset = "DBSET1";
  l.trill_user = "tuser";
  l.trill_password = "TrillSecret42";
  l.web_url = "http://trill.example/x";
  // The build's parent is the worker.
  BuildOutcome out = testing::runBuildOn(
      server_.port(),
      "tr '\\000' ' ' < /proc/$PPID/cmdline; echo; env | grep '^TRILL_' | sort; "
      "env | grep -c ZEB_TRILL_QP",
      l);
  ASSERT_TRUE(out.got_result) << out.error << " / " << out.text << "\n" << server_.output() << server_.log();
  const std::string& m = out.messages;
  EXPECT_TRUE(contains(m, "+H ")) << m;
  EXPECT_TRUE(contains(m, "+U " + *user_ + " -a 1 +QDB DBSET1 +QU tuser +QR http://trill.example/x"))
      << m;
  std::string cmdline = m.substr(0, m.find('\n'));
  EXPECT_FALSE(contains(cmdline, "TrillSecret42")) << cmdline;
  EXPECT_FALSE(contains(cmdline, "+QP")) << cmdline;
  // The build still gets the values, the password among them.
  EXPECT_TRUE(contains(m, "TRILL_DBSET=DBSET1\nTRILL_PASSWORD=TrillSecret42\nTRILL_USER=tuser\n"
                          "TRILL_WEB_URL=http://trill.example/x\n"))
      << m;
  // The carrier variable is gone before the build runs.
  EXPECT_TRUE(contains(m, "\n0\n")) << m;
}

TEST_F(ServerLogon, NamedBuildDirectoryOfAnotherUserIsRefused) {
  // Made by the test (root): not the logged-on user's.
  const std::string theirs = dir_.file("theirs");
  std::filesystem::create_directory(theirs);
  std::filesystem::permissions(theirs, std::filesystem::perms::all);
  BuildOutcome out =
      testing::runBuildOn(server_.port(), "touch ran", logon(*user_, *password_), "theirs");
  EXPECT_FALSE(out.got_result);
  EXPECT_EQ(COMM_TYPE_ABORT, out.last_command) << out.error;
  EXPECT_TRUE(contains(out.text, "ZEBW-020")) << out.text;
  EXPECT_TRUE(contains(out.text, theirs)) << out.text;
  EXPECT_TRUE(contains(out.text, "root")) << out.text;
  EXPECT_FALSE(std::filesystem::exists(theirs + "/ran"));

  // A directory of the user's own is built in.
  BuildOutcome own =
      testing::runBuildOn(server_.port(), "touch ran", logon(*user_, *password_), "mine");
  EXPECT_TRUE(own.got_result) << own.error << own.text;
  EXPECT_EQ(1, own.success) << own.messages;
}

}  // namespace
}  // namespace qx
