// Tree removal and the file calls as an ordinary user would meet them:
// read-only and unreadable directories, entries the user may not remove,
// and descriptors that must not leak into children.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qx::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that is an ordinary user (when we are root,
// the user 65534) and returns its exit code; -1 if it did not end normally.
template <class F>
int runAsOrdinaryUser(F body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                             ::setuid(kNobody) != 0 || ::getuid() != kNobody)) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory the ordinary user of runAsOrdinaryUser may fill.
std::string userDir(const testing::TempDir& tmp) {
  std::string dir = tmp.file("user");
  ::mkdir(dir.c_str(), 0755);
  if (::geteuid() == 0) {
    ::chmod(tmp.path().c_str(), 0755);
    if (::chown(dir.c_str(), kNobody, kNobody) != 0) return "";
  }
  return dir;
}

TEST(RemoveTree, ReadOnlyAndUnreadableDirectoriesGo) {
  testing::TempDir tmp;
  const std::string base = userDir(tmp);
  ASSERT_FALSE(base.empty());
  int rc = runAsOrdinaryUser([&]() -> int {
    const std::string root = base + "/tree";
    const std::string kDirs[] = {root, root + "/ro", root + "/ro/inner", root + "/closed",
                                 root + "/.hidden"};
    for (const std::string& d : kDirs) {
      if (::mkdir(d.c_str(), 0755) != 0) return 2;
    }
    for (const std::string& f : {root + "/ro/f", root + "/ro/inner/g", root + "/closed/h",
                                 root + "/.hidden/.x", root + "/ro.txt"}) {
      std::FILE* out = std::fopen(f.c_str(), "w");
      if (out == nullptr) return 3;
      std::fclose(out);
    }
    if (::chmod((root + "/ro.txt").c_str(), 0444) != 0 ||
        ::chmod((root + "/ro/inner").c_str(), 0555) != 0 ||
        ::chmod((root + "/ro").c_str(), 0555) != 0 ||
        ::chmod((root + "/closed").c_str(), 0) != 0 || ::chmod(root.c_str(), 0555) != 0) {
      return 4;
    }
    std::vector<std::string> failures;
    Status r = removeTree(root, [&](const std::string& p, int, bool) { failures.push_back(p); });
    if (!r.ok()) return 5;
    if (!failures.empty()) return 6;
    struct stat st;
    return ::lstat(root.c_str(), &st) == 0 ? 7 : 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(RemoveTree, ReportsWhatCannotBeRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries another user cannot remove";
  testing::TempDir tmp;
  const std::string base = userDir(tmp);
  ASSERT_FALSE(base.empty());
  const std::string root = base + "/tree";
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0777));
  ASSERT_EQ(0, ::chown(root.c_str(), kNobody, kNobody));
  // A directory of root's inside the user's tree, with a file in it.
  ASSERT_EQ(0, ::mkdir((root + "/rootdir").c_str(), 0755));
  testing::writeFile(root + "/rootdir/locked", "x");
  testing::writeFile(root + "/mine", "x");
  ASSERT_EQ(0, ::chown((root + "/mine").c_str(), kNobody, kNobody));

  int rc = runAsOrdinaryUser([&]() -> int {
    std::vector<std::string> failures;
    bool after_chmod = true;
    Status r = removeTree(root, [&](const std::string& p, int err, bool retried) {
      failures.push_back(p);
      after_chmod = retried;
      if (err != EACCES && err != EPERM) failures.push_back("bad errno");
    });
    if (r.ok()) return 2;
    if (failures.size() != 1 || failures[0] != root + "/rootdir/locked") return 3;
    if (after_chmod) return 4;  // chmod of root's directory cannot succeed
    return 0;
  });
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(std::filesystem::exists(root + "/rootdir/locked"));
  EXPECT_FALSE(std::filesystem::exists(root + "/mine")) << "the rest is removed";
}

TEST(FileCalls, DescriptorsAndStreamsAreCloseOnExec) {
  testing::TempDir tmp;
  const std::string f = tmp.file("f");
  Result<UniqueFd> fd = openFile(f, kOpenWrite | kOpenCreate | kOpenTruncate, 0600);
  ASSERT_TRUE(fd.ok()) << describe(fd.error());
  EXPECT_NE(0, ::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  Result<UniqueFd> log = openLogAppend(tmp.file("log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(0, ::fcntl(log->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(0, ::fcntl(log->get(), F_GETFL) & O_APPEND);

  Result<std::FILE*> s = openStream(f, "a");
  ASSERT_TRUE(s.ok());
  EXPECT_NE(0, ::fcntl(::fileno(*s), F_GETFD) & FD_CLOEXEC);
  std::fputs("abc", *s);
  EXPECT_TRUE(closeStream(*s).ok());
  EXPECT_EQ(EBADF, closeStream(nullptr).code());

  // Failures name the call and keep its errno.
  Result<std::FILE*> missing = openStream(tmp.file("missing"), "r");
  ASSERT_FALSE(missing.ok());
  EXPECT_STREQ("fopen", missing.error().call);
  EXPECT_EQ(ENOENT, missing.error().code);
  EXPECT_EQ("fopen: " + errorText(ENOENT), describe(missing.error()));

  Result<FileStatus> st = statPath(f);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(3u, st->size);
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(ENOENT, statPath(tmp.file("missing")).error().code);
  EXPECT_TRUE(makeDirectory(tmp.file("d"), 0700).ok());
  Status again = makeDirectory(tmp.file("d"), 0700);
  EXPECT_STREQ("mkdir", again.error().call);
  EXPECT_EQ(EEXIST, again.code());
  st = statPath(tmp.file("d"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->is_directory);
  EXPECT_EQ(0700u, st->mode);
  EXPECT_TRUE(removeEmptyDirectory(tmp.file("d")).ok());
  EXPECT_FALSE(removeEmptyDirectory(tmp.file("d")).ok());
}

TEST(FileCalls, CreationMaskIsReadWithoutChangingIt) {
  const mode_t saved = ::umask(027);
  EXPECT_EQ(027u, fileCreationMask());
  EXPECT_EQ(027u, fileCreationMask());
  ::umask(0);
  EXPECT_EQ(0u, fileCreationMask());
  ::umask(saved);
}

// A received file's mode goes only onto a regular file: a pipe (or
// /dev/null, which a receiver may be writing to) keeps its own.
TEST(FileCalls, StreamModeChangesOnlyARegularFile) {
  qx::testing::TempDir tmp;
  const std::string file = tmp.file("plain");
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0640));
  struct Case {
    const std::string* path;
    bool changes;
  };
  for (const Case& c : {Case{&file, true}, Case{&fifo, false}}) {
    SCOPED_TRACE(*c.path);
    // Read and write, so that opening the pipe does not wait for a peer.
    std::FILE* f = std::fopen(c.path->c_str(), c.changes ? "w" : "r+");
    ASSERT_NE(nullptr, f);
    const Status st = changeStreamMode(f, 0711);
    std::fclose(f);
    EXPECT_EQ(c.changes, st.ok());
    struct stat after {};
    ASSERT_EQ(0, ::stat(c.path->c_str(), &after));
    EXPECT_EQ(c.changes ? 0711u : 0640u, after.st_mode & 07777u);
  }
}

TEST(FileCalls, PrivateReplacementIsOwnerOnlyAndLeavesNothingOnFailure) {
  testing::TempDir tmp;
  const std::string target = tmp.file("creds");
  testing::writeFile(target, "old");
  ASSERT_TRUE(replaceFilePrivately(target, "new text").ok());
  EXPECT_EQ("new text", testing::readFile(target));
  Result<FileStatus> st = statPath(target);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(0600u, st->mode);

  // A target that is a directory cannot be renamed over: the old one stays
  // and no half-made file is left beside it.
  const std::string dir = tmp.file("adir");
  ASSERT_TRUE(makeDirectory(dir, 0755).ok());
  Status failed = replaceFilePrivately(dir, "x");
  EXPECT_STREQ("rename", failed.error().call);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(2u, entries) << "creds and adir only";
}

// A log opened by a privileged process in a directory others can write:
// whatever another user put under the name must not be written through.
TEST(OpenLogForAppend, RefusesWhatIsNotItsOwnPlainFile) {
  testing::TempDir tmp;
  const std::string target = tmp.file("target");
  testing::writeFile(target, "keep\n");
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: cannot be set up here
    LogRefusal want;
  };
  const Case cases[] = {
      {"symbolic link to a file",
       [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0; },
       LogRefusal::kSymbolicLink},
      {"dangling symbolic link",
       [&](const std::string& p) { return ::symlink(tmp.file("none").c_str(), p.c_str()) == 0; },
       LogRefusal::kSymbolicLink},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; },
       LogRefusal::kNotRegular},
      // Without a reader, opening a FIFO for writing would wait for ever.
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
       LogRefusal::kNotRegular},
      {"second name of a file",
       [&](const std::string& p) { return ::link(target.c_str(), p.c_str()) == 0; },
       LogRefusal::kMoreNames},
      {"another user's file",
       [](const std::string& p) {
         if (::geteuid() != 0) return false;
         testing::writeFile(p, "");
         return ::chown(p.c_str(), kNobody, kNobody) == 0;
       },
       LogRefusal::kOtherOwner},
      {"missing directory", [](const std::string&) { return true; }, LogRefusal::kCannotOpen},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.file("d" + std::to_string(n++));
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    const std::string log =
        c.want == LogRefusal::kCannotOpen ? dir + "/missing/log" : dir + "/log";
    if (!c.make(log)) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    Result<UniqueFd, LogOpenError> got = openLogForAppend(log);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.want, got.error().refusal);
    if (c.want == LogRefusal::kCannotOpen) {
      EXPECT_EQ(ENOENT, got.error().error.code);
    }
  }
  EXPECT_EQ("keep\n", testing::readFile(target));

  // The plain case: created at most 0644, appended to, close-on-exec, and
  // blocking again for the writes.
  const std::string log = tmp.file("good.log");
  for (const char* line : {"one\n", "two\n"}) {
    Result<UniqueFd, LogOpenError> got = openLogForAppend(log);
    ASSERT_TRUE(got.ok()) << static_cast<int>(got.error().refusal);
    EXPECT_NE(0, ::fcntl(got->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(O_APPEND, ::fcntl(got->get(), F_GETFL) & (O_APPEND | O_NONBLOCK));
    ASSERT_TRUE(writeAll(got->get(), line, 4).ok());
  }
  EXPECT_EQ("one\ntwo\n", testing::readFile(log));
  Result<FileStatus> st = statPath(log);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(0u, st->mode & 0133u) << "never writable by others, never executable";
}

}  // namespace
}  // namespace qx::platform
