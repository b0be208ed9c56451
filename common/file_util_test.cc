/*
 * Tests for the path helpers, directory creation and removal, the shell-backed FileUtil commands,
 * the timer records and the heap blocks. The path helpers turn backslashes into slashes in the
 * caller's string before they work. FileUtil built with kSystemUnix runs each action as a shell
 * command and keeps the visible text, the full text and the exit status in public fields. Every
 * test works inside its own TempDir. Tests that change the process's current directory restore it
 * before they check files that an injected command might have made.
 */
#include "common/file_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// symlink_status judges a link by itself and not by its target, so a dangling link still counts as
// existing and a link to a directory is not a directory.
bool isDir(const std::string& p) { return fs::is_directory(fs::symlink_status(p)); }
bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

TEST(PathFunctions, SeparatorsParentAndBaseName) {
  std::string path = "a\\b/c\\d";
  // ConvertSlashes edits its argument in place and returns that same string, so the reference and
  // the original must share one address.
  std::string& same = ConvertSlashes(path);
  EXPECT_EQ(&path, &same);
  EXPECT_EQ("a/b/c/d", path);

  struct Parent {
    const char* path;
    std::optional<std::string> want;
  };
  // "\\x" gives "/" because the backslash is converted first. "a//b" gives "a/" because only the
  // last separator is cut, which leaves the first one of a doubled pair. A name with no separator,
  // or an empty one, has no parent.
  const Parent kParents[] = {
      {"a\\b\\c", "a/b"}, {"a/b", "a"},   {"/x", "/"},     {"\\x", "/"},
      {"x", std::nullopt}, {"", std::nullopt}, {"a/", "a"}, {"a//b", "a/"},
  };
  for (const Parent& c : kParents) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, parentDirectory(c.path));
  }

  struct Base {
    const char* path;
    const char* want;
  };
  // When the path holds any backslash, the base name starts after the last backslash, so forward
  // slashes after it stay in the result. A trailing slash gives an empty name.
  const Base kBases[] = {
      {"a\\b\\c.txt", "c.txt"}, {"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"},
      {"a\\b/c", "b/c"},  // after the last backslash when there is one
      {"dir/", ""},       {"", ""},
  };
  for (const Base& c : kBases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, baseName(c.path));
  }
}

TEST(PathFunctions, DirExistsAndMakeDir) {
  testing::TempDir tmp;
  testing::writeFile(tmp.file("plain"), "x");
  std::string dir = tmp.path();
  // A directory gives a non-zero result, while a plain file and a missing path both give 0.
  EXPECT_EQ(0x4000, dirExists(dir));
  std::string plain = tmp.file("plain");
  EXPECT_EQ(0, dirExists(plain));
  std::string missing = tmp.file("missing");
  EXPECT_EQ(0, dirExists(missing));

  // The backslash separator is there to show that makeDir converts the caller's string, which the
  // next check reads.
  std::string made = tmp.path() + "\\new";
  EXPECT_EQ(0, makeDir(made, 0750));
  EXPECT_EQ(tmp.file("new"), made) << "converted in place";
  EXPECT_TRUE(isDir(made));
  // Only the owner bits are compared, since the process umask may clear some of the group bits of
  // 0750.
  EXPECT_EQ(fs::perms::owner_all,
            fs::status(made).permissions() & fs::perms::owner_all);
  // The result is 1 whether the existing path is a directory or a plain file.
  EXPECT_EQ(1, makeDir(made, 0750)) << "exists already";
  EXPECT_EQ(1, makeDir(plain, 0750));
}

TEST(PathFunctions, MakePathCreatesEveryMissingLevel) {
  testing::TempDir tmp;
  testing::writeFile(tmp.file("file"), "x");
  struct Case {
    std::string path;
    int want;
    std::string made;  // a directory that must exist afterwards
  };
  // The cases share one tree and run in order, so the second row finds the first row's directories
  // already made and must still return 0.
  const Case kCases[] = {
      {tmp.path() + "\\a\\b\\c", 0, tmp.file("a/b/c")},
      {tmp.file("a/b/c"), 0, tmp.file("a/b/c")},  // exists: nothing to do
      {tmp.file("d/e/"), 0, tmp.file("d/e")},     // trailing separator
      {tmp.file("f//g"), 0, tmp.file("f/g")},     // doubled separator
      {tmp.file("file/sub"), 1, ""},              // a component is a file
      {tmp.file("file"), 1, ""},                  // names an existing file
      {"", 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_EQ(c.want, makePath(path, 0755));
    // The conversion in place must happen even for the failing cases and for the empty one.
    EXPECT_EQ(std::string::npos, path.find('\\')) << "converted in place";
    if (!c.made.empty()) {
      EXPECT_TRUE(isDir(c.made));
    }
  }
  // A failure at a file component must create nothing below it.
  EXPECT_FALSE(exists(tmp.file("file/sub")));

  // Relative paths are made from the current directory.
  const fs::path cwd = fs::current_path();
  // The current directory is changed and then restored before the check, with no ASSERT in between
  // that could leave it changed.
  fs::current_path(tmp.path());
  std::string rel = "r1/r2";
  EXPECT_EQ(0, makePath(rel, 0755));
  fs::current_path(cwd);
  EXPECT_TRUE(isDir(tmp.file("r1/r2")));
}

TEST(PathFunctions, MakeFileDirectories) {
  testing::TempDir tmp;
  testing::writeFile(tmp.file("blocker"), "x");
  // Only the directories of the path are made, never the final file. A path with no directory part
  // returns 0, and a file blocking the way returns -1.
  EXPECT_EQ(0, makeFileDirectories(tmp.path() + "\\x\\y\\out.txt"));
  EXPECT_TRUE(isDir(tmp.file("x/y")));
  EXPECT_FALSE(exists(tmp.file("x/y/out.txt")));
  EXPECT_EQ(0, makeFileDirectories("no_directory_part.txt"));
  EXPECT_EQ(-1, makeFileDirectories(tmp.file("blocker/out.txt")));
}

TEST(PathFunctions, RemoveFileRetry) {
  testing::TempDir tmp;
  const std::string ro = tmp.file("read only");
  testing::writeFile(ro, "x");
  // Even with no write bit the removal must succeed. A second call on the path that is now missing
  // returns -1.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(0, removeFileRetry(ro));
  EXPECT_FALSE(exists(ro));
  EXPECT_EQ(-1, removeFileRetry(ro));
}

// A build tree with everything that makes a removal hard.
class RemoveTreeTest : public ::testing::Test {
 protected:
  // The tree has a name with a blank and a quote, hidden files and directories, a read-only file,
  // a read-only directory with content, and links to outside, to a file and to nowhere.
  void SetUp() override {
    root_ = tmp_.file("tb 1f'2");
    outside_ = tmp_.file("outside");
    fs::create_directories(root_ + "/sub/deeper");
    fs::create_directories(outside_);
    testing::writeFile(outside_ + "/keep.txt", "keep");
    testing::writeFile(root_ + "/.profile", "hidden");
    testing::writeFile(root_ + "/sub/.hidden", "hidden");
    testing::writeFile(root_ + "/sub/deeper/a b.txt", "x");
    fs::create_directories(root_ + "/.hiddendir");
    testing::writeFile(root_ + "/.hiddendir/f", "x");
    testing::writeFile(root_ + "/ro.txt", "x");
    fs::permissions(root_ + "/ro.txt", fs::perms::owner_read);
    // A read-only directory with a file in it.
    fs::create_directories(root_ + "/locked");
    testing::writeFile(root_ + "/locked/f", "x");
    // Without write permission on this directory its file cannot be unlinked, so the tests expect
    // the removal to get past this.
    fs::permissions(root_ + "/locked",
                    fs::perms::owner_read | fs::perms::owner_exec);
    // The targets of these links lie outside the tree. The tests check afterwards that keep.txt
    // and outside_ survive.
    fs::create_directory_symlink(outside_, root_ + "/link_to_outside");
    fs::create_symlink(outside_ + "/keep.txt", root_ + "/sub/link_to_file");
    fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  }

  testing::TempDir tmp_;
  std::string root_;
  std::string outside_;
};

TEST_F(RemoveTreeTest, RemovesEverythingButFollowsNoLink) {
  EXPECT_EQ(0, removeDirectory(root_));
  EXPECT_FALSE(exists(root_));
  EXPECT_EQ("keep", testing::readFile(outside_ + "/keep.txt"));
  EXPECT_TRUE(isDir(outside_));
}

TEST_F(RemoveTreeTest, CleanIsTheSameRemoval) {
  // clean on the same tree must give the same outcome as removeDirectory.
  FileUtil util(kSystemUnix);
  EXPECT_EQ(0, util.clean(root_));
  EXPECT_FALSE(exists(root_));
  EXPECT_EQ("keep", testing::readFile(outside_ + "/keep.txt"));
}

TEST_F(RemoveTreeTest, LinkOrFileAtTheTopAndMissingPaths) {
  const std::string link = tmp_.file("top_link");
  fs::create_directory_symlink(outside_, link);
  // A link given as the top path is removed as a link, and the directory it points to keeps its
  // content.
  EXPECT_EQ(0, removeDirectory(link));
  EXPECT_FALSE(exists(link));
  EXPECT_EQ("keep", testing::readFile(outside_ + "/keep.txt"));

  // A plain file is not a directory tree: it is left alone.
  EXPECT_EQ(-1, removeDirectory(outside_ + "/keep.txt"));
  EXPECT_TRUE(exists(outside_ + "/keep.txt"));
  EXPECT_EQ(-1, removeDirectory(tmp_.file("never existed")));
}

// Names that are shell syntax must arrive as plain data.
TEST(FileUtilCommands, PathsWithBlanksQuotesAndShellSyntax) {
  testing::TempDir tmp;
  const fs::path cwd = fs::current_path();
  // Any "pwned" file made by a name run as a command would appear here. It is checked for after
  // the directory is restored.
  fs::current_path(tmp.path());  // where an injected command would write
  FileUtil util(kSystemUnix);
  // The names carry a single quote, a double quote, command separators, command substitution, a
  // leading dash, a newline and a backslash, and each must act as a plain file name.
  const std::string kNames[] = {
      "it's a file.txt", "a\"b c", "x; touch pwned", "$(touch pwned)",
      "`touch pwned`",   "-rf",    "new\nline",      "back\\slash",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string src = tmp.file(name);
    const std::string dst = tmp.file("copy of " + name);
    testing::writeFile(src, "content " + name);

    EXPECT_EQ(1, util.doesFileExist(src));
    EXPECT_EQ(0, util.copyFile(src, dst));
    EXPECT_EQ("content " + name, testing::readFile(dst));
    EXPECT_EQ(0, util.deleteFile(dst));
    EXPECT_FALSE(exists(dst));
    EXPECT_EQ(0, util.renameFile(src, dst));
    EXPECT_TRUE(exists(dst));
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(0, util.deleteFile(dst));
    EXPECT_EQ(0, util.doesFileExist(dst));
  }
  // Relative names starting with '-' are not taken for options.
  testing::writeFile(tmp.file("-f"), "x");
  // The relative name "-f" is resolved against the temporary directory, which is still the current
  // one.
  EXPECT_EQ(0, util.deleteFile("-f"));
  EXPECT_FALSE(exists(tmp.file("-f")));
  fs::current_path(cwd);
  EXPECT_FALSE(exists(tmp.file("pwned")));
  EXPECT_FALSE(exists("pwned"));
}

TEST(FileUtilCommands, CommandTextAndResults) {
  testing::TempDir tmp;
  FileUtil util(kSystemUnix);
  EXPECT_EQ(8, util.system);

  const std::string dir = tmp.file("it's dir");
  EXPECT_EQ(0, util.createDirectory(dir));
  // A single quote inside a quoted name becomes '\'', which closes the quote, adds an escaped
  // quote and reopens it. So "it's dir" is shown as 'it'\''s dir'.
  EXPECT_EQ("mkdir '" + tmp.path() + "/it'\\''s dir'", util.shown_command);
  // The full command is the shown text with both output streams sent to /dev/null.
  EXPECT_EQ(util.shown_command + " 1>/dev/null 2>/dev/null", util.command);
  EXPECT_EQ(0, util.result);
  EXPECT_NE(0, util.createDirectory(dir)) << "exists already";

  testing::writeFile(dir + "/f.txt", "abc");
  const std::string copy = tmp.file("copy dir");
  EXPECT_EQ(0, util.copyDirectory(dir, copy));
  EXPECT_EQ("abc", testing::readFile(copy + "/f.txt"));
  const std::string moved = tmp.file("moved dir");
  EXPECT_EQ(0, util.renameDirectory(copy, moved));
  EXPECT_TRUE(isDir(moved));

  struct Probe {
    std::string path;
    int dir_exists;
    int is_directory;  // true for files too: it asks whether the path exists
  };
  // doesDirectoryExist is 1 only for a directory. isDirectory is 1 for any existing path. An empty
  // path gives 0 for both.
  const Probe kProbes[] = {
      {dir, 1, 1},
      {dir + "/f.txt", 0, 1},
      {tmp.file("nothing"), 0, 0},
      {"", 0, 0},
  };
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(p.dir_exists, util.doesDirectoryExist(p.path));
    EXPECT_EQ(p.is_directory, util.isDirectory(p.path));
  }

  // The command's exit status comes back; its output is discarded.
  EXPECT_EQ(3, util.executeCommand("(echo noise; exit 3)"));
  EXPECT_EQ(3, util.result);
  EXPECT_EQ("(echo noise; exit 3)", util.shown_command);
  // A shell killed by signal 9 reports 128 + 9 = 137, the shell's convention for a death by
  // signal.
  EXPECT_EQ(128 + 9, util.executeCommand("kill -9 $$"));
  EXPECT_NE(0, util.copyFile(tmp.file("nothing"), tmp.file("x")));
}

TEST(FileUtilDirect, OwnerAndSize) {
  testing::TempDir tmp;
  FileUtil util(kSystemUnix);
  const std::string f = tmp.file("five");
  testing::writeFile(f, "12345");

  // The owner's name as the system's own tool tells it.
  const std::string who = tmp.file("who");
  // The suffix sends the group's output away, not the inner redirection.
  ASSERT_EQ(0, util.executeCommand("{ id -un > '" + who + "'; }"));
  std::string name = testing::readFile(who);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  EXPECT_EQ(name, util.getOwner(f).value_or("<none>"));
  EXPECT_EQ(std::nullopt, util.getOwner(tmp.file("missing")));

  // The value 99 shows that the size is overwritten. A failure sets it to 0, as the check after
  // the missing file shows.
  std::uint64_t size = 99;
  EXPECT_EQ(0, util.getFileSize(f, size));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(-1, util.getFileSize(tmp.file("missing"), size));
  EXPECT_EQ(0u, size);

  // Beyond 4 GiB the size is not cut to 32 bits (the file is sparse).
  const std::string big = tmp.file("big");
  testing::writeFile(big, "");
  // kBig is 4294967296 + 17 = 4294967313. Cut to 32 bits it would read as 17.
  const std::uint64_t kBig = (std::uint64_t{1} << 32) + 17;
  std::error_code ec;
  fs::resize_file(big, kBig, ec);
  // A file system that refuses the sparse size skips the check instead of failing it.
  if (!ec) {
    EXPECT_EQ(0, util.getFileSize(big, size));
    EXPECT_EQ(kBig, size);
  }

  // The second call must give the same result as the first.
  EXPECT_EQ(0, util.qxGetOpSys());
  EXPECT_EQ(0, util.qxGetOpSys());
}

TEST(FileUtilDirect, WriteTextFileAndAppendMsg) {
  testing::TempDir tmp;
  FileUtil util(kSystemUnix);
  const std::string f = tmp.file("log.txt");
  // true appends and false truncates. A path that cannot be opened, whether in a missing directory
  // or naming a directory, returns 8.
  EXPECT_EQ(0, util.writeTextFile(f, "abc\n", true));
  EXPECT_EQ(0, util.writeTextFile(f, "def", true));
  EXPECT_EQ("abc\ndef", testing::readFile(f));
  EXPECT_EQ(0, util.writeTextFile(f, "new", false));
  EXPECT_EQ("new", testing::readFile(f));
  EXPECT_EQ(8, util.writeTextFile(tmp.file("no/such/dir/f"), "x", false));
  EXPECT_EQ(8, util.writeTextFile(tmp.path(), "x", true)) << "a directory";

  std::string to;
  // appendMsg adds to `to` and returns the whole accumulated text.
  EXPECT_EQ("first", appendMsg(to, "first"));
  EXPECT_EQ("first, second", appendMsg(to, ", second"));
  EXPECT_EQ("first, second", to);
}

TEST(FileUtilDirect, TimerRecords) {
  struct Case {
    const char* name;
    QxTimer start;
    QxTimer end;
    double seconds;
  };
  // The first word counts milliseconds and the second carries its wraps. Across the wrap, 2^32 −
  // 0xFFFFFF00 = 256, and 256 + 0x100 gives 512 ms, which is 0.512 s. An end before the start
  // gives a negative time.
  const Case kCases[] = {
      {"same", {{1000, 0, 0}}, {{1000, 0, 0}}, 0.0},
      {"1.5 s", {{1000, 0, 0}}, {{2500, 0, 0}}, 1.5},
      // The low word wraps after 49.7 days; the high word carries it.
      {"across the wrap", {{0xFFFFFF00u, 0, 0}}, {{0x100u, 1, 0}}, 0.512},
      {"backwards", {{2500, 0, 0}}, {{1000, 0, 0}}, -1.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.seconds, elapsedTime(c.start, c.end));
  }

  QxTimer a, b;
  startTimer(a);
  startTimer(b);
  // startTimer is expected to leave the third word 0.
  EXPECT_EQ(0u, a.words[2]);
  const double d = elapsedTime(a, b);
  // Two timers started one after the other must differ by a small amount that is not negative.
  EXPECT_GE(d, 0.0);
  EXPECT_LT(d, 60.0);
}

// The address sanitizer reports an impossible allocation instead of
// returning null, so the out-of-memory paths run only in other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorReturnsNull = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorReturnsNull = false;
#else
constexpr bool kAllocatorReturnsNull = true;
#endif
#else
constexpr bool kAllocatorReturnsNull = true;
#endif
// More than any allocator hands out (beyond PTRDIFF_MAX).
constexpr std::size_t kImpossibleSize = SIZE_MAX / 2 + 1;

TEST(HeapBlocks, ZeroedAndResizedBlocksKeepTheirBytes) {
  // Size 0 must still give a true block. Every byte of each block reads 0.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    HeapBlock block = zeroAlloc(size);
    ASSERT_TRUE(block) << "a block of size 0 is no failure";
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(0, block[i]) << i;
  }
  HeapBlock block = zeroAllocOrExit(16);
  ASSERT_TRUE(block);
  std::memcpy(block.get(), "0123456789abcdef", 16);
  // Growing to 1 MiB with true and then shrinking to 4 bytes with false both keep the leading
  // bytes already there.
  ASSERT_TRUE(reallocBlock(block, 1 << 20, true));
  EXPECT_EQ(0, std::memcmp(block.get(), "0123456789abcdef", 16));
  ASSERT_TRUE(reallocBlock(block, 4, false));
  EXPECT_EQ(0, std::memcmp(block.get(), "0123", 4));
}

TEST(HeapBlocks, ExhaustedMemoryIsReportedAsAsked) {
  if (!kAllocatorReturnsNull) GTEST_SKIP() << "the sanitizer aborts on impossible sizes";
  EXPECT_FALSE(zeroAlloc(kImpossibleSize));

  HeapBlock block = zeroAlloc(8);
  std::memcpy(block.get(), "keepme!", 8);
  unsigned char* const before = block.get();
  // With false, a failed resize returns false and leaves the old block and its bytes in place.
  // With true it throws a QXException with code -1 and the kNoMemory text formatted with the size,
  // and the old block still stays owned.
  EXPECT_FALSE(reallocBlock(block, kImpossibleSize, false));
  ASSERT_EQ(before, block.get()) << "the old block stays owned";
  EXPECT_STREQ("keepme!", reinterpret_cast<const char*>(block.get()));

  const std::string want = msgGet(msg::kNoMemory, kImpossibleSize);
  try {
    reallocBlock(block, kImpossibleSize, true);
    ADD_FAILURE() << "no exception";
  } catch (const QXException& e) {
    EXPECT_EQ(-1, e.code);
    EXPECT_EQ(want, e.getMessage());
    EXPECT_NE(nullptr, std::strstr(e.getMessage(), "ZEBE-057"));
  }
  EXPECT_EQ(before, block.get());
}

TEST(HeapBlocksDeathTest, ZeroAllocOrExitEndsTheProcess) {
  if (!kAllocatorReturnsNull) GTEST_SKIP() << "the sanitizer aborts on impossible sizes";
  // The process must end with exit status 255.
  EXPECT_EXIT(zeroAllocOrExit(kImpossibleSize), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace qx
