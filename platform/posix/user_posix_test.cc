// The one passwd lookup against the real user database: names and ids agree
// whichever way they are asked, groups come along, unknown names fail the
// same way every time.

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/user.h"

namespace qx::platform {
namespace {

TEST(UserLookup, NameAndIdAgreeForTheOwnAccount) {
  const std::string me = effectiveUserName();
  ASSERT_FALSE(me.empty());
  Result<UserAccount> account = lookupUser(me);
  ASSERT_TRUE(account.ok()) << describe(account.error());
  EXPECT_EQ(me, account->name);
  EXPECT_EQ(effectiveUid(), account->uid);
  EXPECT_EQ(me, userName(account->uid).value_or("<none>"));
  EXPECT_FALSE(account->home.empty());
  // getgrouplist includes the primary group.
  bool has_primary = false;
  for (std::uint32_t g : account->groups) has_primary = has_primary || g == account->gid;
  EXPECT_TRUE(has_primary);
  if (realUserId() == effectiveUid()) {
    EXPECT_EQ(account->home, homeDirectory());
  }
  EXPECT_EQ(effectiveUid() == 0, isEffectiveRoot());
}

TEST(UserLookup, UnknownUsersFailAsNoEntry) {
  for (const std::string& name :
       {std::string(), std::string("no-such-user-zq9"), std::string(300, 'x')}) {
    SCOPED_TRACE(name);
    Result<UserAccount> account = lookupUser(name);
    ASSERT_FALSE(account.ok());
    EXPECT_STREQ("getpwnam_r", account.error().call);
    EXPECT_EQ(ENOENT, account.error().code);
  }
  // An id without an entry has no name; the effective name would be the
  // decimal id.
  EXPECT_FALSE(userName(4000000000u).has_value());
}

}  // namespace
}  // namespace qx::platform
