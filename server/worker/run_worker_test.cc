// The worker's environment: TRILL variables, USERNAME and USERPROFILE, and
// the password carrier removed once read.

#include "server/worker/run_worker.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "server/common/server_settings.h"

namespace qx {
namespace {

// Covers both branches of workerUserProfile: an old value holding a '/' keeps everything up to
// that '/' and appends the user; an empty or slash-less old value, or an empty user, falls back to
// the home.
TEST(WorkerProfile, ReplacesTheLastElementWithTheUser) {
  struct Case {
    std::string old_value, user, home, want;
  };
  const Case cases[] = {
      {"/home/svcbuild", "alice", "/home/alice", "/home/alice"},
      {"/srv/profiles/x/svc", "bob", "/b", "/srv/profiles/x/bob"},
      {"", "alice", "/home/alice", "/home/alice"},        // unset: the user's home
      {"noslash", "alice", "/home/alice", "/home/alice"},  // no separator: the home
      {"/root", "", "/root", "/root"},                     // mode 0: own account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_value + " / " + c.user);
    EXPECT_EQ(c.want, workerUserProfile(c.old_value, c.user, c.home));
  }
}

// Settings are reset and the listed variables unset both before and after each test, so no test
// sees values left behind by another.
class WorkerEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    resetServerSettings();
    for (const char* v : kVars) platform::unsetEnv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) platform::unsetEnv(v);
    resetServerSettings();
  }
  // "<unset>" tells a missing variable apart from one that is set to an empty value.
  static std::string env(const char* name) { return platform::getEnv(name).value_or("<unset>"); }
  static constexpr const char* kVars[] = {"TRILL_DBSET", "TRILL_USER",  "TRILL_PASSWORD",
                                          "TRILL_WEB_URL", "USERNAME", kTrillPasswordEnv};
};

// A password with blanks passes unchanged from the carrier to TRILL_PASSWORD, and the carrier is
// gone afterwards; with no web URL in the settings, TRILL_WEB_URL stays unset.
TEST_F(WorkerEnv, SetsTrillValuesWithThePasswordFromTheCarrier) {
  ServerSettings& s = serverSettings();
  s.trill_dbset = "DB";
  s.trill_user = "tu";
  s.worker_user = "root";
  platform::setEnv(kTrillPasswordEnv, "pw with blanks");
  setWorkerEnvironment();
  EXPECT_EQ("DB", env("TRILL_DBSET"));
  EXPECT_EQ("tu", env("TRILL_USER"));
  EXPECT_EQ("pw with blanks", env("TRILL_PASSWORD"));
  EXPECT_EQ("<unset>", env("TRILL_WEB_URL"));
  EXPECT_EQ("<unset>", env(kTrillPasswordEnv));
  EXPECT_EQ("root", env("USERNAME"));
}

// Without trill_user none of the TRILL database variables is set, yet the URL is still set on its
// own.
TEST_F(WorkerEnv, DatabaseSetWithoutUserSetsNoneButTheUrl) {
  ServerSettings& s = serverSettings();
  s.trill_dbset = "DB";
  s.trill_web_url = "http://w";
  setWorkerEnvironment();
  EXPECT_EQ("<unset>", env("TRILL_DBSET"));
  EXPECT_EQ("<unset>", env("TRILL_PASSWORD"));
  EXPECT_EQ("http://w", env("TRILL_WEB_URL"));
  // Mode 0: USERNAME is empty.
  EXPECT_EQ("", env("USERNAME"));
}

}  // namespace
}  // namespace qx
