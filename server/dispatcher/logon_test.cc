// The PAM service choice and a refused logon through the real PAM stack.
// (A successful logon of a created user is in the integration tests.)

#include "platform/logon.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qx {
namespace {

class PamService : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = platform::getEnv("ZEB_PAM_SERVICE"); }
  void TearDown() override {
    if (saved_) {
      platform::setEnv("ZEB_PAM_SERVICE", saved_->c_str());
    } else {
      platform::unsetEnv("ZEB_PAM_SERVICE");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(PamService, FallsBackToOtherWithoutAServiceFile) {
  const bool have_zebserver = std::filesystem::exists("/etc/pam.d/zebserver");
  const bool have_login = std::filesystem::exists("/etc/pam.d/login");
  platform::unsetEnv("ZEB_PAM_SERVICE");
  EXPECT_EQ(have_zebserver ? "zebserver" : "other", platform::pamServiceName());
  platform::setEnv("ZEB_PAM_SERVICE", "");
  EXPECT_EQ(have_zebserver ? "zebserver" : "other", platform::pamServiceName());
  platform::setEnv("ZEB_PAM_SERVICE", "zeb-no-such-service");
  EXPECT_EQ("other", platform::pamServiceName());
  // A name is a file name in /etc/pam.d, never a path.
  platform::setEnv("ZEB_PAM_SERVICE", "../pam.d/login");
  EXPECT_EQ("other", platform::pamServiceName());
  if (have_login) {
    platform::setEnv("ZEB_PAM_SERVICE", "login");
    EXPECT_EQ("login", platform::pamServiceName());
  }
}

TEST(PamLogon, RefusesUnknownUsersAndEmptyPasswords) {
  platform::LogonOutcome unknown =
      platform::logonUser("other", "zeb-no-such-user-4711", "whatever");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(0, unknown.code);
  EXPECT_FALSE(unknown.step.empty());
  EXPECT_FALSE(unknown.text.empty());

  platform::LogonOutcome empty = platform::logonUser("other", "root", "");
  EXPECT_FALSE(empty.ok);
}

}  // namespace
}  // namespace qx
