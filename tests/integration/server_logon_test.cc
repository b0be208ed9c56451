// Authentication mode 1 against a real local user, created for the test
// (useradd, chpasswd) and deleted afterwards. Needs root: the server logs
// users on through PAM and starts workers as them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/user.h"
#include "server/dispatcher/launch_worker.h"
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

// A local account made for one test and removed after it. No home directory
// (-M), and never removed with its home: an account may share uid 0 with
// root. userdel -f, since an account of uid 0 counts as logged on while any
// root process runs.
class LocalUser {
 public:
  LocalUser(const std::string& prefix, const std::string& options, const std::string& password)
      : name_(prefix + std::to_string(platform::processId())) {
    created_ = retried("id -u " + name_ + " >/dev/null 2>&1 || useradd -M -d /nonexistent " +
                       options + " " + name_ + " >/dev/null 2>&1") &&
               retried("echo '" + name_ + ":" + password + "' | chpasswd");
  }
  ~LocalUser() {
    retried("! id -u " + name_ + " >/dev/null 2>&1 || userdel -f " + name_ + " >/dev/null 2>&1");
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  const std::string& name() const { return name_; }
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Accounts a login refuses though the password is right: uid 0 (unless the
// server allows it), a shell that is no login shell, an expired and a locked
// account. Each gets the answer of a wrong password, no sooner than a wrong
// password gets it, and the log says the real reason.
TEST_F(ServerLogon, AccountsALoginRefusesAreRefusedLikeAWrongPassword) {
  const std::string pw = "Pw-strict-" + std::to_string(platform::processId());
  LocalUser root_alias("zebr", "-o -u 0 -s /bin/sh", pw);
  LocalUser no_shell("zebn", "-s /usr/sbin/nologin", pw);
  LocalUser expired("zebe", "-s /bin/sh -e 1970-01-02", pw);
  LocalUser locked("zebk", "-s /bin/sh", pw);
  for (const LocalUser* u : {&root_alias, &no_shell, &expired, &locked})
    ASSERT_TRUE(u->created()) << u->name();
  ASSERT_TRUE(retried("usermod -L " + locked.name()));

  auto start = std::chrono::steady_clock::now();
  BuildOutcome wrong = testing::runBuildOn(server_.port(), "true", logon(*user_, "wrong-pw"));
  const long long wrong_ms = millisSince(start);
  ASSERT_EQ(COMM_TYPE_ABORT, wrong.last_command) << wrong.error;
  // Not answered at once: guessing stays slow.
  EXPECT_GE(wrong_ms, 1000);

  struct Case {
    const char* name;
    const LocalUser& user;
    const char* reason;  // in the log line of the refusal
  };
  const Case cases[] = {
      {"uid 0", root_alias, "uid 0"},
      {"shell not in /etc/shells", no_shell, "/usr/sbin/nologin is not a login shell"},
      {"expired", expired, "pam_"},
      {"locked", locked, "pam_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start = std::chrono::steady_clock::now();
    BuildOutcome out = testing::runBuildOn(server_.port(), "true", logon(c.user.name(), pw));
    const long long ms = millisSince(start);
    EXPECT_FALSE(out.got_result);
    EXPECT_EQ(COMM_TYPE_ABORT, out.last_command) << out.error;
    EXPECT_EQ(msgGet(msg::kNotAuthorized, c.user.name()), out.text);
    // Timing tells nothing: never fast, nor much slower than a wrong password.
    EXPECT_GE(ms, wrong_ms / 2) << "wrong password: " << wrong_ms << " ms";
    EXPECT_LE(ms, wrong_ms + 5000) << "wrong password: " << wrong_ms << " ms";
    EXPECT_TRUE(testing::waitFor(
        [&] {
          return contains(server_.log(), "the logon of " + c.user.name() + " failed: ") &&
                 contains(server_.log(), c.reason);
        },
        5000))
        << server_.log();
  }

  // An account of uid 0 logs on when the server is started to allow it.
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all |
                                               std::filesystem::perms::sticky_bit);
  ServerProcess allowing;
  ASSERT_TRUE(allowing.startDispatcher(dir.path(), {"-a", "1", "--allow-root-logon"}));
  BuildOutcome as_root =
      testing::runBuildOn(allowing.port(), "id -u", logon(root_alias.name(), pw));
  ASSERT_TRUE(as_root.got_result) << as_root.error << " / " << as_root.text << "\n"
                                  << allowing.log();
  EXPECT_TRUE(contains(as_root.messages, "\n0\n")) << as_root.messages;
}

// A PAM service of the test's own (ZEB_PAM_SERVICE): the password checked by
// pam_unix, and a session of pam_env (a variable from a file of the test),
// pam_limits (a limit from a file of the test) and pam_exec, which records
// each opening and closing with PAM's items in session.log.
class LoginSession : public ServerLogon {
 protected:
  void SetUp() override {
    if (!platform::isEffectiveRoot()) GTEST_SKIP() << "needs root: writes a PAM service";
    ASSERT_TRUE(created_) << "useradd/chpasswd failed";
    service_ = "zebt" + std::to_string(platform::processId());
    std::filesystem::permissions(files_.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const std::string record = files_.file("record.sh");
    testing::writeFile(record, "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER $PAM_RHOST $PAM_RUSER "
                               "$PAM_TTY\" >> " + log() + "\n");
    std::filesystem::permissions(record, std::filesystem::perms::owner_all);
    testing::writeFile(log(), "");
    // The build (the user) adds its own line between opening and closing.
    std::filesystem::permissions(log(), std::filesystem::perms::all &
                                            ~std::filesystem::perms::others_exec &
                                            ~std::filesystem::perms::group_exec &
                                            ~std::filesystem::perms::owner_exec);
    testing::writeFile(files_.file("environment"), "ZEBT_FROM_PAM=yes\n");
    testing::writeFile(files_.file("limits.conf"), *user_ + " - nofile 321\n");
    testing::writeFile(files_.file("pam_env.conf"), "");
    testing::writeFile(
        "/etc/pam.d/" + service_,
        "auth     required pam_unix.so\n"
        "account  required pam_unix.so\n"
        "session  required pam_env.so conffile=" + files_.file("pam_env.conf") +
            " envfile=" + files_.file("environment") + "\n"
        "session  required pam_limits.so conf=" + files_.file("limits.conf") + "\n"
        "session  required pam_exec.so " + record + "\n");
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all |
                                                  std::filesystem::perms::sticky_bit);
    ASSERT_TRUE(server_.startDispatcher(
        dir_.path(), {"-a", "1", "-w", "2"},
        {"ZEB_PAM_SERVICE=" + service_, "ZEB_TRACE=zebnosuchmodule", "OLDPWD=/root/zeb-oldpwd",
         "ZEBT_SERVER_ONLY=1", "LANG=C.UTF-8", "TZ=UTC"}));
  }
  void TearDown() override {
    if (!service_.empty()) std::filesystem::remove("/etc/pam.d/" + service_);
  }

  std::string log() const { return files_.file("session.log"); }
  // What pam_exec records for the build's session, `type` open or close.
  std::string sessionLine(const char* type) const {
    return std::string(type) + "_session " + *user_ + " 127.0.0.1 " + *user_ + " " +
           platform::kLogonTty + "\n";
  }

  TempDir files_;
  std::string service_;
};

TEST_F(LoginSession, BuildRunsInAPamSessionFromALoginEnvironment) {
  BuildOutcome out = testing::runBuildOn(
      server_.port(), "echo build >> " + log() + "; echo nofile=$(ulimit -n); env | sort",
      logon(*user_, *password_));
  ASSERT_TRUE(out.got_result) << out.error << " / " << out.text << "\n" << server_.log();
  EXPECT_EQ(1, out.success) << out.messages;
  const std::string& m = out.messages;
  platform::Result<platform::UserAccount> account = platform::lookupUser(*user_);
  ASSERT_TRUE(account.ok());
  const std::vector<std::string> lines{
      "HOME=" + account->home, "USER=" + *user_,       "LOGNAME=" + *user_,
      "SHELL=/bin/sh",         "LANG=C.UTF-8",         "TZ=UTC",
      "ZEBT_FROM_PAM=yes",     "nofile=321",           "KDU_BUILD_USER=" + *user_};
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(m, "\n" + line + "\n")) << line << "\n" << m;
  }
  // The login PATH, the build directory last.
  const std::size_t path = m.find("\nPATH=" + loginPath() + ":" + dir_.path() + "/tb");
  EXPECT_NE(std::string::npos, path) << m;
  for (const char* server_only : {"ZEB_TRACE", "OLDPWD=", "ZEBT_SERVER_ONLY", "ZEB_PAM_SERVICE",
                                  "ZEB_SERVER_LOG_FD"}) {
    EXPECT_FALSE(contains(m, server_only)) << server_only << "\n" << m;
  }
  // The session was opened before the build and closed after it.
  EXPECT_TRUE(testing::waitFor(
      [&] {
        return testing::readFile(log()) ==
               sessionLine("open") + "build\n" + sessionLine("close");
      },
      5000))
      << testing::readFile(log());
}

// A session that PAM refuses to open: the build never runs, and the log says
// why.
TEST_F(LoginSession, NoSessionNoBuild) {
  testing::writeFile("/etc/pam.d/" + service_,
                     "auth     required pam_unix.so\n"
                     "account  required pam_unix.so\n"
                     "session  required pam_deny.so\n");
  const std::string ran = dir_.file("ran");
  BuildOutcome out = testing::runBuildOn(server_.port(), "touch " + ran, logon(*user_, *password_));
  EXPECT_FALSE(out.got_result);
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_TRUE(testing::waitFor(
      [&] {
        return contains(server_.log(),
                        "The PAM session of " + *user_ + " was not opened: pam_open_session");
      },
      5000))
      << server_.log();
}

// A logged-on worker killed in the middle of its build: its session is
// closed, what its build started is ended and its build directory removed.
TEST_F(LoginSession, KilledWorkerHasItsSessionClosedAndItsBuildCleanedUp) {
  const std::string tag = std::to_string(5100 + platform::processId() % 800);
  const std::string pid_file = dir_.file("worker.pid");
  BuildOutcome out;
  std::thread client([&] {
    out = testing::runBuildOn(server_.port(),
                              "sleep " + tag + ".2 & echo $PPID > ../worker.pid; sleep " + tag +
                                  ".3",
                              logon(*user_, *password_));
  });
  const bool started =
      testing::waitFor([&] { return testing::readFile(pid_file).size() > 1; }, 15000);
  long worker = started ? std::stol(testing::readFile(pid_file)) : -1;
  char name[32];
  std::snprintf(name, sizeof name, "tb%lx", static_cast<unsigned long>(worker));
  if (started) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file(name)));
    // This test's own server's worker.
    EXPECT_EQ(0, std::system(("kill -9 " + std::to_string(worker)).c_str()));
  }
  client.join();
  ASSERT_TRUE(started) << server_.log();
  EXPECT_FALSE(out.got_result);
  EXPECT_TRUE(testing::waitFor(
      [&] { return testing::readFile(log()) == sessionLine("open") + sessionLine("close"); },
      5000))
      << testing::readFile(log());
  EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(dir_.file(name)); }, 5000));
  EXPECT_TRUE(testing::waitFor(
      [&] {
        return std::system(("! pgrep -f 'sleep " + tag + "\\.' >/dev/null").c_str()) == 0;
      },
      5000));
}

}  // namespace
}  // namespace qx
