#include "platform/signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qx::platform {
namespace {

bool exists(const std::string& path) { return linkStatus(path).ok(); }

// Each case runs in a child process: it prepares the signal's disposition,
// registers the file for as long as `scope` says, raises the signal and
// returns 0 if it lives on.
TEST(RemoveOnSignal, RemovesTheFileAndLetsTheSignalTakeItsCourse) {
  enum class Before { kDefault, kIgnored };
  struct Case {
    const char* name;
    int sig;
    Before before;
    bool registered_when_raised;
    int want_end;  // the child's exit code, 128 + N when ended by signal N
    bool want_removed;
  };
  const Case kCases[] = {
      {"SIGINT", SIGINT, Before::kDefault, true, 128 + SIGINT, true},
      {"SIGTERM", SIGTERM, Before::kDefault, true, 128 + SIGTERM, true},
      {"SIGHUP", SIGHUP, Before::kDefault, true, 128 + SIGHUP, true},
      // nohup: the signal stays ignored, the file stays too.
      {"ignored SIGHUP", SIGHUP, Before::kIgnored, true, 0, false},
      // Once the object is gone the signal does what it did before.
      {"after the object went", SIGTERM, Before::kDefault, false, 128 + SIGTERM, false},
  };
  testing::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("partial");
    testing::writeFile(path, "half");
    Result<Process> child = Process::forkCall([&] {
      if (c.before == Before::kIgnored) ::signal(c.sig, SIG_IGN);
      {
        RemoveOnSignal outer(dir.file("never-made"));
        RemoveOnSignal guard(path);
        if (!guard.registered()) return 3;
        if (c.registered_when_raised) ::raise(c.sig);
      }
      if (!c.registered_when_raised) ::raise(c.sig);
      return 0;
    });
    ASSERT_TRUE(child.ok());
    Result<int> end = child->wait(10000);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(c.want_end, *end);
    EXPECT_EQ(!c.want_removed, exists(path));
  }
}

TEST(RemoveOnSignal, TableIsBoundedAndSlotsAreReused) {
  // More objects than slots: the extra ones say they are not registered;
  // slots freed are taken again.
  testing::TempDir dir;
  {
    std::vector<std::unique_ptr<RemoveOnSignal>> all;
    for (int i = 0; i < kMaxRemoveOnSignal; ++i) {
      all.push_back(std::make_unique<RemoveOnSignal>(dir.file(std::to_string(i))));
      EXPECT_TRUE(all.back()->registered());
    }
    RemoveOnSignal extra(dir.file("extra"));
    EXPECT_FALSE(extra.registered());
    all.pop_back();
    RemoveOnSignal again(dir.file("again"));
    EXPECT_TRUE(again.registered());
  }
}

}  // namespace
}  // namespace qx::platform
