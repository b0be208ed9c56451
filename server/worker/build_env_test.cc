#include "server/worker/build_env.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qx {
namespace {

// Leaves the process environment and the module's lists as it found them.
class BuildEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"QXT_A", "QXT_B", "QXT_X", "QXT_SELF"}) platform::unsetEnv(n);
  }
  void TearDown() override {
    restoreBuildEnv();
    SetUp();
  }
};

TEST_F(BuildEnv, ExpansionOfReferences) {
  platform::setEnv("QXT_X", "a b");
  platform::setEnv("QXT_SELF", "x&(QXT_SELF)");
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"&(QXT_X)", "a b"},
      {"pre&(QXT_X)-&(QXT_X)post", "prea b-a bpost"},
      {"&(QXT_UNSET)", "&(QXT_UNSET)"},
      {"&(QXT_UNSET)&(QXT_X)", "&(QXT_UNSET)a b"},
      {"&()", "&()"},
      {"&(QXT_X", "&(QXT_X"},
      {"&(&(QXT_X))", "&(a b)"},
      // A value holding its own reference is inserted once, not again.
      {"&(QXT_SELF)", "x&(QXT_SELF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, expandEnvRefs(c.value));
  }
}

TEST_F(BuildEnv, RestoreRunsForwardAndEmptyValuesRemove) {
  platform::setEnv("QXT_A", "orig");
  bldputenv2("QXT_A", "first", 1);
  bldputenv2("QXT_A", "second", 1);
  bldputenv2("QXT_B", "new", 1);
  bldputenv2("QXT_X", "kept", 0);
  bldputenv2("QXT_X", "", 0);  // an empty value removes the variable
  EXPECT_EQ("second", platform::getEnv("QXT_A").value_or(""));
  EXPECT_FALSE(platform::getEnv("QXT_X"));
  EXPECT_EQ((std::vector<std::string>{"QXT_A=first", "QXT_A=second", "QXT_B=new", "QXT_X=kept",
                                      "QXT_X="}),
            buildVariables());
  restoreBuildEnv();
  EXPECT_TRUE(buildVariables().empty());
  // Forward order: a name set twice ends with the value of its first setting.
  EXPECT_EQ("first", platform::getEnv("QXT_A").value_or(""));
  EXPECT_FALSE(platform::getEnv("QXT_B"));
  restoreBuildEnv();  // the save list is empty now: nothing changes
  EXPECT_EQ("first", platform::getEnv("QXT_A").value_or(""));
}

TEST_F(BuildEnv, LongNamesAndValuesAreSetWhole) {
  std::string name = "QXT_" + std::string(40, 'N');
  std::string value(1000, 'v');
  bldputenv2(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(value, platform::getEnv(name.c_str()).value_or(""));
  EXPECT_FALSE(platform::getEnv(name.substr(0, 31).c_str()));
  restoreBuildEnv();
  EXPECT_FALSE(platform::getEnv(name.c_str()));
}

}  // namespace
}  // namespace qx
