// A pool of build servers behind a real HAProxy on loopback, with a CA and
// certificates the test makes with openssl: builds spread over the servers
// through the TLS frontend; a server killed in the middle of a run is taken
// out by the health check and the builds after that all succeed; zebbuild's
// TLS checks end a run before any packet reaches a server; a plain client
// at the TLS port is told what to do. And the servers' side of the PROXY
// header: the client's address a trusted balancer names reaches the build
// line, a header from elsewhere is refused, a bad list stops the server.
// And zebbuild's TLS module: loaded only for -tls, and named when missing.
//
// Skipped when haproxy or openssl is missing (CI installs both). As root
// the servers log a real user on, created for the test and removed after;
// otherwise they run without logon.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/msg_table.h"
#include "common/msg_ids.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/user.h"
#include "protocol/tcpfns.h"
#include "testing/client_harness.h"
#include "testing/loopback.h"
#include "testing/server_harness.h"
#include "testing/temp_dir.h"

namespace qx {
namespace {

using namespace qx::testing;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The full path of a program on PATH, empty when there is none.
std::string programOnPath(const std::string& name) {
  ProgramResult r = runProgram({"/bin/sh", "-c", "command -v " + name}, "/", {}, 5000);
  std::string path = r.out.substr(0, r.out.find('\n'));
  return r.code == 0 ? path : std::string();
}

// The message's identifier line ("ZEBE-167"), to find it in a program's
// output without depending on how the text is wrapped.
std::string idOf(int number) {
  std::string text = msgTableText(number);
  std::size_t at = text.find("ZEB");
  return at == std::string::npos ? text : text.substr(at, 8);
}

// A local user for the servers' logons (root only), removed at the end.
class PoolUser {
 public:
  PoolUser() : name_("zebpool" + std::to_string(platform::processId() % 100000)) {
    // The account files may be locked for a moment by another test's user.
    for (int i = 0; i < 5 && !ok_; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ok_ = runProgram({"/bin/sh", "-c",
                        "(id -u " + name_ + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + name_ +
                            ") && echo '" + name_ + ":" + password_ + "' | chpasswd"},
                       "/")
                .code == 0;
    }
  }
  ~PoolUser() {
    for (int i = 0; i < 5; ++i) {
      if (runProgram({"/bin/sh", "-c", "userdel -r " + name_ + " >/dev/null 2>&1"}, "/").code == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_ = "Pool-pw-7";
  bool ok_ = false;
};

// Three servers, HAProxy in front with a plain, a TLS and an expired-TLS
// frontend, and the certificates: made once for the suite.
class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kServers = 3;
  static constexpr int kWorkers = 4;

  static void SetUpTestSuite() {
    haproxy_ = programOnPath("haproxy");
    openssl_ = programOnPath("openssl");
    if (haproxy_.empty() || openssl_.empty()) return;
    tmp_ = new TempDir();
    const std::string root = tmp_->path();
    if (platform::isEffectiveRoot()) user_ = new PoolUser();
    for (int i = 0; i < kServers; ++i) {
      makeClientAndServerDirs(root, root + "/client", root + "/s" + std::to_string(i));
    }
    ready_ = makeCertificates(root) && startServers(root) && startBalancer(root);
  }

  static void TearDownTestSuite() {
    delete balancer_;
    balancer_ = nullptr;
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
    delete user_;
    user_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (haproxy_.empty() || openssl_.empty()) GTEST_SKIP() << "haproxy or openssl is not installed";
    ASSERT_TRUE(ready_) << setup_error_;
  }

  static bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{openssl_};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = runProgram(argv, tmp_->path(), {}, 30000);
    if (r.code != 0) setup_error_ = "openssl " + args[0] + ": " + r.err;
    return r.code == 0;
  }

  // A CA, a server certificate for "localhost" signed by it (as HAProxy
  // reads it: certificate, then key), another CA that signed nothing here,
  // and a certificate that has expired.
  static bool makeCertificates(const std::string& root) {
    writeFile(root + "/ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> all{"req"};
      all.insert(all.end(), ec.begin(), ec.end());
      all.insert(all.end(), args.begin(), args.end());
      return openssl(all);
    };
    auto sign = [&](const std::string& name, const std::string& days) {
      return req({"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=localhost"}) &&
             openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", name + ".crt", "-days", days, "-extfile",
                      "ext.cnf"});
    };
    if (!req({"-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Pool CA"}) ||
        !req({"-x509", "-keyout", "other.key", "-out", "other-ca.pem", "-days", "2", "-subj",
              "/CN=Other CA"}) ||
        !sign("server", "2") || !sign("expired", "0")) {
      return false;
    }
    for (const char* name : {"server", "expired"}) {
      writeFile(root + "/" + name + ".pem",
                readFile(root + "/" + name + ".crt") + readFile(root + "/" + name + ".key"));
    }
    // A certificate valid for no time at all has expired a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return true;
  }

  static bool startServers(const std::string& root) {
    std::vector<std::string> args{"-w", std::to_string(kWorkers), "-a", user_ != nullptr ? "1" : "0"};
    if (user_ != nullptr && !user_->ok()) {
      setup_error_ = "useradd/chpasswd failed";
      return false;
    }
    for (int i = 0; i < kServers; ++i) {
      servers_[i] = new ServerProcess();
      if (!servers_[i]->startDispatcher(root + "/s" + std::to_string(i), args,
                                        {"ZEB_TRUSTED_PROXIES=127.0.0.1"})) {
        setup_error_ = "server " + std::to_string(i) + " did not start";
        return false;
      }
    }
    return true;
  }

  // The health check lines of the shipped configuration, so the test
  // proves that they take a real server's answer.
  static std::string shippedHealthCheck() {
    std::istringstream in(readFile(std::string(QX_SOURCE_DIR) + "/deploy/haproxy/zebserver.cfg"));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find("option tcp-check") != std::string::npos ||
          line.find("tcp-check ") != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }

  static bool startBalancer(const std::string& root) {
    plain_port_ = freeLoopbackPort();
    tls_port_ = freeLoopbackPort();
    expired_port_ = freeLoopbackPort();
    std::string cfg =
        "global\n"
        "    log stderr format raw local0 info\n"
        "    maxconn 512\n"
        "defaults\n"
        "    mode tcp\n"
        "    log global\n"
        "    timeout client 1h\n"
        "    timeout server 1h\n"
        "    timeout connect 2s\n"
        "    timeout queue 60s\n"
        "    timeout check 2s\n"
        "    retries 2\n"
        "    option redispatch\n"
        "frontend plain\n"
        "    bind 127.0.0.1:" + std::to_string(plain_port_) + "\n"
        "    default_backend pool\n"
        "frontend tls\n"
        "    bind 127.0.0.1:" + std::to_string(tls_port_) + " ssl crt " + root + "/server.pem\n"
        "    default_backend pool\n"
        "frontend expired\n"
        "    bind 127.0.0.1:" + std::to_string(expired_port_) + " ssl crt " + root + "/expired.pem\n"
        "    default_backend pool\n"
        "backend pool\n"
        "    balance leastconn\n" +
        shippedHealthCheck() +
        // A short interval: a dead server is out within about half a second.
        "    default-server check inter 200ms fall 2 rise 2 send-proxy-v2\n";
    for (int i = 0; i < kServers; ++i) {
      cfg += "    server zeb" + std::to_string(i) + " 127.0.0.1:" + servers_[i]->portText() +
             " maxconn " + std::to_string(kWorkers) + "\n";
    }
    writeFile(root + "/haproxy.cfg", cfg);
    mkdirAll(root + "/hap");
    balancer_ = new ServerProcess();
    if (!balancer_->start(root + "/hap", {"-db", "-f", root + "/haproxy.cfg"}, {}, haproxy_)) {
      setup_error_ = "haproxy did not start";
      return false;
    }
    // Up when the TLS port takes connections.
    auto listening = [] {
      try {
        return connectToLoopback(tls_port_).valid();
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!waitFor(listening, 10000)) {
      setup_error_ = "haproxy does not listen: " + readFile(root + "/hap/server.out");
      return false;
    }
    return true;
  }

  static void mkdirAll(const std::string& dir) {
    runProgram({"/bin/mkdir", "-p", dir}, "/");
  }

  // zebbuild with `args` from the client directory; with the servers'
  // logon when they ask for one.
  static ProgramResult zebbuild(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{builtProgram("zebbuild")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (user_ != nullptr) argv.insert(argv.end(), {"-au", user_->name(), "-ap", user_->password()});
    return runProgram(argv, tmp_->path() + "/client", env, 120000);
  }

  static ProgramResult tlsBuild(const std::string& host_port, const std::string& ca,
                                const std::string& command = "echo pooled") {
    return zebbuild({"-tls", "-h", host_port, "-b", command}, {"ZEB_TLS_CA=" + ca});
  }

  static std::string caPath() { return tmp_->path() + "/ca.pem"; }
  static std::string tlsHost() { return "localhost@" + std::to_string(tls_port_); }

  static int buildLines(int server) { return countOf(servers_[server]->log(), "build start="); }
  // What a server logs once an AuthPacket came in: a refused logon, or a
  // build.
  static int logonLines(int server) {
    const std::string log = servers_[server]->log();
    return countOf(log, "the logon of") + countOf(log, "build start=");
  }

  static inline std::string haproxy_, openssl_, setup_error_;
  static inline TempDir* tmp_ = nullptr;
  static inline PoolUser* user_ = nullptr;
  static inline ServerProcess* servers_[kServers] = {};
  static inline ServerProcess* balancer_ = nullptr;
  static inline int plain_port_ = -1, tls_port_ = -1, expired_port_ = -1;
  static inline bool ready_ = false;
};

TEST_F(PoolTest, ShippedConfigurationIsValid) {
  std::string cfg = readFile(std::string(QX_SOURCE_DIR) + "/deploy/haproxy/zebserver.cfg");
  const std::string crt = "/etc/haproxy/zebserver.pem";
  ASSERT_NE(std::string::npos, cfg.find(crt));
  cfg.replace(cfg.find(crt), crt.size(), tmp_->path() + "/server.pem");
  writeFile(tmp_->path() + "/shipped.cfg", cfg);
  ProgramResult r = runProgram({haproxy_, "-c", "-f", tmp_->path() + "/shipped.cfg"}, tmp_->path());
  EXPECT_EQ(0, r.code) << r.out << r.err;
}

// 8 clients x 25 builds through the TLS frontend: all succeed, every server
// served some, and the health checks left no line in any server's log.
TEST_F(PoolTest, BuildsSpreadOverTheServersThroughTls) {
  constexpr int kClients = 8;
  constexpr int kBuilds = 25;
  int before[kServers];
  for (int i = 0; i < kServers; ++i) before[i] = buildLines(i);
  std::atomic<int> good{0};
  std::mutex mutex;
  std::string first_failure;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int b = 0; b < kBuilds; ++b) {
        ProgramResult r = tlsBuild(tlsHost(), caPath(), "echo client" + std::to_string(c));
        if (r.code == 0 && r.out.find("client" + std::to_string(c)) != std::string::npos) {
          ++good;
        } else {
          std::lock_guard<std::mutex> lock(mutex);
          if (first_failure.empty()) first_failure = std::to_string(r.code) + ": " + r.out + r.err;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(kClients * kBuilds, good.load()) << first_failure;
  // A worker writes its build line as its session ends, a moment after the
  // client has its result.
  auto lines_written = [&] {
    int n = 0;
    for (int i = 0; i < kServers; ++i) n += buildLines(i) - before[i];
    return n;
  };
  waitFor([&] { return lines_written() >= kClients * kBuilds; }, 10000);
  int total = 0;
  for (int i = 0; i < kServers; ++i) {
    const int served = buildLines(i) - before[i];
    EXPECT_GT(served, 0) << "server " << i;
    total += served;
    const std::string log = servers_[i]->log();
    // Behind the balancer the client's address is named, here loopback.
    EXPECT_NE(std::string::npos, log.find("peer=127.0.0.1 ")) << log;
    // Queries (the health checks) and PROXY headers log nothing.
    EXPECT_EQ(0, countOf(log, "Client ")) << log;
  }
  EXPECT_EQ(kClients * kBuilds, total);
}

// Files both ways through the TLS relay and the balancer arrive intact:
// 6 MiB in, the build flips a bit of every byte, 6 MiB back.
TEST_F(PoolTest, FilesCrossTlsIntact) {
  std::string data(6 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string client = tmp_->path() + "/client";
  writeFile(client + "/in.bin", data);
  // The build flips the top bit of every byte.
  ProgramResult r = zebbuild({"-tls", "-h", tlsHost(), "-ib", "in.bin", "-ob", "out.bin", "-b",
                              "LC_ALL=C tr '\\000-\\177\\200-\\377' '\\200-\\377\\000-\\177' "
                              "<in.bin >out.bin"},
                             {"ZEB_TLS_CA=" + caPath()});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  const std::string back = readFile(client + "/out.bin");
  ASSERT_EQ(data.size(), back.size());
  for (char& c : data) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x80);
  EXPECT_TRUE(data == back);
}

// -tls refuses a server it cannot trust before the first packet: no
// AuthPacket and no build reaches any server. A plain client at the TLS
// port is told to use -tls.
TEST_F(PoolTest, TlsFailuresEndTheRunBeforeAnyPacket) {
  struct Case {
    const char* name;
    std::string host_port;
    std::string ca;
    int message;
  };
  const std::string root = tmp_->path();
  const Case cases[] = {
      {"wrong CA", tlsHost(), root + "/other-ca.pem", msg::kTlsUnknownIssuer},
      {"wrong host name", "127.0.0.1@" + std::to_string(tls_port_), caPath(), msg::kTlsNameMismatch},
      {"plain frontend", "localhost@" + std::to_string(plain_port_), caPath(), msg::kTlsNotTls},
      {"expired certificate", "localhost@" + std::to_string(expired_port_), caPath(),
       msg::kTlsExpired},
      {"CA file missing", tlsHost(), root + "/no-such-ca.pem", msg::kTlsCaUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before[kServers];
    for (int i = 0; i < kServers; ++i) before[i] = logonLines(i);
    for (bool test_mode : {false, true}) {
      ProgramResult r = test_mode ? zebbuild({"-tls", "-h", c.host_port, "-testServer"},
                                             {"ZEB_TLS_CA=" + c.ca})
                                  : tlsBuild(c.host_port, c.ca);
      EXPECT_EQ(1, r.code) << r.out << r.err;
      EXPECT_NE(std::string::npos, (r.out + r.err).find(idOf(c.message))) << r.out << r.err;
      EXPECT_EQ(std::string::npos, r.out.find("pooled"));
    }
    // Give a server that did get something the time to log it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kServers; ++i) EXPECT_EQ(before[i], logonLines(i)) << "server " << i;
  }

  ProgramResult plain = zebbuild({"-h", tlsHost(), "-b", "echo pooled"});
  EXPECT_EQ(1, plain.code);
  EXPECT_NE(std::string::npos, (plain.out + plain.err).find(idOf(msg::kNoFirstAnswer)))
      << plain.out << plain.err;

  // ZEB_TLS=1 is -tls; -testServer answers over TLS.
  ProgramResult query = zebbuild({"-h", tlsHost(), "-testServer"},
                                 {"ZEB_TLS=1", "ZEB_TLS_CA=" + caPath()});
  EXPECT_EQ(0, query.code) << query.out << query.err;
}

// One server killed in the middle of a run: once the health check has
// marked it down, every build that starts succeeds.
TEST_F(PoolTest, ServerKilledMidRunIsTakenOut) {
  constexpr int kClients = 6;
  constexpr int kBuilds = 12;
  struct Attempt {
    Clock::time_point start;
    bool ok;
  };
  std::mutex mutex;
  std::vector<Attempt> attempts;
  std::string first_failure_after;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int b = 0; b < kBuilds; ++b) {
        Clock::time_point start = Clock::now();
        ProgramResult r = tlsBuild(tlsHost(), caPath(), "sleep 0.1; echo pooled");
        std::lock_guard<std::mutex> lock(mutex);
        attempts.push_back({start, r.code == 0});
        if (r.code != 0 && first_failure_after.empty()) {
          first_failure_after = std::to_string(r.code) + ": " + r.out + r.err;
        }
        ++done;
      }
    });
  }
  // A third of the run in, the second server goes.
  ASSERT_TRUE(waitFor([&] { return done.load() >= kClients * kBuilds / 3; }, 120000));
  delete servers_[1];
  servers_[1] = nullptr;
  Clock::time_point marked_down{};
  const bool down = waitFor(
      [&] {
        return countOf(readFile(tmp_->path() + "/hap/server.out"), "pool/zeb1 is DOWN") > 0;
      },
      10000);
  marked_down = Clock::now();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(down) << readFile(tmp_->path() + "/hap/server.out");
  int after = 0, failed_after = 0;
  for (const Attempt& a : attempts) {
    if (a.start < marked_down) continue;
    ++after;
    if (!a.ok) ++failed_after;
  }
  EXPECT_GT(after, 0);
  EXPECT_EQ(0, failed_after) << first_failure_after;
  EXPECT_GT(buildLines(0) + buildLines(2), 0);
}

// A server that still accepts connections but answers nothing (stopped)
// fails its health check and is taken out; the builds after that succeed.
TEST_F(PoolTest, ServerThatDoesNotAnswerIsTakenOut) {
  const std::string pid = std::to_string(servers_[2]->pid());
  ASSERT_EQ(0, runProgram({"/bin/kill", "-STOP", pid}, "/").code);
  const bool down = waitFor(
      [&] {
        return countOf(readFile(tmp_->path() + "/hap/server.out"), "pool/zeb2 is DOWN") > 0;
      },
      15000);
  std::vector<ProgramResult> builds;
  if (down) {
    for (int i = 0; i < 6; ++i) builds.push_back(tlsBuild(tlsHost(), caPath()));
  }
  runProgram({"/bin/kill", "-CONT", pid}, "/");
  const std::string hap = readFile(tmp_->path() + "/hap/server.out");
  ASSERT_TRUE(down) << hap;
  // Taken out for not answering, not for refusing the connection.
  const std::size_t line = hap.find("pool/zeb2 is DOWN");
  EXPECT_NE(std::string::npos, hap.substr(line, hap.find('\n', line) - line).find("timeout"))
      << hap;
  for (const ProgramResult& r : builds) EXPECT_EQ(0, r.code) << r.out << r.err;
}

// The servers' side of the header, without the balancer: a trusted peer's
// header names the client in the build line; from an address not listed it
// is refused and logged with the peer; a list entry that is no address
// stops the server before it listens.
TEST(PoolProxyHeader, TrustedOnlyAndTheClientsAddressInTheBuildLine) {
  TempDir tmp;
  const std::vector<std::uint8_t> header = {
      0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0, 12,
      198,  51,   100,  7,    127,  0,    0,    1,    0x9C, 0x40, 0x1B, 0x58};
  struct Case {
    const char* name;
    std::string trusted;
    bool built;
    const char* in_log;
  };
  const Case cases[] = {
      {"trusted", "10.9.9.9, 127.0.0.0/8", true, "peer=198.51.100.7 "},
      {"not listed", "192.0.2.1", false,
       "Client 127.0.0.1: ZEBE-164 The PROXY header of the connection was refused"},
  };
  // As root the build runs through a real logon (PAM, its session, the
  // login environment), which the address must pass too.
  // A PAM service of the test's own records PAM_RHOST at the logon and at
  // the build's session.
  std::unique_ptr<PoolUser> user;
  std::optional<Logon> logon;
  std::vector<std::string> env;
  const std::string service = "zebpool" + std::to_string(platform::processId());
  const std::string rhosts = tmp.path() + "/rhosts";
  struct ServiceGuard {
    std::string file;
    ~ServiceGuard() {
      if (!file.empty()) std::remove(file.c_str());
    }
  } guard;
  if (platform::isEffectiveRoot()) {
    user = std::make_unique<PoolUser>();
    ASSERT_TRUE(user->ok());
    logon = Logon{user->name(), user->password(), {}, {}, {}, {}};
    const std::string record = tmp.path() + "/record.sh";
    writeFile(record, "#!/bin/sh\necho \"$PAM_TYPE $PAM_RHOST\" >> " + rhosts + "\n");
    ASSERT_EQ(0, runProgram({"/bin/chmod", "700", record}, "/").code);
    guard.file = "/etc/pam.d/" + service;
    writeFile(guard.file, "auth     optional pam_exec.so " + record + "\n"
                          "auth     required pam_unix.so\n"
                          "account  required pam_unix.so\n"
                          "session  optional pam_exec.so " + record + "\n");
    env.push_back("ZEB_PAM_SERVICE=" + service);
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.path() + "/s" + std::to_string(n++);
    makeClientAndServerDirs(tmp.path(), tmp.path() + "/c", dir);
    ServerProcess server;
    std::vector<std::string> server_env = env;
    server_env.push_back("ZEB_TRUSTED_PROXIES=" + c.trusted);
    ASSERT_TRUE(server.startDispatcher(dir, {"-a", logon ? "1" : "0", "-w", "2"}, server_env));
    int sock = connectLoopback(server.port(), 10);
    ASSERT_GE(sock, 0);
    SendData(sock, header.data(), header.size());
    BuildOutcome out = runBuild(sock, "echo behind", logon);
    CloseSocket(sock);
    EXPECT_EQ(c.built, out.got_result && out.success == 1) << out.error << out.text;
    EXPECT_TRUE(waitFor([&] { return server.log().find(c.in_log) != std::string::npos; }, 5000))
        << server.log();
  }
  // PAM saw the address the header named, at the logon and in the session.
  if (logon) {
    const std::string seen = readFile(rhosts);
    EXPECT_EQ(0u, seen.find("auth 198.51.100.7\nopen_session 198.51.100.7\n")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("127.0.0.1")) << seen;
  }

  ServerProcess refused;
  const std::string dir = tmp.path() + "/bad";
  runProgram({"/bin/mkdir", "-p", dir}, "/");
  ASSERT_TRUE(refused.start(dir, {"-p", std::to_string(freeLoopbackPort()), "-localHost", "-a", "0"},
                            {"ZEB_TRUSTED_PROXIES=127.0.0.1,balancer.example"}));
  EXPECT_NE(-1, refused.waitExit(10000));
  EXPECT_NE(std::string::npos, refused.output().find("\"balancer.example\" is neither"))
      << refused.output();
}

// The first byte zebbuild sends on `conn` (its opening packet, or the TLS
// hello), read within 10 s; -1 when none came.
int firstByte(int conn) {
  platform::setReceiveTimeout(conn, 10);
  unsigned char b = 0;
  platform::Result<platform::Received> r = platform::recvSome(conn, &b, 1, false);
  return r.ok() && r->state == platform::RecvState::kData ? b : -1;
}

// The TLS library comes into zebbuild with its module, and only for a -tls
// connection: a plain run never maps it.
TEST(ZebbuildTlsModule, LoadedOnlyForTls) {
  platform::UniqueFd listener = listenOnLoopback(4);
  const std::string host = "127.0.0.1@" + std::to_string(portOf(listener.get()));
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"plain", false}, Case{"-tls", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{builtProgram("zebbuild"), "-h", host, "-b", "true"};
    if (c.tls) argv.push_back("-tls");
    TempDir out;
    std::FILE* log = std::fopen(out.file("out").c_str(), "w");
    ASSERT_NE(nullptr, log);
    platform::Result<platform::Process> p = platform::Process::spawn(argv, fileno(log));
    std::fclose(log);
    ASSERT_TRUE(p.ok());
    platform::UniqueFd conn = acceptWithin(listener.get(), 10000);
    ASSERT_TRUE(conn.valid());
    // Once the first byte is here, the client has chosen its way: the
    // handshake waits for the server's answer, the protocol for the reply.
    ASSERT_NE(-1, firstByte(conn.get())) << readFile(out.file("out"));
    const std::string maps = readFile("/proc/" + std::to_string(p->pid()) + "/maps");
    EXPECT_EQ(c.tls, maps.find("/libssl.so") != std::string::npos);
    EXPECT_EQ(c.tls, maps.find("/zebbuild-tls.so") != std::string::npos);
  }
}

// A zebbuild whose module is not where it looks: -tls ends with the message
// that names the module, and no byte has left; a plain build still works
// without it.
TEST(ZebbuildTlsModule, MissingModuleIsNamedBeforeAnyByte) {
  TempDir tmp;
  const std::string copy = tmp.file("zebbuild");
  std::filesystem::copy_file(builtProgram("zebbuild"), copy);
  platform::UniqueFd listener = listenOnLoopback(4);
  const std::string host = "127.0.0.1@" + std::to_string(portOf(listener.get()));

  ProgramResult r = runProgram({copy, "-h", host, "-b", "true", "-tls"}, tmp.path());
  EXPECT_EQ(1, r.code) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_NE(std::string::npos, said.find(idOf(msg::kTlsFailed))) << said;
  EXPECT_NE(std::string::npos, said.find("zebbuild-tls.so cannot be loaded")) << said;
  platform::UniqueFd conn = acceptWithin(listener.get(), 10000);
  ASSERT_TRUE(conn.valid());
  EXPECT_EQ(-1, firstByte(conn.get()));
}

}  // namespace
}  // namespace qx
