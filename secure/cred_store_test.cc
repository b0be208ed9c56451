/*
 * Tests CredStore and the password codec against a credentials file in a temporary directory. Each
 * store gets a full path, so credentialsDirectory is bypassed except in the environment test. File
 * contents are compared byte for byte with lines built by hexOf, so they rely on encodePassword
 * giving the same hex for the same password and key index. ScopedEnv sets and restores variables
 * around one block. Tests whose point is a permission refusal skip when run as root.
 */
#include "secure/cred_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/user.h"
#include "protocol/cipher.h"
#include "testing/temp_dir.h"

namespace qx::secure {
namespace {

using qx::testing::readFile;
using qx::testing::TempDir;
using qx::testing::writeFile;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved before anything changes so the destructor can restore it; a null
  // `value` unsets the variable. Only the pointer `name` is kept, so it must outlive the object
  // (string literals here).
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is unset again, not left set to an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable did not exist, which is distinct from one that existed with an empty
  // value.
  std::optional<std::string> old_;
};

// Encodes under the running account's key, the key CredStore uses, so expected lines match what
// updateUserDef writes.
std::string hexOf(std::string_view password) { return encodePassword(password, accountKeyIndex()); }

TEST(CredStore, AddReplacesByHostWithoutCaseAndUserExactly) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  ASSERT_EQ(0, store.updateUserDef("BuildHost", "JOE", "first", CredStore::kAdd));
  // The host matches "BuildHost" without regard to case, so the entry is replaced in place and
  // keeps the host spelling of the first add.
  ASSERT_EQ(0, store.updateUserDef("buildhost", "JOE", "second", CredStore::kAdd));
  EXPECT_EQ("BuildHost JOE " + hexOf("second") + "\n", readFile(store.path()));

  ASSERT_EQ(0, store.updateUserDef("h", "JOE", "upper", CredStore::kAdd));
  // Users compare exactly, so "joe" does not match "JOE" and is appended as a new line after it;
  // lines stay in the order they were added.
  ASSERT_EQ(0, store.updateUserDef("h", "joe", "lower", CredStore::kAdd));
  EXPECT_EQ("BuildHost JOE " + hexOf("second") + "\nh JOE " + hexOf("upper") + "\nh joe " +
                hexOf("lower") + "\n",
            readFile(store.path()));

  EXPECT_EQ("second", store.findUserDef("BUILDHOST", "JOE").value_or("?"));
  EXPECT_EQ("upper", store.findUserDef("H", "JOE").value_or("?"));
  EXPECT_EQ("lower", store.findUserDef("h", "joe").value_or("?"));
  // "Joe" equals neither stored user, so case matters on lookup too.
  EXPECT_FALSE(store.findUserDef("h", "Joe"));
  EXPECT_FALSE(store.findUserDef("other", "JOE"));
}

TEST(CredStore, PasswordFieldIsLowerHexOfWholeEncipheredBlocks) {
  struct Case {
    std::string password;
    size_t digits;
  };
  // Each 8 password bytes become one enciphered block of 16 hex digits: 8 chars take one block, 9
  // take two (32), "a" and "" are padded to one block, and 504 chars take 63 blocks, 1008 digits.
  const Case kCases[] = {{"12345678", 16}, {"123456789", 32}, {"a", 16}, {"", 16},
                         {std::string(504, 'x'), 1008}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password.size());
    std::string hex = hexOf(c.password);
    ASSERT_EQ(c.digits, hex.size());
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));
    // The field is the enciphered, zero-padded text, high nibble first.
    std::string plain(c.digits / 2, '\0');
    // Each pair of hex digits becomes one byte, high nibble first; the bytes are then deciphered
    // in place.
    for (size_t k = 0; k < plain.size(); ++k) {
      plain[k] = static_cast<char>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
    }
    Decipher(reinterpret_cast<unsigned char*>(plain.data()), plain.size(), accountKeyIndex());
    std::string want = c.password;
    // The deciphered text is the password followed by zero bytes up to the block length, while
    // decodePassword returns the password without that padding.
    want.resize(c.digits / 2, '\0');
    EXPECT_EQ(want, plain);
    EXPECT_EQ(c.password, decodePassword(hex, accountKeyIndex()));
  }
  // Another account's key gives another text, without an error.
  int other = (accountKeyIndex() + 2) % 252;
  // (k + 2) % 252 is even and differs from k, for example 250 gives 0; decoding under the wrong
  // key still returns some text.
  EXPECT_NE("secret", decodePassword(encodePassword("secret", other), accountKeyIndex()));
}

TEST(CredStore, DeleteRemovesMatchesOrLeavesTheFileUnchanged) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  // Deleting from a missing file reports kNotFound but still leaves an empty file behind.
  EXPECT_EQ(CredStore::kNotFound, store.updateUserDef("h", "U", "", CredStore::kDelete));
  EXPECT_TRUE(std::filesystem::exists(store.path())) << "delete writes the (empty) file";
  EXPECT_EQ("", readFile(store.path()));

  ASSERT_EQ(0, store.updateUserDef("a", "U", "pa", CredStore::kAdd));
  ASSERT_EQ(0, store.updateUserDef("b", "U", "pb", CredStore::kAdd));
  std::string before = readFile(store.path());
  // "u" is not "U", so nothing matches and the file stays byte for byte as it was.
  EXPECT_EQ(CredStore::kNotFound, store.updateUserDef("b", "u", "", CredStore::kDelete));
  EXPECT_EQ(before, readFile(store.path()));
  // Host "A" matches "a" without case; only that line is removed.
  EXPECT_EQ(CredStore::kDone, store.updateUserDef("A", "U", "", CredStore::kDelete));
  EXPECT_EQ("b U " + hexOf("pb") + "\n", readFile(store.path()));
}

TEST(CredStore, FileIsPrivateAndReplacedWhole) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  writeFile(store.path(), "old U " + hexOf("x") + "\n");
  // The old file is made fully open; afterwards the mode must be owner read and write only, which
  // a rewrite of the old file in place would not give.
  std::filesystem::permissions(store.path(), std::filesystem::perms::all);
  ASSERT_EQ(0, store.updateUserDef("new", "U", "y", CredStore::kAdd));
  using P = std::filesystem::perms;
  EXPECT_EQ(P::owner_read | P::owner_write,
            std::filesystem::status(store.path()).permissions() & P::all);
  // Nothing but the file itself is left in the directory.
  int files = 0;
  // Exactly one entry means no other file from the replace is left in the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(1, files);
}

TEST(CredStore, UnwritableDirectoryKeepsTheOldFileAndReportsFailure) {
  // Root ignores directory permissions, so the write would succeed and the test would prove
  // nothing.
  if (qx::platform::realUserId() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  std::string sub = dir.file("ro");
  std::filesystem::create_directory(sub);
  CredStore store(sub + "/.zebSecure");
  ASSERT_EQ(0, store.updateUserDef("h", "U", "p", CredStore::kAdd));
  std::string before = readFile(store.path());
  // With only read and search left, the existing file stays readable but no new file can be made
  // beside it. The replace must therefore fail with kWriteFailed and set lastError, leaving the
  // old contents intact.
  std::filesystem::permissions(sub, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_exec);
  EXPECT_EQ(CredStore::kWriteFailed, store.updateUserDef("h2", "U", "q", CredStore::kAdd));
  EXPECT_NE(0, store.lastError());
  EXPECT_EQ(before, readFile(store.path()));
  EXPECT_EQ("p", store.findUserDef("h", "U").value_or("?"));
}

TEST(CredStore, UnreadableFileIsNeverReplaced) {
  if (qx::platform::realUserId() == 0) GTEST_SKIP() << "root reads files of any mode";
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  ASSERT_EQ(0, store.updateUserDef("h", "U", "p", CredStore::kAdd));
  // With no permission bits the file cannot be read, so both the add and the delete report
  // kWriteFailed. Restoring read access afterwards shows that the entry "h U" survived.
  std::filesystem::permissions(store.path(), std::filesystem::perms::none);
  EXPECT_EQ(CredStore::kWriteFailed, store.updateUserDef("g", "U", "q", CredStore::kAdd));
  EXPECT_EQ(CredStore::kWriteFailed, store.updateUserDef("h", "U", "", CredStore::kDelete));
  std::filesystem::permissions(store.path(), std::filesystem::perms::owner_read);
  EXPECT_EQ("p", store.findUserDef("h", "U").value_or("?"));
}

TEST(CredStore, RefusesFieldsTheFileCannotHold) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  // Each row breaks one field rule; blanks or tabs would split a field when read back, since
  // fields are separated by white space.
  const struct {
    const char* name;
    std::string host, user, password;
  } kBad[] = {
      {"empty host", "", "U", "p"},
      {"empty user", "h", "", "p"},
      {"blank in host", "a b", "U", "p"},
      {"tab in user", "h", "U\tV", "p"},
      {"host over 1023", std::string(1024, 'h'), "U", "p"},
      {"password over 504", "h", "U", std::string(505, 'p')},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CredStore::kBadField, store.updateUserDef(c.host, c.user, c.password,
                                                        CredStore::kAdd));
  }
  // Refused adds leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  // Both limits are inclusive. A 504-char password is 63 blocks, 1008 digits, within kMaxField,
  // while 505 chars need 64 blocks, 1024 digits, one too many.
  ASSERT_EQ(0, store.updateUserDef(std::string(1023, 'h'), "U", std::string(504, 'p'),
                                   CredStore::kAdd));
  EXPECT_EQ(std::string(504, 'p'),
            store.findUserDef(std::string(1023, 'H'), "U").value_or("?"));
}

TEST(CredStore, OverlongFieldsAreIgnoredAndKept) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  // A 5000-char host is over kMaxField, so the entry cannot be found, yet a rewrite copies it back
  // unchanged ahead of the new line.
  std::string long_line = std::string(5000, 'x') + " U " + hexOf("never") + "\n";
  std::string good = "h U " + hexOf("pw") + "\n";
  writeFile(store.path(), long_line + good);
  EXPECT_FALSE(store.findUserDef(std::string(5000, 'x'), "U"));
  EXPECT_EQ("pw", store.findUserDef("h", "U").value_or("?"));
  ASSERT_EQ(0, store.updateUserDef("g", "U", "q", CredStore::kAdd));
  EXPECT_EQ(long_line + good + "g U " + hexOf("q") + "\n", readFile(store.path()));
}

TEST(CredStore, ReadsFieldsSeparatedByAnyWhiteSpace) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  // A line with a missing field takes the next line's first field.
  writeFile(store.path(), "a\tU  " + hexOf("one") + "\r\nshort U\n" + hexOf("two") + "\n");
  // Tab and a double blank both separate fields, and the CR of the CR LF ending counts as white
  // space.
  EXPECT_EQ("one", store.findUserDef("a", "U").value_or("?"));
  // "short U" has no third field, so it takes the next line's hex as its password.
  EXPECT_EQ("two", store.findUserDef("short", "U").value_or("?"));
  // Characters that are not hex digits add nothing: no crash, some text.
  writeFile(store.path(), "z U XYZ-\n");
  EXPECT_TRUE(store.findUserDef("z", "U").has_value());
}

TEST(CredStore, SecondLookupReportsAMissingFileOnStandardOutput) {
  TempDir dir;
  CredStore store(dir.file(".zebSecure"));
  EXPECT_FALSE(store.findUserDef2("", "U"));
  EXPECT_FALSE(store.findUserDef2("h", ""));
  ::testing::internal::CaptureStdout();
  // Only findUserDef2 reports the missing file; the findUserDef call after it adds nothing to the
  // capture. errno 2 is ENOENT, no such file.
  EXPECT_FALSE(store.findUserDef2("h", "U"));
  EXPECT_FALSE(store.findUserDef("h", "U"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("INFO: cannot open user def file " + store.path() + " errno = 2\n", out);
}

TEST(CredStore, LocationFollowsTheEnvironment) {
  TempDir dir;
  {
    // RI_DARE_DORA_RID wins over USERPROFILE; each block restores the variables at its closing
    // brace.
    ScopedEnv a("RI_DARE_DORA_RID", dir.path().c_str());
    ScopedEnv b("USERPROFILE", "/nowhere/profile");
    EXPECT_EQ(dir.path() + "/.zebSecure", CredStore().path());
  }
  {
    // With RI_DARE_DORA_RID unset, USERPROFILE gives the directory.
    ScopedEnv a("RI_DARE_DORA_RID", nullptr);
    ScopedEnv b("USERPROFILE", "/p");
    EXPECT_EQ("/p/.zebSecure", CredStore().path());
  }
  {
    // An empty RI_DARE_DORA_RID counts as unset and USERPROFILE is unset, so HOME is used.
    ScopedEnv a("RI_DARE_DORA_RID", "");
    ScopedEnv b("USERPROFILE", nullptr);
    ScopedEnv c("HOME", "/home/x");
    EXPECT_EQ("/home/x/.zebSecure", CredStore().path());
  }
}

TEST(CredStore, KeyIndexIsEvenAndInRange) {
  // uid % 252 lies in 0..251, and clearing the low bit gives an even number in 0..250.
  int k = accountKeyIndex();
  EXPECT_EQ(0, k % 2);
  EXPECT_GE(k, 0);
  EXPECT_LE(k, 250);
  EXPECT_TRUE(validKeyIndex(k));
}

}  // namespace
}  // namespace qx::secure
