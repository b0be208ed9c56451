/*
 * Tests QXException construction, copying and assignment, the raiseMsg and raiseMsgCoded helpers,
 * and the trace line written by markForwarded. The trace test points tracing at a temporary file
 * through ZEB_TRACE and ZEB_TRACEFILE, calling traceResetForTest before and after, so the settings
 * are read afresh.
 */
#include "common/qx_exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/trace.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

TEST(QXException, ConstructorsSetCodeTextAndFlag) {
  struct Case {
    const char* name;
    QXException ex;
    int code;
    std::string text;
  };
  const Case kCases[] = {
      {"default", QXException(), -1, "QXException"},
      {"text", QXException("ZEBE-022 broken"), -1, "ZEBE-022 broken"},
      {"code and text", QXException(54, "broken"), 54, "broken"},
      {"null text", QXException(static_cast<const char*>(nullptr)), -1, ""},
      {"code, null text", QXException(7, nullptr), 7, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.ex.code);
    EXPECT_EQ(c.text, c.ex.getMessage());
    EXPECT_EQ(0, c.ex.forwarded);
  }
}

// Copies and assigned objects hold their own storage, which is why their pointers differ and their
// text survives the source's deletion, along with code 12 and forwarded 1.
TEST(QXException, CopiesOwnTheirText) {
  char buffer[] = "original text";
  auto source = std::make_unique<QXException>(12, buffer);
  buffer[0] = 'X';  // the constructor copied the text at once
  source->markForwarded();

  QXException copy(*source);
  QXException assigned;
  assigned = *source;
  EXPECT_NE(copy.getMessage(), source->getMessage());
  source.reset();

  for (const QXException* e : {&copy, &assigned}) {
    EXPECT_STREQ("original text", e->getMessage());
    EXPECT_EQ(12, e->code);
    EXPECT_EQ(1, e->forwarded);
  }

  // Assigning over an exception replaces all of it; self-assignment keeps it.
  QXException other(-1, "other");
  // Assignment also resets forwarded to 0, because the source carries 0.
  assigned = other;
  EXPECT_STREQ("other", assigned.getMessage());
  EXPECT_EQ(-1, assigned.code);
  EXPECT_EQ(0, assigned.forwarded);
  QXException& alias = assigned;
  assigned = alias;
  EXPECT_STREQ("other", assigned.getMessage());
}

TEST(QXException, RaisersCarryMessageTextAndCode) {
  // Copied into a std::string before raising, since msgGet's buffer is overwritten by the next
  // message.
  std::string want = msgGet(msg::kServerConnBroken);
  try {
    raiseMsgCoded(msg::kServerConnBroken);
    FAIL() << "no exception";
  } catch (const QXException& e) {
    // The message buffer is reused by the next message; the text must not.
    msgGet(msg::kClientConnBroken);
    // raiseMsgCoded uses the message number as the code; raiseMsg below leaves it at -1.
    EXPECT_EQ(54, e.code);
    EXPECT_EQ(want, e.getMessage());
  }

  want = msgGet(msg::kNoMemory, 4096);
  try {
    raiseMsg(msg::kNoMemory, 4096);
    FAIL() << "no exception";
  } catch (const QXException& e) {
    EXPECT_EQ(-1, e.code);
    EXPECT_EQ(want, e.getMessage());
  }
}

TEST(QXException, MarkForwardedTracesUnderQxexp) {
  testing::TempDir dir;
  const std::string file = dir.file("zebtrace");
  ::setenv("ZEB_TRACE", "QXEXP", 1);
  ::setenv("ZEB_TRACEFILE", file.c_str(), 1);
  traceResetForTest();

  QXException e(3, "text");
  e.markForwarded();
  EXPECT_EQ(1, e.forwarded);

  ::unsetenv("ZEB_TRACE");
  ::unsetenv("ZEB_TRACEFILE");
  // Resetting after the variables are removed leaves tracing to be configured again for later
  // tests.
  traceResetForTest();
  const std::string all = testing::readFile(file);
  // The traced text ends with its own line end, and the trace adds another, so the file ends in
  // two line ends.
  const std::string want =
      ") Forwarded diagnostics and strongly recommended that peer display "
      "them.\n\n";
  ASSERT_GT(all.size(), want.size()) << all;
  EXPECT_EQ(want, all.substr(all.size() - want.size())) << all;
  // The line's prefix names the source by its base name followed by the line number in
  // parentheses.
  EXPECT_NE(std::string::npos, all.find(" qxexp(")) << all;
}

}  // namespace
}  // namespace qx
