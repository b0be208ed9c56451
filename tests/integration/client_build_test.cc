// zebbuild end to end: the real client against the real zebServer on
// loopback, and against scripted servers that speak the protocol with the
// packet library (a hostile or failing server that a real one cannot play).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/qx_exception.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/auth_packet.h"
#include "protocol/build_packet.h"
#include "protocol/build_res_packet.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "secure/cred_store.h"
#include "testing/client_harness.h"
#include "testing/pty_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::builtProgram;
using qx::testing::LoopbackListener;
using qx::testing::makeClientAndServerDirs;
using qx::testing::ProgramResult;
using qx::testing::readFile;
using qx::testing::runProgram;
using qx::testing::TempDir;
using qx::testing::writeFile;
using qx::testing::ZebServerProcess;

// An empty `part` always matches, because find of an empty string returns 0 for any text.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A client directory and a server directory side by side. Both are open to
// other users, so a worker running as a logged-on user can work there.
class ClientEndToEnd : public ::testing::Test {
 protected:
  // Each test gets a new root from TempDir, so client and server directories never carry files
  // over from another test. Tests that talk only to a scripted server still need client_, because
  // zebbuild runs there.
  void SetUp() override { makeClientAndServerDirs(root_.path(), client_, server_dir_); }
  // A failed ASSERT inside this helper returns only from the helper. The calling test then goes on
  // against a server that is not running.
  void startServer(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(server_.start(builtProgram("zebServer"), server_dir_, args))
        << server_.output();
  }
  // Puts the built zebbuild program before the arguments and runs it with client_ as its
  // directory. It also adds RI_DARE_DORA_RID=client_, which is where the client looks for
  // .zebSecure: the no-file case in CredentialsComeFromTheFileForBothPairs expects exactly client_
  // + "/.zebSecure".
  ProgramResult zebbuild(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), builtProgram("zebbuild"));
    env.push_back("RI_DARE_DORA_RID=" + client_);
    return runProgram(args, client_, env);
  }
  // Gives the path of a file in the client directory, e.g. inClient("a.c") is root +
  // "/client/a.c".
  std::string inClient(const std::string& name) const { return client_ + "/" + name; }

  // root_ must stay declared before client_ and server_dir_, because their initializers call
  // root_.file() and members are built in declaration order.
  TempDir root_;
  std::string client_ = root_.file("client");
  std::string server_dir_ = root_.file("server");
  ZebServerProcess server_;
};

// Makes n bytes with a pattern that is not a plain counter. For example, i=1 gives 7 and i=256
// gives (1792 + 1) & 0xff = 1. Because 7 is odd, i*7 mod 256 is a permutation, so the first 256
// bytes already hold each byte value once.
std::string allBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

// Runs the same build once per line-end mode and checks text, binary, name-only and blank-named
// files in both directions.
TEST_F(ClientEndToEnd, MovesTextBinaryAndNameOnlyFilesBothWaysInEveryLineEndMode) {
  startServer();
  const std::string text = "one\r\ntwo\r\nthree";
  // 40000 bytes needs several chunks, so the test also covers reassembly across chunk boundaries.
  const std::string binary = allBytes(40000);  // several chunks, every byte value
  writeFile(inClient("text.txt"), text);
  writeFile(inClient("data.bin"), binary);
  writeFile(inClient("my file.txt"), "blank\r\nname\r\n");
  // ref.non goes with -in. The script's `test ! -e ref.non` only passes when just its name reached
  // the worker, not a file.
  writeFile(inClient("ref.non"), "never sent");
  const std::string script =
      "test ! -e ref.non && cat text.txt > back.txt && cp data.bin back.bin && "
      "mkdir -p 'sub dir' && cp 'my file.txt' 'sub dir/out put.txt'";
  // text_back and blank_back are what back.txt and "sub dir/out put.txt" must read after the round
  // trip in this mode.
  struct Case {
    const char* mode;  // -eol value, or null for the default
    std::string text_back, blank_back;
  };
  // Text leaves without carriage returns unless the mode is NO, and lands
  // with this platform's bare line feeds.
  const Case kCases[] = {
      {nullptr, "one\ntwo\nthree", "blank\nname\n"},
      {"DEF", "one\ntwo\nthree", "blank\nname\n"},
      {"rm", "one\ntwo\nthree", "blank\nname\n"},
      {"NO", text, "blank\r\nname\r\n"},
  };
  // All four modes run against one server, which also shows that it serves consecutive builds.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode ? c.mode : "default");
    // Outputs from the previous mode are removed first, so a file left over from an earlier run
    // cannot satisfy this mode's checks.
    for (const char* f : {"back.txt", "back.bin", "none.out", "sub dir/out put.txt"}) {
      fs::remove(inClient(f));
    }
    // Inputs: two text files (one with a space in its name), one binary and one name-only.
    // Outputs: two text files (one in a new directory with spaces), one binary and one name-only
    // (none.out).
    std::vector<std::string> args = {"-h", server_.hostPort(), "-b", script,
                                     "-i", "text.txt", "my file.txt", "-ib", "data.bin",
                                     "-in", "ref.non", "-ot", "back.txt", "sub dir/out put.txt",
                                     "-ob", "back.bin", "-on", "none.out"};
    // With no mode given, -eol is left out entirely, so the client's own default is tested, not
    // the string "DEF".
    if (c.mode) {
      args.push_back("-eol");
      args.push_back(c.mode);
    }
    ProgramResult r = zebbuild(args);
    // On failure the message shows the client's output and error and the server's output, so the
    // side that broke can be seen.
    ASSERT_EQ(0, r.code) << r.out << r.err << server_.output();
    EXPECT_EQ(c.text_back, readFile(inClient("back.txt")));
    EXPECT_EQ(binary, readFile(inClient("back.bin")));
    EXPECT_EQ(c.blank_back, readFile(inClient("sub dir/out put.txt")));
    // A name-only output must exist locally and be empty (checked on the next line), even though
    // the script never makes none.out on the worker.
    EXPECT_TRUE(fs::exists(inClient("none.out")));
    EXPECT_EQ(0u, fs::file_size(inClient("none.out")));
    EXPECT_TRUE(contains(readFile(inClient("zebbuild.log")),
                         "*** Build on Remote Build server is Success ***"));
    // Any text on standard error fails the case, even when the exit code is 0.
    EXPECT_EQ("", r.err);
  }
  // A file with ".part" in its name still in the client directory means a transfer's temporary
  // file was not renamed or removed.
  for (const auto& e : fs::directory_iterator(client_)) {
    EXPECT_FALSE(contains(e.path().filename().string(), ".part")) << e.path();
  }
}

// The builder's exit status 3 becomes zebbuild's exit code 114, as the expectations below require.
TEST_F(ClientEndToEnd, FailedBuildPrintsTheBuilderMessagesAndExits114) {
  startServer();
  // old.bin stands in for the previous build's output. A failed build must not fetch outputs, so
  // its content has to stay.
  writeFile(inClient("old.bin"), "previous");
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b",
                              "echo compiler-says-no; exit 3", "-ob", "old.bin"});
  // Streaming r.out and r.err into the failure message shows what the client printed when the code
  // differs.
  EXPECT_EQ(114, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "compiler-says-no")) << r.out;
  EXPECT_TRUE(contains(r.out, "Messages from build server:")) << r.out;
  EXPECT_EQ("previous", readFile(inClient("old.bin"))) << "outputs of a failed build fetched";
  std::string log = readFile(inClient("zebbuild.log"));
  EXPECT_TRUE(contains(log, "*** Build on Remote Build server is Failure ***")) << log;
  EXPECT_TRUE(contains(log, "ZEBE-158")) << log;
}

// Three ways a local output cannot be written: an existing directory in its place, a read-only
// file, and a path whose parent is a plain file.
TEST_F(ClientEndToEnd, LocalOutputFailures) {
  startServer();
  const std::string script = "echo a > a.bin; echo b > b.bin; echo c > c.bin";
  // Outputs are fetched last to first: c.bin, then the failing one, then a.bin.
  fs::create_directories(inClient("isdir.bin/inside"));
  // The script makes isdir.bin on the worker, so the failure is on the client side only. Outputs
  // are fetched last to first, so c.bin is written, isdir.bin fails and a.bin is never asked for.
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b", script + "; echo d > isdir.bin",
                              "-ob", "a.bin", "isdir.bin", "c.bin"});
  // An existing file that cannot be opened for writing (here a directory)
  // is refused naming its owner, and ends the fetching, as when opening it
  // fails.
  EXPECT_EQ(1, r.code) << r.out << r.err;
  // The error must name ZEBE-156, not a generic open failure.
  EXPECT_TRUE(contains(r.err, "ZEBE-156")) << r.err;
  EXPECT_EQ("c\n", readFile(inClient("c.bin")));
  EXPECT_FALSE(fs::exists(inClient("a.bin")));
  // The directory and its contents must survive the failed fetch untouched.
  EXPECT_TRUE(fs::is_directory(inClient("isdir.bin/inside")));
  // Cleared so that the later cases in this test start without it.
  fs::remove_all(inClient("isdir.bin"));

  // Root can write a file whatever its mode bits, so this case runs only for other users.
  if (qx::platform::realUserId() != 0) {
    // Read-only output of an earlier run: kept, not replaced by the rename.
    writeFile(inClient("ro.bin"), "kept");
    // The file is made read-only for its owner, so opening it for writing fails.
    fs::permissions(inClient("ro.bin"), fs::perms::owner_read);
    r = zebbuild({"-h", server_.hostPort(), "-b", "echo new > ro.bin", "-ob", "ro.bin"});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "ZEBE-156")) << r.err;
    // The old content shows that the fetched data did not replace the file, neither by writing nor
    // by renaming.
    EXPECT_EQ("kept", readFile(inClient("ro.bin")));
    // Write permission comes back before removal, so a later run or TempDir cleanup finds an
    // ordinary file.
    fs::permissions(inClient("ro.bin"), fs::perms::owner_all);
    fs::remove(inClient("ro.bin"));
  }

  // a.bin and c.bin are removed so the next run's checks see only what that run wrote.
  fs::remove(inClient("a.bin"));
  fs::remove(inClient("c.bin"));
  // "plain" is a regular file, so "plain/b.bin" cannot be created. Fetching stops there, after
  // c.bin and before a.bin.
  writeFile(inClient("plain"), "a file, not a directory");
  r = zebbuild({"-h", server_.hostPort(), "-b", script, "-ob", "a.bin", "plain/b.bin", "c.bin"});
  // A file that cannot be created ends the fetching.
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ZEBE-073")) << r.err;
  EXPECT_EQ("c\n", readFile(inClient("c.bin")));
  EXPECT_FALSE(fs::exists(inClient("a.bin")));
  // The build itself succeeded, and the server's messages are still printed even though fetching
  // ended with an error.
  EXPECT_TRUE(contains(r.out, "Messages from build server:")) << r.out;
}

// The script has CRLF line ends and the run asks for -eol NO. The check on result.txt then shows
// that the script still ran under /bin/sh.
TEST_F(ClientEndToEnd, ScriptFileIsSentAndRun) {
  startServer();
  // With a carriage return left in, the shebang line would name "/bin/sh\r" and the echo would
  // write "script-ran\r".
  writeFile(inClient("build.sh"), "#!/bin/sh\r\necho script-ran > result.txt\r\n");
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b", "./build.sh", "-f", "build.sh",
                              "-eol", "NO", "-ot", "result.txt"});
  ASSERT_EQ(0, r.code) << r.out << r.err << server_.output();
  // The script travels in line-end mode DEF whatever -eol says, so the
  // shell reads clean lines.
  EXPECT_EQ("script-ran\n", readFile(inClient("result.txt")));
}

// -P puts the log in a subdirectory, "logs/run1_zebbuild.log". The test checks its content, its
// time stamps, and that a plain zebbuild.log was also written before the prefix was applied.
TEST_F(ClientEndToEnd, LogFileTakesThePrefixAndTimeStamps) {
  startServer();
  writeFile(inClient("missing.bin"), "stale");
  // -V also sends the log to standard output, which is why ZEBW-002 is looked for in r.out + r.err
  // together.
  ProgramResult r = zebbuild({"-V", "-h", server_.hostPort(), "-b", "true", "-P", "logs/run1_",
                              "-ob", "missing.bin"});
  // An output the build did not make is an error, never an empty success:
  // the file that was there stays and the warning is in the log.
  EXPECT_EQ(1, r.code) << r.out << r.err;
  std::string log = readFile(inClient("logs/run1_zebbuild.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("stale", readFile(inClient("missing.bin")));
  EXPECT_TRUE(contains(log, "ZEBW-002")) << log;
  EXPECT_TRUE(contains(r.out + r.err, "ZEBW-002")) << r.out << r.err;
  EXPECT_TRUE(contains(log, "*** Build on Remote Build server is Success ***")) << log;
  // "*---------" is looked for as a separator line in the log.
  EXPECT_TRUE(contains(log, "*---------")) << log;
  // Every line that starts an entry carries "yy/mm/dd HH:MM:SS ".
  size_t at = 0;
  int stamped = 0;
  while (at < log.size()) {
    // A stamp "yy/mm/dd HH:MM:SS " has slashes at offsets 2 and 5, a space at 8, colons at 11 and
    // 14, and a space at 17. More than 18 characters must remain, so every index read exists.
    // Lines that merely continue an entry are not counted.
    if (log.size() - at > 18 && log[at + 2] == '/' && log[at + 5] == '/' && log[at + 8] == ' ' &&
        log[at + 11] == ':' && log[at + 14] == ':' && log[at + 17] == ' ') {
      ++stamped;
    }
    at = log.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  // At least three stamped entries are required, not an exact number, so extra entries do not
  // break the test.
  EXPECT_GE(stamped, 3) << log;
  // The banner and the command line come before the prefix is known.
  EXPECT_TRUE(contains(readFile(inClient("zebbuild.log")), "Command Line: -V -h "));
}

// Covers -testServer with and without -V, and -version with and without -V.
TEST_F(ClientEndToEnd, TestServerAndVersionModes) {
  startServer();
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-testServer"});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  // Without -V the test result goes only to the log file, which is checked here; the -V run below
  // checks that it also reaches standard output.
  EXPECT_TRUE(contains(readFile(inClient("zebbuild.log")), "Authentication Mode"))
      << readFile(inClient("zebbuild.log"));

  r = zebbuild({"-V", "-h", server_.hostPort(), "-testServer"});
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(contains(r.out, "Authentication Mode")) << r.out;

  // -version without -V prints nothing; with -V it prints the client's version string.
  r = zebbuild({"-version"});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("", r.out);
  r = zebbuild({"-V", "-version"});
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(contains(r.out, "8.0.1.0.RTL")) << r.out;
}

// Nothing is expected to listen on the chosen port, so the connection is refused.
TEST_F(ClientEndToEnd, RefusedConnectionEndsAfterOnePass) {
  int port = qx::testing::freeLoopbackPort();
  ASSERT_GT(port, 0);
  auto begin = std::chrono::steady_clock::now();
  // Even with five retries allowed, a refused connection must make only one pass.
  ProgramResult r = zebbuild({"-h", "127.0.0.1@" + std::to_string(port), "-b", "true"},
                             {"ZEB_CONNECT_RETRY_TIMES=5"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(contains(r.err, "ZEBE-011")) << r.err;
  // The error must name the port that was refused.
  EXPECT_TRUE(contains(r.err, std::to_string(port))) << r.err;
  // Further passes would pause 1 + 2 + 3 + 4 seconds.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Forwards one connection between zebbuild and a real server, and calls
// `onCommand` with the command of every command packet the server sends,
// before that packet is passed on.
class CommandTap {
 public:
  // The thread starts in the initializer list, so it may use listener_ at once. That only works
  // because listener_ is declared before thread_ and is therefore fully built by then.
  CommandTap(int server_port, std::function<void(int)> onCommand)
      : thread_([this, server_port, onCommand] { run(server_port, onCommand); }) {}
  // The destructor joins, so a tap on the stack outlives the zebbuild run in its scope. run
  // returns on its own once either side closes or nothing arrives for 30 seconds.
  ~CommandTap() { thread_.join(); }
  std::string hostPort() const { return listener_.hostPort(); }

 private:
  // Serves exactly one client connection. Bytes from the client go to the server unchanged. Bytes
  // from the server are collected until a whole frame is there, then passed to onCommand and only
  // after that sent to the client. So whatever onCommand does has happened before the client can
  // read that frame.
  void run(int server_port, const std::function<void(int)>& onCommand) {
    qx::platform::UniqueFd client = listener_.accept(30000);
    if (!client.valid()) return;
    qx::platform::UniqueFd server;
    try {
      // A connect that throws ends the tap. The accepted client socket is then closed by its
      // UniqueFd.
      server.reset(qx::Connect("127.0.0.1", std::to_string(server_port).c_str(), 1, nullptr));
    } catch (const qx::QXException&) {
      return;
    }
    std::string from_server;
    char buf[65536];
    // Bounded by a round count as well as the 30-second waits, so a misbehaving pair cannot keep
    // the thread alive forever.
    for (int rounds = 0; rounds < 100000; ++rounds) {
      const std::vector<int> fds = {client.get(), server.get()};
      // Waits on both sockets at once. A failed wait or a timeout with neither ready ends the tap.
      auto ready = qx::platform::waitReadable({fds[0], fds[1]}, 30000);
      if (!ready.ok() || (!(*ready)[0] && !(*ready)[1])) return;
      for (std::size_t i = 0; i < 2; ++i) {
        if (!(*ready)[i]) continue;
        auto got = qx::platform::recvSome(fds[i], buf, sizeof buf, false);
        // Any end of data, error or non-data state on either side returns. Both UniqueFds then
        // close, so each peer sees the connection end.
        if (!got.ok() || got->state != qx::platform::RecvState::kData) return;  // both go
        const std::size_t n = got->bytes;
        if (i == 0) {
          if (!sendAll(server.get(), buf, static_cast<size_t>(n))) return;
          continue;
        }
        // from_server may hold part of a frame, or several frames, from one read; the loop below
        // handles both.
        from_server.append(buf, static_cast<size_t>(n));
        // Whole frames only: header (magic, body length, key) and body.
        while (from_server.size() >= qx::kFrameHeaderSize) {
          size_t body = word(from_server, 4);
          if (from_server.size() < qx::kFrameHeaderSize + body) break;
          std::string frame = from_server.substr(0, qx::kFrameHeaderSize + body);
          from_server.erase(0, frame.size());
          // Frames that are not plain command packets give -1 and are passed on without a
          // callback.
          int cmd = commandOf(frame);
          if (cmd >= 0) onCommand(cmd);
          if (!sendAll(client.get(), frame.data(), frame.size())) return;
        }
      }
    }
  }
  // Reads 4 bytes at offset `at` as a big-endian unsigned number. The caller must make sure at + 4
  // is within s.
  static size_t word(const std::string& s, size_t at) {
    return qx::getBe32(reinterpret_cast<const std::uint8_t*>(s.data() + at));
  }
  // The command of a plain command packet, -1 for other frames.
  static int commandOf(const std::string& frame) {
    size_t at = qx::kFrameHeaderSize;
    if (word(frame, 8) != qx::kNotEnciphered || frame.size() < at + 12) return -1;
    if (word(frame, at) != static_cast<size_t>(qx::PacketType::kComm)) return -1;
    // Walks units of a 12-byte head: code at +0, data length at +8, then the data padded to a
    // multiple of 8. For example, a unit with len 1 takes 12 + 8 = 20 bytes. At most 64 units are
    // read, and the walk stops at the terminator or when fewer than 12 bytes remain.
    for (int units = 0; units < 64 && at + 12 <= frame.size(); ++units) {
      size_t code = word(frame, at), len = word(frame, at + 8);
      if (code == qx::kTerminatorCode) break;
      // The unit with code 401 carries the command as its first data byte. That byte is read as
      // unsigned, so the result is 0 to 255.
      if (code == 401 && len >= 1 && at + 12 < frame.size()) {
        return static_cast<unsigned char>(frame[at + 12]);
      }
      // Rounds len up to the next multiple of 8: (len + 7) & ~7 maps 0 to 0, 1 to 8 and 9 to 16.
      at += 12 + ((len + 7) & ~size_t{7});
    }
    return -1;
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    return qx::platform::sendAll(fd, p, n).ok();
  }

  // listener_ is declared before thread_ so that it is built before the thread starts using it, as
  // the constructor needs.
  LoopbackListener listener_;
  std::thread thread_;
};

// The tap removes b.c just before the client sees the worker's first file request. The client must
// abort naming b.c, and then the same real server must serve a normal build.
TEST_F(ClientEndToEnd, InputGoneWhenTheRealServerAsksEndsItsBuildCleanly) {
  startServer();
  writeFile(inClient("a.c"), "int a;\n");
  writeFile(inClient("b.c"), "int b;\n");
  {
    // The worker asks for b.c first (the request lists inputs last to
    // first); it disappears just before the client reads that request.
    bool removed = false;
    // removed makes the callback act only on the first SEND_FILE. It is touched only by the tap
    // thread, and read nowhere else.
    CommandTap tap(server_.port(), [&](int cmd) {
      if (cmd == qx::COMM_TYPE_SEND_FILE && !removed) {
        removed = true;
        fs::remove(inClient("b.c"));
      }
    });
    // zebbuild goes to the tap's port, not the server's, so that every server command passes
    // through the callback.
    ProgramResult r = zebbuild({"-h", tap.hostPort(), "-b", "cat a.c b.c", "-i", "a.c", "b.c"});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "ZEBE-017")) << r.err;
    EXPECT_TRUE(contains(r.err, "b.c")) << r.err;
  }
  // The server took the abort in its stride and serves the next build.
  writeFile(inClient("b.c"), "int b;\n");
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b", "cat a.c b.c > ab.c", "-i", "a.c",
                              "b.c", "-ot", "ab.c"});
  EXPECT_EQ(0, r.code) << r.out << r.err << server_.output();
  EXPECT_EQ("int a;\nint b;\n", readFile(inClient("ab.c")));
}

// A missing input must be reported before any connection is made. A listener that never accepts
// shows whether zebbuild connected anyway.
TEST_F(ClientEndToEnd, MissingInputFileIsReportedBeforeConnecting) {
  LoopbackListener nobody;
  ProgramResult r = zebbuild({"-h", nobody.hostPort(), "-b", "true", "-i", "gone file.c"});
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(contains(r.err, "ZEBE-017")) << r.err;
  // The space in the name is printed as %20 in the message.
  EXPECT_TRUE(contains(r.err, "gone%20file.c")) << r.err;
  // accept with a 0 wait only picks up a connection already pending, so an invalid result means
  // zebbuild never connected.
  EXPECT_FALSE(nobody.accept(0).valid()) << "connected although the command line was bad";
}

// A real local user for the logon tests, removed with its home afterwards.
class LocalUser {
 public:
  // The name is `prefix` and digits; the password `password_prefix`, the
  // same digits and "X".
  explicit LocalUser(const std::string& prefix = "ZEBT",
                     const std::string& password_prefix = "PW") {
    // The digits come from the steady clock modulo 10^9, at most nine digits. They make the name
    // and the password differ from run to run.
    const std::string digits = std::to_string(
        std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
    name_ = prefix + digits;
    password_ = password_prefix + digits + "X";
    // The shell command sets the password only after useradd succeeded. --badname lets useradd
    // accept names with capitals such as "ZEBT…".
    std::string cmd = "useradd --badname -m '" + name_ + "' >/dev/null 2>&1 && echo '" +
                      name_ + ":" + password_ + "' | chpasswd";
    // ok_ is true only when the whole chain exited 0. Callers must check ok() before relying on
    // the user.
    ok_ = std::system(cmd.c_str()) == 0;
  }
  // userdel -r runs even when creation failed. A failure is only printed on standard error and
  // never thrown from the destructor.
  ~LocalUser() {
    std::string cmd = "userdel -r '" + name_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "userdel %s failed\n", name_.c_str());
    }
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_, password_;
  bool ok_ = false;
};

// Needs root both to create users and to run a server started with "-a 1" that logs users on. Each
// case makes a new user, stores its password with zebMKSecure, builds as that user, and then
// checks that the build is refused without the stored entry.
TEST_F(ClientEndToEnd, LogsOnWithThePasswordFromTheCredentialsFile) {
  if (qx::platform::realUserId() != 0) {
    GTEST_SKIP() << "needs root to create a local user and to run a logon server";
  }
  startServer({"-a", "1"});
  // zebMKSecure stores user and password as typed (Linux names and
  // passwords are case-sensitive), and the client finds them by the host
  // the user typed.
  struct Case {
    const char* name;
    const char* user_prefix;
    const char* password_prefix;
    const char* stored_host;
    const char* typed_host;
  };
  const Case kCases[] = {
      {"capitals, stored for 127.0.0.1", "ZEBT", "PW", "127.0.0.1", "127.0.0.1"},
      {"lower-case name, mixed-case password, stored for localhost", "zebt", "S3cret-pw",
       "localhost", "localhost"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One user per case; its destructor removes it at the end of the loop body.
    LocalUser user(c.user_prefix, c.password_prefix);
    ASSERT_TRUE(user.ok()) << "useradd/chpasswd failed";
    // Each case starts without a credentials file, so only the entry made by zebMKSecure below can
    // supply the password.
    fs::remove(inClient(".zebSecure"));
    ProgramResult mk = runProgram({builtProgram("zebMKSecure"), "-ah", c.stored_host, "-au",
                                   user.name(), "-ap", user.password()},
                                  client_, {"RI_DARE_DORA_RID=" + client_});
    ASSERT_TRUE(contains(mk.out, "new element added")) << mk.out;

    // The host is typed exactly as stored for this case, so the lookup by typed host is what finds
    // the entry.
    const std::string host_port = std::string(c.typed_host) + "@" + std::to_string(server_.port());
    ProgramResult r = zebbuild(
        {"-h", host_port, "-b", "id -un > who.txt", "-au", user.name(), "-ot", "who.txt"});
    ASSERT_EQ(0, r.code) << r.out << r.err << server_.output();
    // `id -un` run by the worker shows which user the build ran as.
    EXPECT_EQ(user.name() + "\n", readFile(inClient("who.txt")));

    // Without an entry the password stays empty and the server refuses.
    fs::remove(inClient(".zebSecure"));
    // The same user, now without a stored password, must be refused, with exit code 1.
    r = zebbuild({"-h", host_port, "-b", "true", "-au", user.name()});
    EXPECT_EQ(1, r.code) << r.out << r.err;
  }
}

// ---------------------------------------------------------------------------
// Scripted servers.

// Runs `script` on the first connection to a loopback listener in a thread,
// while the test runs the real zebbuild against it.
class ScriptedServer {
 public:
  // The thread starts in the initializer list. It uses listener_ and error_, so both must be
  // declared before thread_, as they are. The accepted connection closes when the lambda returns,
  // which is what ends the session for the client.
  explicit ScriptedServer(std::function<void(int)> script)
      : thread_([this, script] {
          qx::platform::UniqueFd conn = listener_.accept(30000);
          if (!conn.valid()) {
            error_ = "no connection";
            return;
          }
          try {
            script(conn.get());
          } catch (const qx::QXException& e) {
            // Only QXException is caught. Any other exception escaping the thread would end the
            // test program.
            error_ = e.getMessage();
          }
        }) {}
  // The destructor joins, so a test that never calls join() still does not destroy the object
  // under a running thread.
  ~ScriptedServer() { join(); }
  std::string hostPort() const { return listener_.hostPort(); }
  // Waits for the script; what it raised, if anything.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  LoopbackListener listener_;
  std::string error_;
  std::thread thread_;
};

// The longest any single scripted receive waits, in seconds.
constexpr int kWaitS = 30;

// The worker's side up to the result request: start, request, inputs done.
std::unique_ptr<qx::BuildPacket> acceptBuild(int sock) {
  // Throws when the client's first packet is not START. The build request that follows is read as
  // a BuildPacket; callers that need only the exchange may ignore the result.
  qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
  if (start.command != qx::COMM_TYPE_START) throw qx::QXException("no start packet");
  return std::make_unique<qx::BuildPacket>(sock);
}

// The worker's side of a successful build up to its result: start and
// request taken, the run's end told, the result (with these builder
// messages and message files) sent when the client asks for it.
void sendSuccess(int sock, const char* builder_messages = nullptr,
                 const std::string& message_files = "") {
  // The run's END goes out right after the request, without asking for input files, so this helper
  // suits requests with no inputs.
  acceptBuild(sock);
  qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
  // Whatever packet the client sends here is taken as its result request; its command is not
  // checked.
  qx::CommPacket ask(sock, kWaitS, nullptr, nullptr);
  qx::BuildResPacket res;
  res.success = 1;
  if (builder_messages != nullptr) res.appendBuilderMessages(builder_messages);
  if (!message_files.empty()) res.setMessageFiles(message_files);
  // After the result, the caller's script goes on with whatever the client sends next, such as
  // file requests or the session's END.
  res.send(sock, 0);
}

// A successful build whose first requested output breaks off: the result,
// then one chunk of `size` bytes of the file asked for that is not its last.
void sendSuccessThenPartOfTheOutput(int sock, std::size_t size) {
  // The first request after the result is expected to be a file request; the file name comes from
  // strdata1, or "" when absent.
  sendSuccess(sock);
  qx::CommPacket want(sock, kWaitS, nullptr, nullptr);
  // The chunk is filled with 'x' and has lastChunk set to 0, so the client keeps waiting for more.
  std::string part(size, 'x');
  qx::FileBulkPacket chunk(want.strdata1.value_or(""), part.size(), part.data());
  chunk.lastChunk = 0;
  // Returning here ends the script, which closes the connection in the middle of the transfer.
  chunk.send(sock, 0);
}

// Answers the client's file requests from `files` until it ends the session;
// records every requested name.
void serveFiles(int sock, const std::map<std::string, std::string>& files, const TempDir& tmp,
                std::vector<std::string>& asked) {
  // At most 50 packets are handled. Each requested file is written to its own temporary file
  // "f<i>", so one request never overwrites another's data.
  for (int i = 0; i < 50; ++i) {
    qx::CommPacket c(sock, kWaitS, nullptr, nullptr);
    if (c.command == qx::COMM_TYPE_SEND_FILE) {
      std::string name = c.strdata1.value_or("");
      asked.push_back(name);
      auto it = files.find(name);
      std::string path = tmp.file("f" + std::to_string(i));
      // Names not in `files` are served as an empty file, not refused.
      writeFile(path, it == files.end() ? "" : it->second);
      qx::FileBulkPacket fp(name, qx::FilePtr(std::fopen(path.c_str(), "rb")));
      // Anything other than a file request ends the loop. An END is answered with END, so the
      // client sees a proper session end; any other command is left unanswered.
      fp.sendBulk(sock, 1);
    } else {
      if (c.command == qx::COMM_TYPE_END) qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
      return;
    }
  }
}

// The server sends five message file names: a relative name going up, an absolute path, a name
// climbing out through "sub/../..", and two plain ones. Only the two plain ones may be asked for,
// and nothing may appear outside the client directory.
TEST_F(ClientEndToEnd, MessageFileNamesCannotLeaveTheClientDirectory) {
  TempDir tmp;
  std::vector<std::string> asked;
  std::string outside = root_.file("escaped");
  ScriptedServer server([&](int sock) {
    // The builder message holds printf conversions; the check below shows that it is printed as
    // given.
    sendSuccess(sock, "built %n%s%s fine\n",
                "../escaped.OUT " + outside + ".ERR sub/../../escaped.MSG listing.OUT errors.ERR");
    serveFiles(sock,
               {{"listing.OUT", "listing line 1\nlisting line 2\n"},
                {"errors.ERR", "an error line\n"},
                {"../escaped.OUT", "pwned"}},
               tmp, asked);
  });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-P", "msg_"});
  // An empty string means the script got its connection and raised nothing.
  EXPECT_EQ("", server.join());
  // The exact list shows both which names were asked for and in what order.
  EXPECT_EQ((std::vector<std::string>{"listing.OUT", "errors.ERR"}), asked);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(root_.file("escaped.OUT")));
  // The run still ends with code 1, as expected here.
  EXPECT_EQ(1, r.code) << r.out << r.err;
  // Server texts are printed as they are.
  EXPECT_TRUE(contains(r.out, "built %n%s%s fine")) << r.out;
  // Listings: ".OUT" to standard output, ".ERR" to standard error, each
  // piece followed by a line end.
  EXPECT_TRUE(contains(r.out, "listing line 1\n\nlisting line 2\n\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "an error line\n\n")) << r.err;
  // The local name of listing.OUT is the -P prefix followed by "listing", as the next check
  // confirms.
  EXPECT_TRUE(contains(r.out, "   4:msg_listing")) << r.out;
  EXPECT_EQ("listing line 1\nlisting line 2\n", readFile(inClient("msg_listing")));
}

// The server asks for a file that is not in the request and that sits outside the client
// directory. The answer must be an ABORT that does not carry the file's content.
TEST_F(ClientEndToEnd, OnlyFilesOfTheRequestAreSent) {
  writeFile(root_.file("secret.txt"), "private");
  writeFile(inClient("a.c"), "int a;\n");
  // Both values are written by the script thread and read only after server.join() returns.
  int abort_command = -1;
  std::string abort_text;
  ScriptedServer server([&](int sock) {
    acceptBuild(sock);
    qx::CommPacket(qx::COMM_TYPE_SEND_FILE, "../secret.txt.TXT", nullptr, nullptr)
        .send(sock, 0);
    qx::CommPacket answer(sock, kWaitS, nullptr, nullptr);
    abort_command = answer.command;
    abort_text = answer.strdata1.value_or("");
  });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-i", "a.c"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(qx::COMM_TYPE_ABORT, abort_command);
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(contains(r.err, "ZEBE-017")) << r.err;
  EXPECT_FALSE(contains(abort_text, "private"));
}

// The scripted server takes the first file the client sends and stores its bytes. Each case checks
// what those bytes became under its -eol setting.
TEST_F(ClientEndToEnd, BuildScriptFileAlwaysTravelsInModeDef) {
  writeFile(inClient("build.sh"), "echo hi\r\n");
  writeFile(inClient("other.sh"), "echo hi\r\n");
  fs::create_directory(inClient("sub"));
  writeFile(inClient("sub/in.sh"), "echo sub\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string asked, want;
  };
  const Case kCases[] = {
      {"script file", {"-f", "build.sh", "-eol", "NO"}, "build.sh.TXT", "echo hi\n"},
      {"script file asked for as a text input", {"-fb", "build.sh", "-i", "build.sh", "-eol",
       "NO"}, "build.sh.TXT", "echo hi\n"},
      {"other input in mode NO", {"-i", "other.sh", "-eol", "NO"}, "other.sh.TXT",
       "echo hi\r\n"},
      {"other input in mode DEF", {"-i", "other.sh"}, "other.sh.TXT", "echo hi\n"},
      {"input named with backslashes", {"-i", "sub\\in.sh"}, "sub\\in.sh.TXT",
       "echo sub\n"},
  };
  // Each case gets its own TempDir and its own server, so one case's file cannot satisfy another.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string got = tmp.file("got");
    ScriptedServer server([&](int sock) {
      acceptBuild(sock);
      // Received without any line-end change: the bytes as sent.
      qx::FileBulkPacket fp(c.asked, qx::FilePtr(std::fopen(got.c_str(), "wb")), "");
      fp.recvBulk(sock, 0, nullptr, nullptr, nullptr);
      // The ABORT ends the run, so each case expects exit code 1 without any further exchange.
      qx::CommPacket(qx::COMM_TYPE_ABORT, "enough", nullptr, nullptr).send(sock, 0);
    });
    std::vector<std::string> args = {"-h", server.hostPort(), "-b", "x"};
    // Each case's flags follow the common -h and -b arguments.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = zebbuild(args);
    EXPECT_EQ("", server.join());
    EXPECT_EQ(1, r.code) << r.out << r.err;
    // readFile gives "" when the server never received the file, so a missing transfer also fails
    // this check.
    EXPECT_EQ(c.want, readFile(got));
  }
}

// The server removes a.c, or puts a directory in its place, after the request was received and
// before asking for it. The client must then answer the request with ABORT.
TEST_F(ClientEndToEnd, InputFileGoneWhenAskedForAbortsTheBuild) {
  // The input is removed, or replaced by a directory, after the command line
  // was checked.
  for (bool as_directory : {false, true}) {
    SCOPED_TRACE(as_directory ? "replaced by a directory" : "removed");
    // remove_all clears the directory left by a previous round, so writeFile can make a.c a
    // regular file again.
    fs::remove_all(inClient("a.c"));
    writeFile(inClient("a.c"), "int a;\n");
    writeFile(inClient("b.c"), "int b;\n");
    int answer_command = -1;
    std::vector<std::string> order;
    ScriptedServer server([&](int sock) {
      std::unique_ptr<qx::BuildPacket> req = acceptBuild(sock);
      // The order recorded here shows the inputs listed last to first, with the ".TXT" suffix
      // added.
      for (const std::string& f : req->inputFiles) order.push_back(f);
      fs::remove(inClient("a.c"));
      if (as_directory) fs::create_directory(inClient("a.c"));
      qx::CommPacket(qx::COMM_TYPE_SEND_FILE, "a.c.TXT", nullptr, nullptr).send(sock, 0);
      qx::CommPacket answer(sock, kWaitS, nullptr, nullptr);
      answer_command = answer.command;
    });
    ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-i", "a.c", "b.c"});
    EXPECT_EQ("", server.join());
    // Inputs given as "a.c b.c" arrive in the request as b.c.TXT, a.c.TXT.
    EXPECT_EQ((std::vector<std::string>{"b.c.TXT", "a.c.TXT"}), order);
    EXPECT_EQ(qx::COMM_TYPE_ABORT, answer_command);
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(contains(r.err, "ZEBE-017")) << r.err;
    EXPECT_TRUE(contains(r.err, "a.c")) << r.err;
  }
}

// A result and then one chunk that is not the last, after which the connection closes. The local
// file must keep its old content, zebbuild must exit with 54, and no ".part" file may remain.
TEST_F(ClientEndToEnd, BrokenTransferKeepsThePreviousFile) {
  writeFile(inClient("keep.bin"), "the previous build's output");
  // One chunk that is not the last, then the server is gone.
  ScriptedServer server([&](int sock) { sendSuccessThenPartOfTheOutput(sock, 1000); });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-ob", "keep.bin"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(54, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "ZEBE-022")) << r.out << r.err;
  EXPECT_EQ("the previous build's output", readFile(inClient("keep.bin")));
  for (const auto& e : fs::directory_iterator(client_)) {
    EXPECT_FALSE(contains(e.path().filename().string(), ".part")) << e.path();
  }
}

// big.bin's write fails on the client. The client answers with ABORT and then goes on with the
// next output. The server keeps serving until the session ends.
TEST_F(ClientEndToEnd, OutputThatCannotBeWrittenIsReportedAndTheNextOneFetched) {
  // A file size limit makes the write of the big output fail; the signal it
  // raises is ignored (inherited through exec), so the write returns an error.
  const std::string big(15000, 'b');
  ScriptedServer server([&](int sock) {
    sendSuccess(sock);
    // A failed write is answered with an abort: the session goes on.
    for (int i = 0; i < 10; ++i) {
      qx::CommPacket c(sock, kWaitS, nullptr, nullptr);
      if (c.command == qx::COMM_TYPE_SEND_FILE) {
        std::string name = c.strdata1.value_or("");
        // Outputs are fetched last to first, so big.bin is asked for first and small.bin after the
        // failure.
        std::string body = name == "big.bin.BIN" ? big : "small";
        qx::FileBulkPacket(name, body.size(), body.data()).send(sock, 0);
      } else if (c.command != qx::COMM_TYPE_ABORT) {
        if (c.command == qx::COMM_TYPE_END) qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
        return;
      }
    }
  });
  // The -c string is run by sh. The first argument after it becomes $0, here the zebbuild path,
  // and the rest become $@. exec replaces the shell, so the exit code is zebbuild's own.
  std::string cmd = "trap '' XFSZ; ulimit -f 20; exec \"$0\" \"$@\"";
  // No RI_DARE_DORA_RID is set here, unlike in the zebbuild() helper; the run only needs client_
  // as its working directory.
  ProgramResult r = runProgram({"/bin/sh", "-c", cmd, builtProgram("zebbuild"), "-h",
                                server.hostPort(), "-b", "x", "-ob", "small.bin", "big.bin"},
                               client_);
  EXPECT_EQ("", server.join());
  // The exception carries no code: -1, which reads 255.
  EXPECT_EQ(255, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ZEBE-055")) << r.err;
  EXPECT_EQ("small", readFile(inClient("small.bin")));
  // The failed write must leave no big.bin, neither complete nor partial.
  EXPECT_FALSE(fs::exists(inClient("big.bin")));
}

// The server answers the result request with an ABORT whose text contains "%s". zebbuild must exit
// with 48, print that text as given, and still send END.
TEST_F(ClientEndToEnd, AbortInsteadOfTheResultExits48) {
  int after_abort = -1;
  ScriptedServer server([&](int sock) {
    acceptBuild(sock);
    qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
    qx::CommPacket ask(sock, kWaitS, nullptr, nullptr);
    // The extra 1 fills the packet's integer field, alongside the text.
    qx::CommPacket(qx::COMM_TYPE_ABORT, 1, "disk %s full", nullptr, nullptr).send(sock, 0);
    // The client still ends the session properly.
    qx::CommPacket end(sock, kWaitS, nullptr, nullptr);
    // Whatever the client sends after the abort is recorded; the test expects END.
    after_abort = end.command;
  });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(48, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ZEBE-016")) << r.err;
  EXPECT_TRUE(contains(r.err, "disk %s full")) << r.err;
  EXPECT_EQ(qx::COMM_TYPE_END, after_abort);
}

// After START the server sends ABORT, sends CREDENTIALS, or just closes. Each way must end the run
// with 1, and the listed strings must appear on standard error.
TEST_F(ClientEndToEnd, ServerEndingTheExchangeEndsTheRunWithOne) {
  struct Case {
    const char* name;
    int command;  // -1: the server closes the connection
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"abort", qx::COMM_TYPE_ABORT, {"ZEBE-016", "%n%n%s%s%x refused"}},
      {"credentials", qx::COMM_TYPE_CREDENTIALS, {"%n%n%s%s%x refused", "FILE:", "LINE:1655"}},
      {"connection closed", -1, {"ZEBE-022", "LINE:1664"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int sock) {
      qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
      // A negative command stands for closing without an answer: the script returns and the
      // connection closes.
      if (c.command >= 0) {
        qx::CommPacket(c.command, "%n%n%s%s%x refused", nullptr, nullptr).send(sock, 0);
      }
    });
    ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x"});
    EXPECT_EQ("", server.join());
    EXPECT_EQ(1, r.code);
    for (const std::string& w : c.want) EXPECT_TRUE(contains(r.err, w)) << r.err;
  }
}

// The server records START and aborts. The test checks the START fields with defaults and with
// given options. The given case shows the job name cut to five characters and upper-cased, the
// role upper-cased, and the language taken from ZEB_LANG.
TEST_F(ClientEndToEnd, StartPacketCarriesTheJobFields) {
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    std::optional<std::string> language, job, account, role;
    int time_limit;
  };
  const Case kCases[] = {
      {"defaults: job fields present and empty, no language", {}, {}, std::nullopt, "", "", "",
       10},
      {"given", {"-j", "abcdefg", "-ja", "acct 1", "-rl", "dev", "-T", "25"},
       {"ZEB_LANG=De_DE"}, "De_DE", "ABCDE", "acct 1", "DEV", 25},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qx::CommPacket got(qx::COMM_TYPE_NONE);
    ScriptedServer server([&](int sock) {
      qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
      // got is a copy taken in the script thread. It is read only after server.join(), which
      // orders the write before the reads.
      got = start;
      qx::CommPacket(qx::COMM_TYPE_ABORT, "enough", nullptr, nullptr).send(sock, 0);
    });
    std::vector<std::string> args = {"-h", server.hostPort(), "-b", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = zebbuild(args, c.env);
    EXPECT_EQ("", server.join());
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_EQ(qx::COMM_TYPE_START, got.command);
    EXPECT_EQ(c.language, got.strdata1);
    EXPECT_EQ(c.job, got.strdata2);
    EXPECT_EQ(c.account, got.strdata3);
    EXPECT_EQ(c.role, got.strdata4);
    // intdata1 carries the -T value, 25 in the given case.
    EXPECT_EQ(c.time_limit, got.intdata1);
    EXPECT_EQ("ORV-1047", got.serverCodepage.value_or(""));
    EXPECT_EQ("ORV-850", got.runtimeCodepage.value_or(""));
  }
}

// The credentials file holds one entry for the host and one for "DbSet". Each case checks which
// passwords the client puts in its AuthPacket.
TEST_F(ClientEndToEnd, CredentialsComeFromTheFileForBothPairs) {
  // The first pair is looked up under the host typed with -h, the second
  // under the change-tracking database set.
  const std::string host = "127.0.0.1";
  struct Case {
    const char* name;
    bool with_file;
    std::vector<std::string> args;
    std::string password, ct_password;
    std::string out;  // expected on standard output
  };
  const Case kCases[] = {
      {"both found", true, {"-au", "JOE", "-qdb", "dbset", "-qu", "QU"}, "PW1", "CT%S", ""},
      {"command line wins", true,
       {"-au", "JOE", "-ap", "given", "-qdb", "DBSET", "-qu", "QU", "-qp", "given2"},
       "given", "given2", ""},
      {"users compare exactly", true, {"-au", "joe", "-qdb", "DBSET", "-qu", "qu"}, "", "", ""},
      {"no file: the second lookup says so", false, {"-qdb", "DBSET", "-qu", "QU"}, "", "",
       "INFO: cannot open user def file " + client_ + "/.zebSecure errno = 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file; it is created only where with_file is set.
    fs::remove(inClient(".zebSecure"));
    if (c.with_file) {
      qx::secure::CredStore store(inClient(".zebSecure"));
      ASSERT_EQ(0, store.updateUserDef(host, "JOE", "PW1", qx::secure::CredStore::kAdd));
      ASSERT_EQ(0, store.updateUserDef("DbSet", "QU", "CT%S", qx::secure::CredStore::kAdd));
    }
    std::optional<std::string> password, ct_password;
    ScriptedServer server([&](int sock) {
      qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
      // The AuthPacket is read straight after START, without the server asking for it first.
      qx::AuthPacket auth(sock);
      password = auth.password;
      ct_password = auth.ctPassword;
      // CREDENTIALS ends each run with code 1, after the passwords have been captured.
      qx::CommPacket(qx::COMM_TYPE_CREDENTIALS, "refused", nullptr, nullptr).send(sock, 0);
    });
    std::vector<std::string> args = {"-h", server.hostPort(), "-b", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = zebbuild(args);
    EXPECT_EQ("", server.join());
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_EQ(c.password, password.value_or("")) << r.out << r.err;
    EXPECT_EQ(c.ct_password, ct_password.value_or("")) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    }
  }
}

// The server reports a host name in SEND_AUTH. The cases show which stored password the client
// sends: the typed host's entry comes first, and a reported name counts only when it resolves to
// the address the client is connected to.
TEST_F(ClientEndToEnd, PasswordsGoOnlyToTheHostTheyWereStoredFor) {
  // The name a server reports about itself counts only when it resolves to
  // the address the client is connected to (127.0.0.1 here).
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // host, password
    const char* typed_host;
    const char* reported_host;
    std::string want;
  };
  const Case kCases[] = {
      {"typed 127.0.0.1", {{"127.0.0.1", "pw-ip"}}, "127.0.0.1", "elsewhere.invalid", "pw-ip"},
      {"typed localhost", {{"LocalHost", "pw-name"}}, "localhost", "elsewhere.invalid",
       "pw-name"},
      {"typed host first", {{"localhost", "pw-reported"}, {"127.0.0.1", "pw-typed"}},
       "127.0.0.1", "localhost", "pw-typed"},
      {"reported name that is the address connected to", {{"localhost", "pw-reported"}},
       "127.0.0.1", "localhost", "pw-reported"},
      {"server claims a name that does not resolve", {{"victim.invalid", "victims-pw"}},
       "127.0.0.1", "victim.invalid", ""},
      {"server claims another address", {{"127.0.0.2", "victims-pw"}}, "127.0.0.1",
       "127.0.0.2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(inClient(".zebSecure"));
    qx::secure::CredStore store(inClient(".zebSecure"));
    for (const auto& [host, password] : c.stored) {
      ASSERT_EQ(0, store.updateUserDef(host, "joe", password, qx::secure::CredStore::kAdd));
    }
    std::optional<std::string> password;
    ScriptedServer server([&](int sock) {
      qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
      qx::CommPacket ask(qx::COMM_TYPE_SEND_AUTH);
      ask.hostName = c.reported_host;
      ask.send(sock, 0);
      // The packet is received and unpacked by hand after the server's SEND_AUTH, not with the
      // socket constructor.
      qx::AuthPacket auth("", "");
      auth.recvPacket(sock, qx::PacketType::kAuth, kWaitS);
      auth.unpack();
      password = auth.password;
      qx::CommPacket(qx::COMM_TYPE_CREDENTIALS, "refused", nullptr, nullptr).send(sock, 0);
    });
    // hostPort() has the form "host@port". The substring from '@' keeps the '@' itself, so
    // typed_host + port is again "host@port".
    const std::string port = server.hostPort().substr(server.hostPort().find('@'));
    ProgramResult r =
        zebbuild({"-h", std::string(c.typed_host) + port, "-b", "x", "-au", "joe"});
    EXPECT_EQ("", server.join());
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_EQ(c.want, password.value_or("<none>")) << r.out << r.err;
  }
}

// The first connection answers START with BUSY and closes. The client must wait at least ten
// seconds and connect again, then see a MESSAGE before its build and finish with 0.
TEST_F(ClientEndToEnd, BusyServerIsAskedAgainAfterTenSeconds) {
  LoopbackListener listener;
  std::string error;
  std::thread script([&] {
    try {
      {
        qx::platform::UniqueFd first = listener.accept(30000);
        if (!first.valid()) throw qx::QXException("no first connection");
        qx::CommPacket start(first.get(), kWaitS, nullptr, nullptr);
        qx::CommPacket(qx::COMM_TYPE_BUSY).send(first.get(), 0);
      }
      qx::platform::UniqueFd conn = listener.accept(30000);
      if (!conn.valid()) throw qx::QXException("no second connection");
      int sock = conn.get();
      qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
      if (start.command != qx::COMM_TYPE_START) throw qx::QXException("no start again");
      // A MESSAGE comes between START and the build request; its text must reach standard output
      // under -V.
      qx::CommPacket(qx::COMM_TYPE_MESSAGE, "queued behind 0 jobs", nullptr, nullptr)
          .send(sock, 0);
      qx::BuildPacket req(sock);
      qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
      qx::CommPacket ask(sock, kWaitS, nullptr, nullptr);
      qx::BuildResPacket res;
      res.success = 1;
      res.send(sock, 0);
      // The client's END after the result is answered with END, closing the session properly.
      qx::CommPacket end(sock, kWaitS, nullptr, nullptr);
      qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
    } catch (const qx::QXException& e) {
      error = e.getMessage();
    }
  });
  auto begin = std::chrono::steady_clock::now();
  ProgramResult r = zebbuild({"-V", "-h", listener.hostPort(), "-b", "x"});
  auto took = std::chrono::steady_clock::now() - begin;
  script.join();
  EXPECT_EQ("", error);
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Server busy ... wait for 10 seconds and retry.")) << r.out;
  EXPECT_TRUE(contains(r.out, "queued behind 0 jobs")) << r.out;
  // The delay is measured around the whole zebbuild run, so it includes the pause before the
  // second connection.
  EXPECT_GE(took, std::chrono::seconds(10));
}

// Sends `packet` with `version` (11 characters) in its header unit.
void sendWithVersion(int sock, qx::CommPacket& packet, const std::string& version) {
  // Packs the packet and builds the frame by hand: the header words are written big-endian, and
  // the version is copied over the data of the first unit, which starts 12 bytes into the body.
  // The version is expected to be 11 characters; a longer one writes into the following bytes.
  packet.pack();
  std::vector<std::uint8_t> frame(qx::kFrameHeaderSize + packet.bodyLength());
  std::copy(packet.body(), packet.body() + packet.bodyLength(),
            frame.begin() + qx::kFrameHeaderSize);
  std::copy(version.begin(), version.end(), frame.begin() + qx::kFrameHeaderSize + 12);
  // Writes v big-endian, highest byte first: 0x01020304 becomes 01 02 03 04.
  auto put32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, qx::kFrameMagic);
  // The length word counts the body only, as the tap's frame reader expects.
  put32(4, packet.bodyLength());
  put32(8, qx::kNotEnciphered);
  qx::SendData(sock, frame.data(), frame.size());
}

// A newer server of the same line passes with 0. An older one fails with ZEBE-025 and another
// product line with ZEBE-078. The server's text must be printed as given.
TEST_F(ClientEndToEnd, TestModeJudgesTheServerVersion) {
  struct Case {
    std::string version;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {"8.0.2.0.RTL", 0, nullptr},
      {"8.0.0.0.RTL", 1, "ZEBE-025"},  // older than this client
      {"8.0.2.0.XYZ", 1, "ZEBE-078"},  // another product line
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    ScriptedServer server([&](int sock) {
      qx::CommPacket query(sock, kWaitS, nullptr, nullptr);
      // In test mode the client sends QUERY, not START; any other first packet makes the script
      // throw.
      if (query.command != qx::COMM_TYPE_QUERY) throw qx::QXException("no query");
      qx::CommPacket info(qx::COMM_TYPE_SERVER_INFO, "scripted server %s", nullptr, nullptr);
      sendWithVersion(sock, info, c.version);
    });
    ProgramResult r = zebbuild({"-V", "-h", server.hostPort(), "-testServer"});
    EXPECT_EQ("", server.join());
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "scripted server %s")) << r.out;
    if (c.message) {
      EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    }
  }
}

// The fields of the server log's "build" lines, in order of the lines: each
// a map of key to (unquoted, unescaped) value.
std::vector<std::map<std::string, std::string>> buildRecords(const std::string& log) {
  std::vector<std::map<std::string, std::string>> records;
  size_t at = 0;
  while ((at = log.find(" build start=", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    // at + 7 skips " build ", so the parsed line starts at "start=". On a last line with no line
    // end, end is npos; substr then stops at the text's end and the next find ends the loop.
    const std::string line = log.substr(at + 7, end - at - 7);
    at = end;
    std::map<std::string, std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      const std::string key = line.substr(i, eq - i);
      std::string value;
      i = eq + 1;
      if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
          } else {
            value += line[i];
          }
        }
        // Skips the closing quote. When the quote is missing, i goes one past the end and the
        // outer loop still stops.
        ++i;  // the closing quote
      } else {
        while (i < line.size() && line[i] != ' ') value += line[i++];
      }
      fields[key] = value;
      while (i < line.size() && line[i] == ' ') ++i;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

// Runs one successful build with a 70000-byte binary each way, then one failed build. The server
// log must then hold exactly two "build" lines with the same ten keys and the values shown.
TEST_F(ClientEndToEnd, ServerLogHasOneParseableLinePerBuild) {
  startServer();
  const std::string binary = allBytes(70000);  // several chunks each way
  writeFile(inClient("in.bin"), binary);
  const std::string copy = "cp in.bin out.bin && echo \"copied it\"";
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b", copy, "-ib", "in.bin", "-ob",
                              "out.bin"});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  r = zebbuild({"-h", server_.hostPort(), "-b", "exit 3"});
  ASSERT_EQ(114, r.code) << r.out << r.err;

  // The workers write their lines as they end, after the client has gone.
  std::vector<std::map<std::string, std::string>> records;
  // The workers write after the client is gone, so the log is read again every 50 ms for up to 5
  // seconds until two records appear.
  for (int i = 0; i < 100 && records.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    records = buildRecords(readFile(server_dir_ + "/zebServer.log"));
  }
  ASSERT_EQ(2u, records.size()) << readFile(server_dir_ + "/zebServer.log");
  const std::vector<std::string> keys = {"start", "peer", "user", "pid", "dir", "command",
                                         "success", "seconds", "bytes_in", "bytes_out"};
  for (auto& fields : records) {
    for (const std::string& key : keys) EXPECT_EQ(1u, fields.count(key)) << key;
    // Exactly the ten listed keys and no others.
    EXPECT_EQ(keys.size(), fields.size());
    EXPECT_EQ("127.0.0.1", fields["peer"]);
    EXPECT_EQ(qx::platform::effectiveUserName(), fields["user"]);  // no logon
    // The start stamp must be exactly 20 characters.
    EXPECT_EQ(20u, fields["start"].size()) << fields["start"];
    EXPECT_GT(std::stol(fields["pid"]), 0);
    EXPECT_GE(std::stod(fields["seconds"]), 0.0);
    EXPECT_TRUE(contains(fields["dir"], server_dir_)) << fields["dir"];
  }
  EXPECT_EQ(copy, records[0]["command"]);
  EXPECT_EQ("1", records[0]["success"]);
  // Both byte counts equal the 70000 bytes copied, so line-end handling changed nothing.
  EXPECT_EQ(std::to_string(binary.size()), records[0]["bytes_in"]);
  EXPECT_EQ(std::to_string(binary.size()), records[0]["bytes_out"]);
  EXPECT_EQ("exit 3", records[1]["command"]);
  EXPECT_EQ("0", records[1]["success"]);
  // The failed build had no inputs, so bytes_in is 0.
  EXPECT_EQ("0", records[1]["bytes_in"]);
  // Different pids show that each build ran in its own worker.
  EXPECT_NE(records[0]["pid"], records[1]["pid"]);
}

// ---------------------------------------------------------------- outputs

bool hasTemporaryFile(const std::string& dir) {
  // Searches all subdirectories too, because outputs may be written below the client directory.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (contains(e.path().filename().string(), ".part")) return true;
  }
  return false;
}

// For an output the build did not make, the local file is left alone and the run ends with 1. A
// file the build made empty is written empty. A failed build keeps its own code and fetches
// nothing. No directory and no ".part" file may be left behind.
TEST_F(ClientEndToEnd, MissingOutputIsAnErrorThatLeavesTheLocalFileAlone) {
  startServer();
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // -V or nothing: told whatever the verbosity
    const char* script;
    const char* output_flag;
    const char* output;
    std::optional<std::string> before;  // the local file before the run
    int want_code;
    std::optional<std::string> after;   // nullopt: no file
  };
  // want_code 1 marks the missing-output cases, which are the ones that must report ZEBW-002.
  const Case kCases[] = {
      {"missing, existing text file kept", {}, "true", "-o", "keep.txt", "GOOD\n", 1, "GOOD\n"},
      {"missing, verbose", {"-V"}, "true", "-o", "keep.txt", "GOOD\n", 1, "GOOD\n"},
      {"missing, nothing created", {}, "true", "-ob", "new.bin", std::nullopt, 1, std::nullopt},
      {"missing, no directory made", {}, "true", "-ob", "sub/dir/new.bin", std::nullopt, 1,
       std::nullopt},
      // An output that was made empty is written empty.
      {"made empty", {}, ": > empty.txt", "-o", "empty.txt", "old\n", 0, ""},
      // A failed build fetches no outputs: its own exit code stands.
      {"failed build", {}, "exit 3", "-o", "keep.txt", "GOOD\n", 114, "GOOD\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the directory that the "no directory made" case must not create, so each case starts
    // without it.
    fs::remove_all(inClient("sub"));
    fs::remove(inClient(c.output));
    // before is written only when set; without it the output does not exist before the run.
    if (c.before) writeFile(inClient(c.output), *c.before);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(),
                {"-h", server_.hostPort(), "-b", c.script, c.output_flag, c.output});
    ProgramResult r = zebbuild(args);
    EXPECT_EQ(c.want_code, r.code) << r.out << r.err << server_.output();
    EXPECT_EQ(c.after.has_value(), fs::exists(inClient(c.output)));
    if (c.after) {
      EXPECT_EQ(*c.after, readFile(inClient(c.output)));
    }
    if (c.want_code == 1) {
      // On standard error, or standard output when -V echoes the log.
      const std::string told = r.out + r.err;
      EXPECT_TRUE(contains(told, "ZEBW-002")) << told;
      EXPECT_TRUE(contains(told, std::string("File ") + c.output + " is empty")) << told;
    }
    EXPECT_FALSE(fs::exists(inClient("sub")));
    EXPECT_FALSE(hasTemporaryFile(client_));
  }
}

// out.txt is a link to victim.txt in every case. A fetched output must replace the link with a
// regular file and leave the target as it was. A missing output leaves the link as it is. The last
// part checks the same for a message file.
TEST_F(ClientEndToEnd, LocalFilesAreNeverWrittenThroughALink) {
  startServer();
  struct Case {
    const char* name;
    const char* script;
    const char* output_flag;
    // When false, the link dangles, because victim.txt does not exist.
    bool victim_exists;
    int want_code;
    std::optional<std::string> want_out;  // what out.txt reads afterwards; nullopt: still a link
  };
  const Case kCases[] = {
      {"output over a link to a file", "echo built > out.txt", "-o", true, 0, "built\n"},
      {"output over a dangling link", "echo built > out.txt", "-ob", false, 0, "built\n"},
      {"name-only output over a link", "true", "-on", true, 0, ""},
      {"missing output, link kept", "true", "-o", true, 1, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(inClient("out.txt"));
    fs::remove(inClient("victim.txt"));
    if (c.victim_exists) writeFile(inClient("victim.txt"), "precious");
    fs::create_symlink("victim.txt", inClient("out.txt"));
    ProgramResult r =
        zebbuild({"-h", server_.hostPort(), "-b", c.script, c.output_flag, "out.txt"});
    EXPECT_EQ(c.want_code, r.code) << r.out << r.err;
    // A dangling link must not lead to victim.txt being created.
    EXPECT_EQ(c.victim_exists, fs::exists(inClient("victim.txt")));
    if (c.victim_exists) {
      EXPECT_EQ("precious", readFile(inClient("victim.txt")));
    }
    // want_out empty means out.txt must still be a link; otherwise it must be a regular file with
    // that content.
    EXPECT_EQ(!c.want_out, fs::is_symlink(inClient("out.txt")));
    if (c.want_out) {
      EXPECT_EQ(*c.want_out, readFile(inClient("out.txt")));
    }
  }

  // A message file arrives the same way.
  TempDir tmp;
  std::vector<std::string> asked;
  writeFile(inClient("victim.txt"), "precious");
  // msg_listing is the local name of the message file listing.MSG under prefix "msg_", as in the
  // earlier message file test.
  fs::create_symlink("victim.txt", inClient("msg_listing"));
  ScriptedServer server([&](int sock) {
    sendSuccess(sock, nullptr, "listing.MSG");
    serveFiles(sock, {{"listing.MSG", "a message\n"}}, tmp, asked);
  });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-P", "msg_"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("precious", readFile(inClient("victim.txt")));
  EXPECT_FALSE(fs::is_symlink(inClient("msg_listing")));
  EXPECT_EQ("a message\n", readFile(inClient("msg_listing")));
}

// For each signal, zebbuild is stopped in the middle of receiving an output. It must end with 128
// plus the signal number, remove its ".part" file and keep the old out.bin.
TEST_F(ClientEndToEnd, InterruptedTransferLeavesNoTemporaryFile) {
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : kSignals) {
    SCOPED_TRACE(sig);
    writeFile(inClient("out.bin"), "the previous build's output");
    ScriptedServer server([&](int sock) {
      // One chunk that is not the last; then the client is ended while it
      // waits for the next one, and the connection closes.
      sendSuccessThenPartOfTheOutput(sock, 100000);
      // Reads the client's acknowledgement and then a packet that is expected only to show that
      // the connection has ended.
      qx::CommPacket ack(sock, kWaitS, nullptr, nullptr);
      qx::CommPacket gone(sock, kWaitS, nullptr, nullptr);
    });
    // The client runs under PtyProcess, so that it can be sent a signal and waited on with a time
    // limit.
    qx::testing::PtyProcess client;
    ASSERT_EQ(0, client.start({builtProgram("zebbuild"), "-h", server.hostPort(), "-b", "x",
                               "-ob", "out.bin"},
                              {"RI_DARE_DORA_RID=" + client_}, client_));
    bool receiving = false;
    // Polls every 50 ms, up to 10 seconds, until a ".part" file shows that receiving has begun;
    // only then is the signal sent.
    for (int i = 0; i < 200 && !receiving; ++i) {
      receiving = hasTemporaryFile(client_);
      if (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(receiving) << client.output();
    client.signal(sig);
    EXPECT_EQ(128 + sig, client.wait(10000)) << client.output();
    // The script's reads time out on their own if the connection stays open, so the join cannot
    // wait forever.
    server.join();
    EXPECT_FALSE(hasTemporaryFile(client_));
    EXPECT_EQ("the previous build's output", readFile(inClient("out.bin")));
  }
}

// Inputs keep their mode bits on the worker. Outputs come back with their mode, without set-id
// bits, filtered through the local umask. A server that sends no bits gives 0666 & ~umask. With
// umask 022, for example, 0640 stays 0640, 4755 becomes 0755 and the default is 0644.
TEST_F(ClientEndToEnd, PermissionBitsTravelBothWays) {
  startServer();
  // Every expected mode is masked by the current umask, so the test holds for any umask the runner
  // uses.
  const unsigned mask = qx::platform::fileCreationMask();
  auto modeOf = [](const std::string& path) {
    // Only the permission bits are compared, not the file type bits.
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  writeFile(inClient("tool"), "#!/bin/sh\necho tool-ran\n");
  fs::permissions(inClient("tool"), static_cast<fs::perms>(0755));
  writeFile(inClient("secret.txt"), "s\n");
  fs::permissions(inClient("secret.txt"), static_cast<fs::perms>(0640));
  // Inputs keep their bits on the worker (the tool runs, the secret stays
  // private); the program built there comes back executable, a set-id bit
  // never.
  const std::string script =
      "./tool > ran.txt && stat -c %a secret.txt > secret_mode.txt && "
      "printf '#!/bin/sh\\necho prog-ran\\n' > prog && chmod 4755 prog && "
      "echo data > data.bin && chmod 600 data.bin";
  ProgramResult r = zebbuild({"-h", server_.hostPort(), "-b", script, "-ib", "tool", "-i",
                              "secret.txt", "-o", "ran.txt", "secret_mode.txt", "-ob", "prog",
                              "data.bin"});
  ASSERT_EQ(0, r.code) << r.out << r.err << server_.output();
  EXPECT_EQ("tool-ran\n", readFile(inClient("ran.txt")));
  char want_secret[8];
  // The worker's stat prints the mode in octal followed by a line end, so the expectation is
  // formatted the same way.
  std::snprintf(want_secret, sizeof want_secret, "%o\n", 0640 & ~mask);
  EXPECT_EQ(want_secret, readFile(inClient("secret_mode.txt")));
  // The script set 4755; the setuid bit is gone and the rest is masked by the umask.
  EXPECT_EQ(0755 & ~mask, modeOf(inClient("prog")));
  EXPECT_EQ(0600 & ~mask, modeOf(inClient("data.bin")));
  // Running the fetched program proves that it came back executable.
  ProgramResult run = runProgram({inClient("prog")}, client_);
  EXPECT_EQ(0, run.code);
  EXPECT_EQ("prog-ran\n", run.out);

  // A server that sends no bits: the file gets the client's default mode,
  // also where an executable was before.
  fs::permissions(inClient("prog"), static_cast<fs::perms>(0755));
  ScriptedServer server([&](int sock) {
    sendSuccess(sock);
    qx::CommPacket want(sock, kWaitS, nullptr, nullptr);
    // "new" is sent as one final chunk with no mode, so the client uses its default.
    qx::FileBulkPacket(want.strdata1.value_or(""), 3, "new").send(sock, 0);
    qx::CommPacket end(sock, kWaitS, nullptr, nullptr);
    qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
  });
  r = zebbuild({"-h", server.hostPort(), "-b", "x", "-ob", "prog"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("new", readFile(inClient("prog")));
  // e.g. 0666 & ~022 is 0644: the earlier 0755 is not kept.
  EXPECT_EQ(0666 & ~mask, modeOf(inClient("prog")));
}

// The script records the version in each of the five packets the client sends in one session:
// START, the build request, the input chunk, the result request and END. Each must carry the
// client's own version.
TEST_F(ClientEndToEnd, EveryPacketOfTheClientCarriesItsOwnVersion) {
  std::vector<std::string> versions;
  TempDir tmp;
  writeFile(inClient("in.txt"), "input\n");
  ScriptedServer server([&](int sock) {
    qx::CommPacket start(sock, kWaitS, nullptr, nullptr);
    versions.push_back(start.peerVersion());
    qx::BuildPacket request(sock);
    versions.push_back(request.peerVersion());
    // An input file: its chunk.
    qx::FileBulkPacket in("in.txt.TXT", qx::FilePtr(std::fopen(tmp.file("got").c_str(), "wb")));
    // The input file arrives through recvBulk and is stored in tmp; its packet's version is
    // recorded like the others.
    in.recvBulk(sock, 1, nullptr, nullptr, nullptr);
    versions.push_back(in.peerVersion());
    qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
    qx::CommPacket ask(sock, kWaitS, nullptr, nullptr);
    versions.push_back(ask.peerVersion());
    qx::BuildResPacket res;
    res.success = 1;
    res.send(sock, 0);
    qx::CommPacket end(sock, kWaitS, nullptr, nullptr);
    versions.push_back(end.peerVersion());
    qx::CommPacket(qx::COMM_TYPE_END).send(sock, 0);
  });
  ProgramResult r = zebbuild({"-h", server.hostPort(), "-b", "x", "-i", "in.txt"});
  EXPECT_EQ("", server.join());
  EXPECT_EQ(0, r.code) << r.out << r.err;
  // All five packets must carry "8.0.1.0.RTL", the version the client prints under -V -version.
  EXPECT_EQ(std::vector<std::string>(5, "8.0.1.0.RTL"), versions);
}

}  // namespace
