// Whole build sessions: a worker in a forked child on one end of a real
// connection, the test playing the client through the protocol library.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_tree.h"
#include "platform/user.h"
#include "server/common/server_settings.h"
#include "server/worker/build_event.h"
#include "testing/session_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using worker_testing::Chunk;
using worker_testing::Client;
using worker_testing::Request;
using worker_testing::SessionProcess;
using worker_testing::joined;

// The banners that frame the script's output in the builder messages. Tests compare the text
// around them byte for byte.
constexpr char kBegin[] = "****************** Build Script Output Follows *****************\n";
constexpr char kEnd[] = "****************** End Of Build Script Output ******************\n";

// Canonical form of a path, so that expected paths match the resolved paths the build reports
// through pwd and KDU_LOCATION.
std::string realPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

// The default build directory's name: "tb" plus the process id in lowercase hex, e.g. pid 4660
// gives tb1234.
std::string hexPid(long pid) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "tb%lx", pid);
  return buf;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// The log's messages: the log without the one line every session ends with
// (" build start=..."), which must be there exactly once.
std::string messagesOf(const std::string& log) {
  // Each line is kept with its newline, and the last line may lack one. A line containing " build
  // start=" is counted instead of kept. For "a\nX build start=1\n" the result is "a\n" and the
  // count is 1.
  std::string messages;
  int records = 0;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    if (line.find(" build start=") != std::string::npos) {
      ++records;
    } else {
      messages += line;
    }
    at = end;
  }
  EXPECT_EQ(1, records) << log;
  return messages;
}

// Names in a directory, sorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A process that is gone or only a zombie no longer runs.
bool processRuns(long pid) {
  // An empty read means the process is gone. The state letter sits two characters after the last
  // ')'. The search starts from the end because the command name in parentheses may itself contain
  // ')'.
  std::string stat = qx::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class WorkerSession : public ::testing::Test {
 protected:
  // ZEB_CHUNK sets the worker's chunk size (see ClientThatStopsReadingIsDropped), so it is cleared
  // to keep the default sizes the tests expect. The start directory is resolved once per test.
  void SetUp() override {
    platform::unsetEnv("ZEB_CHUNK");
    start_ = realPath(tmp_.path());
  }
  // The worker writes its log in the start directory.
  std::string log() const { return qx::testing::readFile(start_ + "/zebServer.log"); }

  qx::testing::TempDir tmp_;
  std::string start_;
};

TEST_F(WorkerSession, SmallBuildAsksForFilesInOrderAndReportsExactMessages) {
  SessionProcess session(start_, "builder1", /*loopback=*/true);
  Client client(session.fd());
  Request req;
  req.script = "cat a.c 'dir one/b.c' inc/h.h; echo; echo warn >&2";
  // Names carry a kind suffix (.TXT, .BIN or .NON) and encode a blank as %20. The dependency uses
  // a backslash. As the expected list shows, the client is asked only for the .TXT and .BIN files,
  // in list order, with the names decoded and the separators turned to '/'.
  req.inputs = {"a.c.TXT", "x.NON", "dir%20one/b.c.BIN"};
  req.deps = {"inc\\h.h.TXT"};
  req.outputs = {"out.o.BIN"};
  ASSERT_TRUE(client.sendRequest(req, {{"a.c.TXT", "int a;\n"},
                                       {"dir one/b.c.BIN", "B\r\x01\xfe"},
                                       {"inc/h.h.TXT", "H\n"}}))
      << client.abortText();
  EXPECT_EQ((std::vector<std::string>{"a.c.TXT", "dir one/b.c.BIN", "inc/h.h.TXT"}),
            client.requested());

  auto res = client.result();
  ASSERT_TRUE(res) << client.abortText();
  EXPECT_EQ(1, res->success);
  // Each list is shown with the suffixes removed, one name per line, and the .NON input x is
  // listed though it was never transferred. The binary bytes and the carriage return come back
  // unchanged, and "warn" from standard error follows standard output in the same capture.
  EXPECT_EQ(std::string("\nInput Files:  a.c\n x\n dir one/b.c\n\n"
                        "\nOutput Files:  out.o\n\n"
                        "\nDependent Files:  inc/h.h\n\n"
                        "\nCommand: cat a.c 'dir one/b.c' inc/h.h; echo; echo warn >&2\n") +
                kBegin + "int a;\nB\r\x01\xfeH\n\nwarn\n" + kEnd,
            res->builderMessages);

  // out.o was never made: fetching it yields one empty chunk, marked last, whose name lacks the
  // suffix.
  std::vector<Chunk> missing = client.fetch("out.o.BIN");
  ASSERT_EQ(1u, missing.size());
  EXPECT_EQ("out.o", missing[0].name);
  EXPECT_EQ(1, missing[0].last);
  EXPECT_EQ("", missing[0].data);
  EXPECT_TRUE(client.end());
  // Exit status 0 marks a normal end of the session. The abort tests below expect 255.
  EXPECT_EQ(0, session.waitExit());
  // The default build directory lived exactly as long as the session.
  EXPECT_FALSE(exists(start_ + "/" + hexPid(session.pid())));
  // A clean session logs nothing but its one start record.
  EXPECT_EQ("", messagesOf(log()));
}

TEST_F(WorkerSession, FilesAskedAheadReachAClientThatServesOneRequestAtATime) {
  // The worker asks for several files before the first has arrived. A
  // client that reads one command at a time serves them in turn; one that
  // sends a file in chunks takes the next command as the chunk's
  // acknowledgement, so the worker asks again for a file whose request was
  // taken so. Every file arrives whole, each served exactly once.
  const std::size_t kSizes[] = {0, 7, 999, 1000, 1001, 4500, 20000};
  Request req;
  std::map<std::string, std::string> files;
  std::string expected;
  std::string script = "cat";
  // 43 files: 40 inputs, f0 to f39, and three dependencies, d40 to d42. The sizes cycle through
  // kSizes, so the 1000-byte chunk case covers an empty file, files just below, at and just above
  // the chunk size, and files of several chunks.
  for (int i = 0; i < 43; ++i) {
    const std::string name = (i < 40 ? "f" : "d") + std::to_string(i) + ".c";
    std::string content(kSizes[i % 7], static_cast<char>('a' + i % 26));
    // i=9, for example, gives 999 bytes: the digit '9' followed by 998 'j'.
    if (!content.empty()) content[0] = static_cast<char>('0' + i % 10);
    (i < 40 ? req.inputs : req.deps).push_back(name + ".BIN");
    files[name + ".BIN"] = content;
    expected += content;
    script += " " + name;
  }
  // The script concatenates every file in request order into all.out, so the fetched output must
  // equal expected.
  req.script = script + " > all.out";
  req.outputs = {"all.out.BIN"};
  // Chunk size 0 sends each file whole. 1000 sends each file in 1000-byte pieces, each waiting for
  // the worker's next command.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(chunk == 0 ? "one chunk a file" : "stop-and-wait chunks of 1000 bytes");
    qx::testing::TempDir tmp;
    const std::string start = realPath(tmp.path());
    SessionProcess session(start, "u");
    Client client(session.fd());
    client.setChunk(chunk);
    ASSERT_TRUE(client.sendRequest(req, files)) << client.abortText();
    std::vector<std::string> served = client.requested();
    // Sorted because files are requested ahead and may be served out of list order. Equal sorted
    // lists also prove that no name was served twice.
    std::sort(served.begin(), served.end());
    std::vector<std::string> listed = req.inputs;
    listed.insert(listed.end(), req.deps.begin(), req.deps.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, served);
    auto res = client.result();
    ASSERT_TRUE(res) << client.abortText();
    EXPECT_EQ(1, res->success) << res->builderMessages;
    EXPECT_EQ(expected, joined(client.fetch("all.out.BIN")));
    EXPECT_TRUE(client.end());
    EXPECT_EQ(0, session.waitExit());
  }
}

TEST_F(WorkerSession, AMissingFileAmongFilesAskedAheadEndsTheSession) {
  // The client answers the request for a file it does not have with an
  // abort, as zebbuild does, while further requests are on their way.
  Request req;
  std::map<std::string, std::string> files;
  // No content is offered for file 12, so the client aborts when the worker asks for it.
  for (int i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(i) + ".c.TXT";
    req.inputs.push_back(name);
    if (i != 12) files[name] = "int f" + std::to_string(i) + ";\n";
  }
  req.script = "touch ran";
  SessionProcess session(start_, "u");
  Client client(session.fd());
  client.setAbortOnUnknown(true);
  EXPECT_FALSE(client.sendRequest(req, files));
  // Served in order up to the missing one, where the client stopped.
  EXPECT_EQ(std::vector<std::string>(req.inputs.begin(), req.inputs.begin() + 13),
            client.requested());
  // An aborted session exits with 255.
  EXPECT_EQ(255, session.waitExit());
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("ZEBI-005")) << text;
  // The build never ran, and its directory is gone.
  EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start_));
}

TEST_F(WorkerSession, ScriptSeesBuildVariablesAndRequestVariablesAreRestored) {
  // The script prints each named variable, or UNSET when it is absent, and then its own arguments,
  // so the output shows exactly what the build's environment held.
  const std::string script =
      "#!/bin/sh\n"
      "for v in KDU_INPUT KDU_OUTPUT KDU_DEP KDU_BUILD_USER KDU_LOCATION KDU_BUILDERPARMS "
      "BUILDERPARMS X Y Z QXV_A_NAME_LONGER_THAN_THIRTY_ONE_CHARS PATH; do\n"
      "  eval \"val=\\${$v-UNSET}\"\n"
      "  printf '%s=[%s]\\n' \"$v\" \"$val\"\n"
      "done\n"
      "printf 'args=[%s]\\n' \"$*\"\n";
  std::string old_path = platform::getEnv("PATH").value_or("");
  // In the worker, after the session: the request's variables are gone
  // again and PATH is what it was.
  auto after = [old_path](int rc) {
    // 91 or 92 replaces the worker's exit code if PATH or X, Y or Z outlives the session, so
    // waitExit returning 0 shows that they were restored.
    if (platform::getEnv("PATH").value_or("") != old_path) return 91;
    if (platform::getEnv("X") || platform::getEnv("Y") || platform::getEnv("Z")) return 92;
    return rc;
  };
  SessionProcess session(start_, "builder1", false, after);
  Client client(session.fd());
  Request req;
  req.script = "show.sh";
  // A text script file: the client is asked for show.sh.TXT first, and the Command line shows the
  // script name followed by the parameters.
  req.script_file = "show.sh";
  req.script_type = kScriptText;
  req.params = "p1 p2";
  req.inputs = {"a%20b.c.TXT", "n.NON"};
  req.outputs = {"o%20p.o.BIN"};
  req.deps = {"d.h.TXT"};
  const std::string long_value(300, 'v');  // names and values are set whole
  // Values use %20 for a blank and &(NAME) to refer to another variable. As expected shows, Y
  // takes X's decoded value, Z keeps a reference to an unset name as written, and PATH becomes the
  // worker's PATH with /opt/qxtools appended.
  req.vars = {"X=a%20b", "Y=&(X)", "Z=&(QX_SURELY_UNSET)", "PATH=&(PATH):/opt/qxtools",
              "QXV_A_NAME_LONGER_THAN_THIRTY_ONE_CHARS=" + long_value};
  ASSERT_TRUE(client.sendRequest(req, {{"show.sh.TXT", script}})) << client.abortText();
  EXPECT_EQ("show.sh.TXT", client.requested().at(0));
  auto res = client.result();
  ASSERT_TRUE(res);
  const std::string bdir = start_ + "/" + hexPid(session.pid());
  // KDU_INPUT lists each input with a leading blank and with %20 decoded, the .NON name included.
  // KDU_OUTPUT keeps %20 as sent.
  std::string expected = std::string(kBegin) +
                         "KDU_INPUT=[ a b.c n]\n"
                         "KDU_OUTPUT=[ o%20p.o]\n"
                         "KDU_DEP=[ d.h]\n"
                         "KDU_BUILD_USER=[builder1]\n"
                         "KDU_LOCATION=[" + bdir + "]\n"
                         "KDU_BUILDERPARMS=[p1 p2]\n"
                         "BUILDERPARMS=[p1 p2]\n"
                         "X=[a b]\n"
                         "Y=[a b]\n"
                         "Z=[&(QX_SURELY_UNSET)]\n"
                         "QXV_A_NAME_LONGER_THAN_THIRTY_ONE_CHARS=[" + long_value + "]\n"
                         // The build directory last, after the request's own PATH.
                         "PATH=[" + old_path + ":/opt/qxtools:" + bdir + "]\n"
                         "args=[p1 p2]\n" + kEnd;
  const std::string& msgs = res->builderMessages;
  ASSERT_NE(std::string::npos, msgs.find(kBegin)) << msgs;
  // Compared from the first banner on, so this checks only the script's output and the closing
  // banner.
  EXPECT_EQ(expected, msgs.substr(msgs.find(kBegin)));
  // The lists as shown: "%20" a blank in every list (unlike KDU_OUTPUT), each
  // kind suffix a line end.
  EXPECT_EQ("\nInput Files:  a b.c\n n\n\n"
            "\nOutput Files:  o p.o\n\n"
            "\nDependent Files:  d.h\n\n"
            "\nCommand: show.sh p1 p2\n",
            msgs.substr(0, msgs.find(kBegin)));
  EXPECT_EQ(1, res->success);
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
}

TEST_F(WorkerSession, TimeLimitKillsTheWholeProcessGroup) {
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  // The grandchild ignores SIGTERM: only the group's SIGKILL ends it.
  req.script = "sh -c 'trap \"\" TERM; sleep 60' & echo $! > gc.pid; sleep 60";
  // A limit of -1 ends the build at the first once-a-second check, so the 60-second sleeps never
  // finish.
  req.timeout = -1;
  req.outputs = {"gc.pid.TXT"};
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.sendRequest(req));
  auto res = client.result();
  ASSERT_TRUE(res);
  // About one second to the first check plus the two-second kill grace, well under twenty.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  // A timeout counts as failure, yet the gc.pid the script wrote before it was ended can still be
  // fetched.
  EXPECT_EQ(0, res->success);
  // The verdict stands between the command and the output banners.
  EXPECT_EQ(std::string("\nOutput Files:  gc.pid\n\n\nCommand: ") + req.script + "\n" +
                "\nZEBI-006 The command did not complete within the time limit "
                "(time limit: -1).\n" + kBegin + kEnd,
            res->builderMessages);
  long gc = std::atol(joined(client.fetch("gc.pid.TXT")).c_str());
  ASSERT_GT(gc, 1);
  // Polls up to 100 times every 50 ms, about five seconds in all. processRuns counts a zombie as
  // no longer running.
  for (int i = 0; i < 100 && processRuns(gc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(processRuns(gc)) << "grandchild " << gc << " still runs";
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
}

TEST_F(WorkerSession, OutputFilesTravelInChunksListingsAsText) {
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  req.eol = 0;  // "NO": only listings lose their carriage returns
  // big.bin is 4096 lines of 8 bytes, 32768 in all. OUT.OUT and plain hold the same CRLF text
  // under different names.
  req.script =
      "i=0; while [ $i -lt 4096 ]; do printf 'abcdefg\\n'; i=$((i+1)); done > big.bin; "
      "printf 'a\\r\\nb\\r\\n' > OUT.OUT; printf 'a\\r\\nb\\r\\n' > plain; "
      "printf x > 'with blank'";
  ASSERT_TRUE(client.sendRequest(req));
  ASSERT_TRUE(client.result());

  std::vector<Chunk> big = client.fetch("big.bin.BIN");
  // With ZEB_CHUNK unset the chunks here are 16384 bytes long: 32768 bytes make exactly two, and
  // only the second is marked last.
  ASSERT_EQ(2u, big.size());
  for (const Chunk& c : big) {
    EXPECT_EQ("big.bin.BIN", c.name);
    EXPECT_EQ(16384u, c.data.size());
  }
  EXPECT_EQ(0, big[0].last);
  EXPECT_EQ(1, big[1].last);
  std::string want;
  for (int i = 0; i < 4096; ++i) want += "abcdefg\n";
  EXPECT_EQ(want, joined(big));

  // Both are fetched as .TXT: OUT.OUT loses its carriage returns while plain keeps them under eol
  // 0. A blank in a file name travels as %20.
  EXPECT_EQ("a\nb\n", joined(client.fetch("OUT.OUT.TXT")));
  EXPECT_EQ("a\r\nb\r\n", joined(client.fetch("plain.TXT")));
  EXPECT_EQ("x", joined(client.fetch("with%20blank.BIN")));
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
}

TEST_F(WorkerSession, NamesThatLeaveTheBuildDirectoryAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string build_dir;
    int options;
    const char* expect_id;
    const char* expect_name;
    std::string script = "true";
    int script_type = kScriptNone;
  };
  // The abort text must contain both the id and the name. For the drive case only "evil" is
  // required. The build-directory case uses ZEBW-004 instead of ZEBE-055, and the script case
  // names a script file outside the build directory.
  const Case cases[] = {
      {"input with ..", {"ok.c.TXT", "../evil.c.TXT"}, "", 0, "ZEBE-055", "../evil.c"},
      {"input absolute after one separator", {"//tmp/qx_evil.TXT"}, "", 0, "ZEBE-055",
       "//tmp/qx_evil"},
      {"input with drive and ..", {"C:\\..\\evil.TXT"}, "", 0, "ZEBE-055", "evil"},
      {"build directory with ..", {}, "a/../../escape", 0, "ZEBW-004", "escape"},
      {"build script file with ..", {}, "", 0, "ZEBE-055", "../run.sh", "../run.sh", kScriptText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    std::string start = realPath(tmp.path()) + "/start";
    std::filesystem::create_directory(start);
    SessionProcess session(start, "u");
    Client client(session.fd());
    Request req;
    req.script = c.script;
    req.script_file = c.script;
    req.script_type = c.script_type;
    req.inputs = c.inputs;
    req.build_dir = c.build_dir;
    req.options = c.options;
    // ok.c.TXT is offered so that the first case can be served up to the bad name. No other file
    // may be requested.
    EXPECT_FALSE(client.sendRequest(req, {{"ok.c.TXT", "ok"}}));
    EXPECT_NE(std::string::npos, client.abortText().find(c.expect_id)) << client.abortText();
    EXPECT_NE(std::string::npos, client.abortText().find(c.expect_name)) << client.abortText();
    for (const std::string& r : client.requested()) EXPECT_EQ("ok.c.TXT", r);
    EXPECT_EQ(255, session.waitExit());
    // Only start remains in the temp directory and only the log in start: nothing was made or left
    // on either side.
    EXPECT_EQ((std::vector<std::string>{"start"}), listDir(tmp.path()));
    EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start));
  }
  // The absolute-path case must not have created /tmp/qx_evil.
  EXPECT_FALSE(exists("/tmp/qx_evil"));
}

TEST_F(WorkerSession, OutputNamesOutsideAreNeitherErasedNorSent) {
  // A file one level above the build directory, which the output names below try to reach.
  qx::testing::writeFile(start_ + "/secret", "s3cret");
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  req.script = "echo new > out.o";
  req.outputs = {"../secret.BIN", "sub/../../secret.BIN", "out.o.BIN"};
  ASSERT_TRUE(client.sendRequest(req));
  ASSERT_TRUE(client.result());
  // Names that climb out of the build directory, and an absolute name that was never listed, each
  // come back as one empty chunk marked last.
  for (const char* name : {"../secret.BIN", "sub/../../secret.BIN", "/etc/passwd.TXT"}) {
    SCOPED_TRACE(name);
    std::vector<Chunk> got = client.fetch(name);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("", got[0].data);
    EXPECT_EQ(1, got[0].last);
  }
  EXPECT_EQ("new\n", joined(client.fetch("out.o.BIN")));
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
  // Unchanged content: the output list neither erased the file before the build nor sent it
  // afterwards.
  EXPECT_EQ("s3cret", qx::testing::readFile(start_ + "/secret"));
}

TEST_F(WorkerSession, RequestedBuildDirectoryKeptOrRemovedByOptionC) {
  // With option c clear, the requested directory and what the build made in it stay. With it set,
  // the directory is removed when the session ends.
  for (int options : {0, kBuildOptionC}) {
    SCOPED_TRACE(options);
    qx::testing::TempDir tmp;
    std::string start = realPath(tmp.path());
    SessionProcess session(start, "u");
    Client client(session.fd());
    Request req;
    req.script = "pwd > where; echo made > made.o";
    // Backslashes become '/' separators, so the build runs in start/work/sub.
    req.build_dir = "work\\sub";
    req.options = options;
    req.outputs = {"where.TXT"};
    ASSERT_TRUE(client.sendRequest(req));
    ASSERT_TRUE(client.result());
    EXPECT_EQ(start + "/work/sub\n", joined(client.fetch("where.TXT")));
    EXPECT_TRUE(client.end());
    EXPECT_EQ(0, session.waitExit());
    if (options == 0) {
      EXPECT_EQ((std::vector<std::string>{"made.o", "where"}), listDir(start + "/work/sub"));
    } else {
      EXPECT_FALSE(exists(start + "/work/sub"));
    }
  }
}

TEST_F(WorkerSession, RequestedBuildDirectoryPlacement) {
  qx::testing::TempDir elsewhere;
  // An absolute path in another temp directory, used to show where option a changes the placement.
  const std::string other = realPath(elsewhere.path()) + "/abs";
  struct Case {
    const char* what;
    std::string build_dir;
    int options;
    std::string want;  // relative to the start directory unless absolute
  };
  // Without option a, a leading separator is dropped and an absolute path is placed below the
  // start directory (other without its leading '/'). With option a, an absolute path is used as it
  // stands and a drive path is kept, with its separators turned to '/'.
  const Case cases[] = {
      {"relative", "work\\a", 0, "work/a"},
      {"leading separator without option a", "\\work\\a", 0, "work/a"},
      {"absolute path without option a stays below the start", other, 0,
       other.substr(1)},
      {"absolute path with option a is used as it is", other, kBuildOptionA, other},
      {"relative with option a", "work", kBuildOptionA, "work"},
      {"drive with option a is kept as given", "D:\\builds\\x", kBuildOptionA,
       "D:/builds/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    const std::string start = realPath(tmp.path());
    SessionProcess session(start, "u");
    Client client(session.fd());
    Request req;
    req.script = "pwd > where; echo \"$KDU_LOCATION\" >> where";
    req.build_dir = c.build_dir;
    req.options = c.options;
    req.outputs = {"where.TXT"};
    ASSERT_TRUE(client.sendRequest(req)) << client.abortText();
    ASSERT_TRUE(client.result());
    // The expected directory is want itself when it is absolute, otherwise a path below start. The
    // drive case, for example, gives start/D:/builds/x.
    const std::string dir = c.want[0] == '/' ? c.want : start + "/" + c.want;
    // A path kept as given is relative to the start directory, which is
    // where the build runs; KDU_LOCATION names it as given.
    const bool as_given = (c.options & kBuildOptionA) != 0 &&
                          c.build_dir.find(':') != std::string::npos;
    const std::string location = as_given ? c.want : dir;
    EXPECT_EQ(dir + "\n" + location + "\n", joined(client.fetch("where.TXT")));
    EXPECT_TRUE(client.end());
    EXPECT_EQ(0, session.waitExit());
    EXPECT_TRUE(exists(dir + "/where"));  // kept: option c is clear
  }
}

TEST_F(WorkerSession, BuildDirectoryThatCannotBeMadeIsRejected) {
  struct Case {
    const char* what;
    const char* build_dir;
    const char* expect;  // the message of the abort
  };
  const Case cases[] = {
      // The path exists as a file: it has an owner to name.
      {"a file in its place", "taken", "ZEBW-020"},
      // Below a file: nothing there has an owner.
      {"below a file", "taken/sub", "ZEBW-004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    const std::string start = realPath(tmp.path());
    // A regular file named taken occupies the path that the build directory needs.
    qx::testing::writeFile(start + "/taken", "mine");
    SessionProcess session(start, "u");
    Client client(session.fd());
    Request req;
    req.script = "true";
    req.build_dir = c.build_dir;
    EXPECT_FALSE(client.sendRequest(req));
    EXPECT_NE(std::string::npos, client.abortText().find(c.expect)) << client.abortText();
    // The abort names the full path that could not be made.
    EXPECT_NE(std::string::npos, client.abortText().find(start + "/" + c.build_dir))
        << client.abortText();
    EXPECT_TRUE(client.requested().empty());
    EXPECT_EQ(255, session.waitExit());
    EXPECT_EQ("mine", qx::testing::readFile(start + "/taken"));
    // A rejection adds no log messages beyond the start record.
    EXPECT_EQ("", messagesOf(qx::testing::readFile(start + "/zebServer.log")));
  }
}

TEST_F(WorkerSession, StaleOutputsAreErasedBeforeInputsArrive) {
  const std::string bdir = start_ + "/keep";
  // Stale files sit at the output paths, at the bare output names directly in the build directory,
  // and in one unrelated file.
  std::filesystem::create_directories(bdir + "/out/lib");
  std::filesystem::create_directories(bdir + "/x");
  for (const char* f : {"out/lib/a.obj", "a.obj", "x/y", "y", "in.o", "other"})
    qx::testing::writeFile(bdir + "/" + f, "stale");
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  req.script = "ls -R";
  req.build_dir = "keep";
  // An input that is also an output arrives after the erasing and stays.
  req.inputs = {"in.o.BIN"};
  req.outputs = {"out\\lib\\a.obj.BIN", "C:\\x\\y.BIN", "in.o.BIN"};
  ASSERT_TRUE(client.sendRequest(req, {{"in.o.BIN", "fresh"}}));
  ASSERT_TRUE(client.result());
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
  // Each output is erased both at its path and under its bare name in the build directory (a.obj,
  // y). C:\x\y loses its drive prefix. "other" was never listed and stays.
  EXPECT_FALSE(exists(bdir + "/out/lib/a.obj"));
  EXPECT_FALSE(exists(bdir + "/a.obj"));
  EXPECT_FALSE(exists(bdir + "/x/y"));
  EXPECT_FALSE(exists(bdir + "/y"));
  // in.o was erased as an output and then written by the transfer, so it holds the new content.
  EXPECT_EQ("fresh", qx::testing::readFile(bdir + "/in.o"));
  EXPECT_EQ("stale", qx::testing::readFile(bdir + "/other"));
}

TEST_F(WorkerSession, RemovalNeverReachesTheStartDirectoryOrAbove) {
  struct Case {
    const char* what;
    std::string build_dir;  // "@" stands for the parent of the start directory
    int options;
  };
  // "-lc ." names the start directory itself with option c. The other cases use option a to name
  // the start directory, its parent, and the parent with a trailing "/.". None of them may be
  // removed.
  const Case cases[] = {
      {"-lc .", ".", kBuildOptionC},
      {"-lca start directory", "=", kBuildOptionC | kBuildOptionA},
      {"-lca parent of start", "@", kBuildOptionC | kBuildOptionA},
      {"-lca parent with trailing dot", "@/.", kBuildOptionC | kBuildOptionA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    std::string parent = realPath(tmp.path());
    std::string start = parent + "/start";
    std::filesystem::create_directory(start);
    qx::testing::writeFile(start + "/keep", "k");
    qx::testing::writeFile(parent + "/keep2", "k");
    std::string dir = c.build_dir;
    // '=' becomes the start directory and a leading '@' the parent, e.g. "@/." becomes parent +
    // "/.".
    if (dir == "=") dir = start;
    if (dir[0] == '@') dir = parent + dir.substr(1);
    SessionProcess session(start, "u");
    Client client(session.fd());
    Request req;
    req.script = "true";
    req.build_dir = dir;
    req.options = c.options;
    ASSERT_TRUE(client.sendRequest(req)) << client.abortText();
    ASSERT_TRUE(client.result());
    EXPECT_TRUE(client.end());
    EXPECT_EQ(0, session.waitExit());
    // The files in start and in its parent survive, so the removal stopped short of both.
    EXPECT_EQ("k", qx::testing::readFile(start + "/keep"));
    EXPECT_EQ("k", qx::testing::readFile(parent + "/keep2"));
  }
}

TEST_F(WorkerSession, LeftoverDefaultDirectoryIsRemovedFirst) {
  const std::string start = start_;
  // Runs in the worker's process before the session. It makes a tree under the default name that
  // the worker's own pid gives, with stale.o inside.
  auto before = [start]() {
    std::string stale = start + "/" + hexPid(platform::processId());
    std::filesystem::create_directories(stale + "/old");
    qx::testing::writeFile(stale + "/old/stale.o", "x");
  };
  SessionProcess session(start_, "u", false, {}, before);
  Client client(session.fd());
  Request req;
  req.script = "ls -R";
  ASSERT_TRUE(client.sendRequest(req));
  auto res = client.result();
  ASSERT_TRUE(res);
  // ls -R in the build directory does not show stale.o, so the leftover was removed before the
  // build ran.
  EXPECT_EQ(std::string::npos, res->builderMessages.find("stale.o")) << res->builderMessages;
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
  // The build's own directory is gone as well once the session ends.
  EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start_));
}

TEST_F(WorkerSession, LeftoverDefaultDirectoryThatStaysGetsAnotherName) {
  const std::string start = start_;
  // Deeper than the removal goes, so part of it stays, as another user's
  // leftover in a shared start directory would; the next name is a file.
  auto before = [start]() {
    std::string stem = start + "/" + hexPid(platform::processId());
    std::string deep = stem;
    // 420 nested directories, each named d.
    for (int i = 0; i < 420; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    // stem-1 exists as a regular file, so that name cannot serve as a directory either.
    std::ofstream(stem + "-1") << "not a directory";
  };
  SessionProcess session(start_, "u", false, {}, before);
  const std::string stem = start_ + "/" + hexPid(session.pid());
  Client client(session.fd());
  Request req;
  req.script = "touch ran; echo LOCATION=$KDU_LOCATION";
  ASSERT_TRUE(client.sendRequest(req)) << client.abortText();
  auto res = client.result();
  ASSERT_TRUE(res);
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
  // The build ran in stem-2, past the leftover stem and the file stem-1.
  EXPECT_NE(std::string::npos, res->builderMessages.find("LOCATION=" + stem + "-2\n"))
      << res->builderMessages;
  // Nothing was built in the leftover.
  EXPECT_FALSE(exists(stem + "/ran"));
  EXPECT_TRUE(exists(stem + "/d"));  // the leftover is not touched further
  EXPECT_EQ("not a directory", qx::testing::readFile(stem + "-1"));
  EXPECT_FALSE(exists(stem + "-2"));  // the build's own directory is removed
}

TEST_F(WorkerSession, DirectoriesOfAnotherUser) {
  // Giving a directory to nobody needs root.
  if (!platform::isEffectiveRoot()) GTEST_SKIP() << "needs root to make another user's directory";
  struct Case {
    const char* what;
    const char* taken;      // made beforehand and given to nobody ("" = the default name)
    const char* build_dir;  // of the request
    int auth_mode;
    const char* built_in;  // where the build ran (after the start directory), or null: refused
  };
  // A taken default name leads to the next name, -1, under auth modes 0 and 1. A named directory
  // owned by another user is refused under auth mode 2 and is used as it is under 0.
  const Case kCases[] = {
      {"default name taken: the next one", "", "", 0, "-1"},
      {"default name taken, under logon", "", "", 1, "-1"},
      {"named directory of another user under logon", "theirs", "theirs", 2, nullptr},
      {"named directory of another user without logon", "theirs", "theirs", 0, "theirs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    const std::string start = realPath(tmp.path());
    auto before = [&c, start]() {
      // Set in the worker's process before the session, so the auth mode applies to this run only.
      serverSettings().auth_mode = c.auth_mode;
      std::string taken = start + "/" + (*c.taken ? c.taken : hexPid(platform::processId()));
      platform::runShell("mkdir '" + taken + "' && chown nobody '" + taken + "'");
    };
    SessionProcess session(start, "u", false, {}, before);
    const std::string stem = start + "/" + hexPid(session.pid());
    Client client(session.fd());
    Request req;
    req.script = "touch ran; echo LOCATION=$KDU_LOCATION";
    req.build_dir = c.build_dir;
    const bool ran = client.sendRequest(req);
    if (!c.built_in) {
      EXPECT_FALSE(ran);
      const std::string want = std::string(c.build_dir);
      EXPECT_NE(std::string::npos, client.abortText().find("ZEBW-020")) << client.abortText();
      // The abort names the directory and its owner, nobody.
      EXPECT_NE(std::string::npos, client.abortText().find(start + "/" + want))
          << client.abortText();
      EXPECT_NE(std::string::npos, client.abortText().find("nobody")) << client.abortText();
      EXPECT_EQ(255, session.waitExit());
      EXPECT_FALSE(exists(start + "/" + want + "/ran"));
      continue;
    }
    ASSERT_TRUE(ran) << client.abortText();
    auto res = client.result();
    ASSERT_TRUE(res);
    EXPECT_TRUE(client.end());
    EXPECT_EQ(0, session.waitExit());
    // A named directory lies below start. The default one is the stem plus the suffix, e.g. stem +
    // "-1".
    const std::string where = *c.build_dir ? start + "/" + c.built_in : stem + c.built_in;
    EXPECT_NE(std::string::npos, res->builderMessages.find("LOCATION=" + where + "\n"))
        << res->builderMessages;
  }
}

TEST_F(WorkerSession, StopSignalEndsTheBuildAndWhatItStarted) {
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  // setsid moves the sleeper into its own session, outside the build's process group. Its pid is
  // written one level up, in the start directory, where the test can read it.
  req.script = "setsid sleep 417 >/dev/null 2>&1 & echo $! > ../sleeper.pid; sleep 300";
  ASSERT_TRUE(client.sendRequest(req));
  long pid = -1;
  // Waits up to 200 times 50 ms for the pid file to hold a whole line, because the shell may still
  // be writing it.
  for (int i = 0; i < 200 && pid < 0; ++i) {
    std::string text = qx::testing::readFile(start_ + "/sleeper.pid");
    if (!text.empty() && text.back() == '\n') pid = std::stol(text);
    if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pid, 1);
  // The terminate signal reaches the worker while the build is still sleeping.
  session.signal(platform::kSignalTerminate);
  EXPECT_EQ(255, session.waitExit(20000));
  // The worker's last packet to the client is an abort that carries ZEBE-162, the same id the log
  // holds.
  CommPacket told(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
  EXPECT_EQ(COMM_TYPE_ABORT, told.command);
  EXPECT_NE(std::string::npos, told.strdata1.value_or("").find("ZEBE-162"));
  EXPECT_NE(std::string::npos, log().find("ZEBE-162")) << log();
  // Once the sleeper is gone, its cmdline reads empty or belongs to some other process. Either way
  // it no longer names sleep.
  const std::string cmdline = qx::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(std::string::npos, cmdline.find("sleep")) << "the build's sleeper still runs";
  // Only the pid file and the log are left: the build directory was removed on the way out.
  EXPECT_EQ((std::vector<std::string>{"sleeper.pid", "zebServer.log"}), listDir(start_));
}

TEST_F(WorkerSession, LongListsAndCommandsAreShownWhole) {
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;
  std::string shown;
  // Far more than the 31000-byte message buffer; ".NON" names are not
  // transferred.
  for (int i = 0; i < 1500; ++i) {
    std::string name = "dir/file_" + std::to_string(i) + "_with_a_longer_name.c";
    req.inputs.push_back(name + ".NON");
    // Each input is shown as a blank, its name without the suffix, and a line end.
    shown += " " + name + "\n";
  }
  // A command of more than 40000 bytes, expected whole after "Command: ".
  req.script = "true " + std::string(40000, 'x');
  ASSERT_TRUE(client.sendRequest(req));
  EXPECT_TRUE(client.requested().empty());
  auto res = client.result();
  ASSERT_TRUE(res);
  EXPECT_EQ(1, res->success);
  EXPECT_EQ("\nInput Files: " + shown + "\n" + "\nCommand: " + req.script + "\n" + kBegin +
                kEnd,
            res->builderMessages);
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
}

TEST_F(WorkerSession, EmptyScriptNameSucceedsWithNothingBetweenTheBanners) {
  SessionProcess session(start_, "u");
  Client client(session.fd());
  Request req;  // no script, no files, condition EQ
  ASSERT_TRUE(client.sendRequest(req));
  auto res = client.result();
  ASSERT_TRUE(res);
  EXPECT_EQ(1, res->success);
  // With no script the command is empty, execute reports a normal end, and nothing stands between
  // the banners.
  EXPECT_EQ(std::string("\nCommand: \n") + kBegin + kEnd, res->builderMessages);
  EXPECT_TRUE(client.end());
  EXPECT_EQ(0, session.waitExit());
}

TEST_F(WorkerSession, FailedAndUnstartableCommandsAreFailures) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> vars;
    int success;
    const char* in_output;
    const char* not_in_output = nullptr;
    std::string build_dir = std::string();
  };
  // ZEBI-012 appears between the command line and the opening banner when the command could not be
  // run.
  const std::string unknown =
      "\nZEBI-012 An unknown error occurred trying to execute the command.\n";
  const std::string no_path_messages = "\nCommand: make.pel\n" + unknown + kBegin + kEnd;
  // When the PATH check fails, its message goes into the captured output after the opening banner,
  // followed by the error text.
  const std::string vantor_dir_messages = "\nCommand: make.pel\n" + unknown + kBegin +
                                          "Can not get vantor '\\Vantor\\bin' directory from "
                                          "'PATH' environment variable. Please define.: ";
  // kill -9 $$ ends the shell by a signal and counts as a failure. The interpreter cases fail by
  // the PATH check, by a missing interpreter, or with PATH unset. The last one names its build
  // directory like the interpreter's directory. "echo inp" picks the parameter form and appends "a
  // b a", with DUD_10 read as DUD_1.
  const Case cases[] = {
      {"exit code 3 against EQ 0", "echo out; exit 3", {}, 0, "out\n"},
      {"killed by a signal", "kill -9 $$", {}, 0, ""},
      {"interpreter without its directory on PATH", "make.pel", {"PATH=/usr/bin:/bin"}, 0,
       "Can not get vantor '\\Vantor\\bin' directory from 'PATH' environment variable. "
       "Please define.: "},
      {"interpreter not installed", "make.pel", {"PATH=/nonexistent/Vantor/bin:/bin"}, 0,
       "ZEBI-012"},
      // The interpreter's checks look at the build's own PATH, not at the one
      // with the build directory in front.
      {"interpreter with PATH unset", "make.pel", {"PATH="}, 0, no_path_messages.c_str(),
       "Can not get vantor"},
      {"interpreter, build directory named like its directory", "make.pel",
       {"PATH=/usr/bin:/bin"}, 0, vantor_dir_messages.c_str(), nullptr, "Vantor/bin"},
      {"parameters collected from DUD_", "echo inp",
       {"DUD_1=a", "DUD_2=b", "DUD_10=c"}, 1, "inp a b a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionProcess session(start_, "u");
    Client client(session.fd());
    Request req;
    req.script = c.script;
    req.vars = c.vars;
    req.build_dir = c.build_dir;
    ASSERT_TRUE(client.sendRequest(req));
    auto res = client.result();
    ASSERT_TRUE(res);
    EXPECT_EQ(c.success, res->success);
    EXPECT_NE(std::string::npos, res->builderMessages.find(c.in_output)) << res->builderMessages;
    if (c.not_in_output) {
      EXPECT_EQ(std::string::npos, res->builderMessages.find(c.not_in_output))
          << res->builderMessages;
    }
    EXPECT_TRUE(client.end());
    // A failed build still ends the session normally, with exit 0.
    EXPECT_EQ(0, session.waitExit());
  }
}

TEST_F(WorkerSession, AnsweringPhaseEndings) {
  struct Case {
    const char* what;
    std::function<void(Client&, SessionProcess&)> act;
    int exit_code;
    const char* log_has;  // empty: the log stays empty
  };
  // Each action follows a started build: asking for the result twice, a client abort, an
  // unexpected command, and a hang-up during the 0.2-second build. Only the hang-up exits with 255
  // and logs ZEBE-024.
  const Case cases[] = {
      {"second request for the result gets an abort",
       [](Client& c, SessionProcess&) {
         ASSERT_TRUE(c.result());
         EXPECT_FALSE(c.result());
         EXPECT_NE(std::string::npos, c.abortText().find(kResultAlreadySent)) << c.abortText();
       },
       0, ""},
      {"client aborts", [](Client& c, SessionProcess&) { c.send(COMM_TYPE_ABORT, "bye"); }, 0, ""},
      {"unexpected command ends quietly",
       [](Client& c, SessionProcess&) { c.send(COMM_TYPE_SEND_AUTH); }, 0, ""},
      // The hang-up stops the build: the connection counts as broken.
      {"client gone during the build", [](Client&, SessionProcess& s) { s.closeClient(); }, 255,
       "ZEBE-024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    SessionProcess session(tmp.path(), "u");
    Client client(session.fd());
    Request req;
    req.script = "sleep 0.2";
    ASSERT_TRUE(client.sendRequest(req));
    c.act(client, session);
    EXPECT_EQ(c.exit_code, session.waitExit());
    const std::string log = messagesOf(qx::testing::readFile(tmp.path() + "/zebServer.log"));
    if (*c.log_has) {
      EXPECT_NE(std::string::npos, log.find(c.log_has)) << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
}

TEST_F(WorkerSession, ConnectionLostDuringTransferIsLogged) {
  SessionProcess session(start_, "u");
  {
    Client client(session.fd());
    // Plays the protocol by hand: waits for the worker's SEND_BUILD, sends a request with one
    // input, and waits to be asked for that input.
    CommPacket ask(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, ask.command);
    BuildPacket bp("true", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "", "EQ",
                   0, 0, 0, 1);
    bp.addInputFile("a.c.TXT");
    bp.send(session.fd(), 0);
    CommPacket want(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_SEND_FILE, want.command);
  }
  // Hangs up while the worker waits for the file. The log then names ZEBE-024, and the build
  // directory is removed.
  session.closeClient();
  EXPECT_EQ(255, session.waitExit());
  EXPECT_NE(std::string::npos, log().find("ZEBE-024")) << log();
  EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start_));
}

TEST_F(WorkerSession, ClientAbortWhileReceivingIsLoggedNotAnswered) {
  struct Case {
    const char* what;
    bool send_request;  // abort in place of the first input file, else of the request
  };
  const Case cases[] = {{"in place of the request", false},
                        {"in place of an input file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    const std::string start = realPath(tmp.path());
    SessionProcess session(start, "u");
    Client client(session.fd());
    CommPacket ask(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, ask.command);
    if (c.send_request) {
      BuildPacket bp("true", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                     "EQ", 0, 0, 0, 1);
      bp.addInputFile("a.c.TXT");
      bp.send(session.fd(), 0);
      CommPacket want(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
      ASSERT_EQ(COMM_TYPE_SEND_FILE, want.command);
    }
    // The abort takes the place of either the request or the first input file.
    client.send(COMM_TYPE_ABORT, "user pressed stop");
    // Nothing is sent back: the next receive finds the connection closed.
    CommPacket after(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
    EXPECT_EQ(COMM_TYPE_NONE, after.command);
    EXPECT_EQ(255, session.waitExit());
    std::string log = qx::testing::readFile(start + "/zebServer.log");
    // A client abort logs ZEBI-005, not the ZEBE-024 that a lost connection logs.
    EXPECT_NE(std::string::npos, log.find("ZEBI-005")) << log;
    EXPECT_EQ(std::string::npos, log.find("ZEBE-024")) << log;
    EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start));
  }
}

TEST_F(WorkerSession, StalledClientIsDroppedAfterTheWaitLimit) {
  struct Case {
    const char* what;
    int stall_after;  // the worker's command after which the client goes quiet
    int exit_code;
    const char* log_has;
  };
  // A stall before the request or before an input file ends the session with 255 and ZEBE-160. A
  // stall after the worker sent END ends it with 0 and adds no log messages.
  const Case cases[] = {
      {"before sending the request", COMM_TYPE_SEND_BUILD, 255, "ZEBE-160"},
      {"before sending an input file", COMM_TYPE_SEND_FILE, 255, "ZEBE-160"},
      {"in the answering phase", COMM_TYPE_END, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::testing::TempDir tmp;
    SessionProcess session(tmp.path(), "u", false, {},
                           [] { platform::setEnv("ZEB_CLIENT_IDLE_LIMIT", "1"); });
    Client client(session.fd());
    CommPacket ask(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
    ASSERT_EQ(COMM_TYPE_SEND_BUILD, ask.command);
    if (c.stall_after != COMM_TYPE_SEND_BUILD) {
      BuildPacket bp("true", "", kScriptNone, "ORV-1047", "ORV-850", "ORV-850", nullptr, "",
                     "EQ", 0, 0, 0, 1);
      if (c.stall_after == COMM_TYPE_SEND_FILE) bp.addInputFile("a.c.TXT");
      bp.send(session.fd(), 0);
      CommPacket next(session.fd(), worker_testing::kWaitSeconds, nullptr, nullptr);
      ASSERT_EQ(c.stall_after, next.command);
    }
    // The client stays connected and silent.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exit_code, session.waitExit());
    // The client is dropped well within 15 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    std::string log = qx::testing::readFile(tmp.path() + "/zebServer.log");
    if (*c.log_has) {
      EXPECT_NE(std::string::npos, log.find(c.log_has)) << log;
    } else {
      EXPECT_EQ("", messagesOf(log));
    }
  }
}

TEST_F(WorkerSession, ClientThatStopsReadingIsDropped) {
  // One chunk larger than the connection can buffer: the send itself waits.
  auto before = []() {
    // The chunk size becomes 4194304 bytes, half of the 8388608-byte file, and the idle limit is
    // short, so the stalled send is noticed quickly.
    platform::setEnv("ZEB_CHUNK", "4194304");
    platform::setEnv("ZEB_CLIENT_IDLE_LIMIT", "1");
  };
  SessionProcess session(start_, "u", false, {}, before);
  Client client(session.fd());
  Request req;
  req.script = "head -c 8388608 /dev/zero > big";
  ASSERT_TRUE(client.sendRequest(req));
  ASSERT_TRUE(client.result());
  // Asks for the file and then never reads the chunks.
  client.send(COMM_TYPE_SEND_FILE, "big.BIN");
  // The client stays connected and reads nothing more.
  auto began = std::chrono::steady_clock::now();
  // The worker gives up on the blocked send, exits with 255, and removes the build directory.
  EXPECT_EQ(255, session.waitExit(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ((std::vector<std::string>{"zebServer.log"}), listDir(start_));
}

}  // namespace
}  // namespace qx
