// transfer_bench: throughput of the file transfer (sendBulk / recvBulk)
// between two processes over a loopback TCP connection, beside a plain
// streaming TCP copy of the same bytes.
//
//   transfer_bench [--size-mib N] [--dir DIR] [--filter TEXT] [--repeat R]
//                  [--windows W1,W2,...]
//
// Writes a binary and a text test file of N MiB (default 1024) into DIR
// (default /tmp), runs every combination of kind (binary, text), chunk size
// (16 KiB, 256 KiB, 4 MiB), send window (the default and 1) and destination
// (/dev/null, a file), then the plain copy into /dev/null and into a file,
// and prints MB/s (10^6 bytes per second) for each. The sender is a second
// process (this program started again with --send or --plain). Every file it
// made is removed at the end. --filter runs only the lines whose label
// holds TEXT (for example "chunk   16384"). Each line runs R times (default
// 3) and shows the median and the range, since the machine is shared.
// --windows replaces the send windows tried (default: the default window,
// then 1). Received files are not synced to disk, for the transfer and for
// the plain copy alike.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qx_exception.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "protocol/file_bulk_packet.h"
#include "protocol/file_transfer.h"
#include "protocol/packet.h"
#include "protocol/tcpfns.h"
#include "testing/loopback.h"

namespace {

using qx::platform::UniqueFd;

constexpr std::size_t kPlainBlock = std::size_t{1} << 20;

// The directory of the test files; removed on every exit of the main
// process (never by a sender process, which leaves it empty).
std::string g_work_dir;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  if (!g_work_dir.empty()) {
    qx::platform::changeDir("/");
    qx::platform::removeTree(g_work_dir, {});
  }
  std::exit(2);
}

// A listener on 127.0.0.1, port chosen by the system.
UniqueFd listenLoopback(int* port) {
  try {
    UniqueFd fd = qx::testing::listenOnLoopback(1);
    *port = qx::testing::portOf(fd.get());
    return fd;
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
}

// Writes `mib` MiB: random bytes, or text lines of 20 to 100 characters
// ending in CR LF (so "DEF" really converts).
void makeFile(const std::string& path, std::size_t mib, bool text) {
  std::FILE* f = qx::platform::openStream(path, "wb").valueOr(nullptr);
  if (f == nullptr) fail("cannot create " + path);
  std::vector<unsigned char> block(kPlainBlock);
  unsigned long long x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::size_t i = 0; i < mib; ++i) {
    if (!text) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        const unsigned long long v = next();
        std::memcpy(&block[j], &v, 8);
      }
    } else {
      std::size_t j = 0;
      while (j < block.size()) {
        std::size_t line = 20 + next() % 80;
        for (std::size_t k = 0; k < line && j < block.size(); ++k)
          block[j++] = static_cast<unsigned char>('a' + next() % 26);
        if (j < block.size()) block[j++] = '\r';
        if (j < block.size()) block[j++] = '\n';
      }
    }
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) fail("write " + path);
  }
  if (!qx::platform::closeStream(f).ok()) fail("close " + path);
}

// --- sender process ---------------------------------------------------

int connectTo(const char* port) {
  try {
    return qx::Connect("127.0.0.1", port, 1, nullptr);
  } catch (const qx::QXException& e) {
    fail(std::string("connect: ") + e.getMessage());
  }
}

// Answers the one file request with sendBulk.
int runSender(const char* port, int eol_mode) {
  const int sock = connectTo(port);
  try {
    qx::CommPacket ask(sock, 60, nullptr, nullptr);
    if (ask.command != qx::COMM_TYPE_SEND_FILE || !ask.strdata1) fail("no file request");
    qx::FilePtr f = qx::openFile4read(*ask.strdata1);
    if (!f) fail("cannot open " + *ask.strdata1);
    qx::FileBulkPacket(*ask.strdata1, std::move(f)).sendBulk(sock, eol_mode);
    // Wait for the receiver's end, so the connection is not cut early.
    qx::CommPacket end(sock, 60, nullptr, nullptr);
  } catch (const qx::QXException& e) {
    fail(std::string("sender: ") + e.getMessage());
  }
  qx::CloseSocket(sock);
  return 0;
}

// Streams the file as it is, in 1 MiB blocks.
int runPlainSender(const char* port, const char* path) {
  const int sock = connectTo(port);
  std::FILE* f = qx::platform::openStream(path, "rb").valueOr(nullptr);
  if (f == nullptr) fail(std::string("cannot open ") + path);
  std::vector<char> block(kPlainBlock);
  while (true) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n == 0) break;
    std::size_t done = 0;
    while (done < n) {
      const std::size_t sent =
          qx::platform::sendSome(sock, block.data() + done, n - done).valueOr(0);
      if (sent == 0) fail("plain send failed");
      done += sent;
    }
  }
  qx::platform::closeStream(f);
  qx::CloseSocket(sock);
  return 0;
}

// --- receiver (this process) ------------------------------------------

struct Peer {
  UniqueFd listener;
  int port = 0;
  qx::platform::Process child;
  int sock = -1;
};

void startPeer(Peer& peer, const std::vector<std::string>& args) {
  peer.listener = listenLoopback(&peer.port);
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.begin() + 2, std::to_string(peer.port));
  auto child = qx::platform::Process::spawn(argv, qx::platform::kStderr);
  if (!child.ok()) fail("cannot start the sender process");
  peer.child = std::move(child).value();
  auto accepted = qx::platform::acceptOn(peer.listener.get());
  if (!accepted.ok()) fail("accept failed");
  peer.sock = accepted->socket.release();
  qx::platform::setNoDelay(peer.sock);
}

void endPeer(Peer& peer) {
  qx::CloseSocket(peer.sock);
  if (peer.child.wait(60000).valueOr(-1) != 0) fail("the sender process failed");
}

double runTransfer(const std::string& name, int eol_mode, const std::string& dest,
                   std::uint64_t* bytes) {
  Peer peer;
  startPeer(peer, {"--send", std::to_string(eol_mode)});
  const double start = qx::platform::monotonicSeconds();
  try {
    std::string path;
    qx::FilePtr out =
        dest == "/dev/null"
            ? qx::FilePtr(qx::platform::openStream("/dev/null", "wb").valueOr(nullptr))
            : qx::openfile4write(dest, &path);
    qx::FileBulkPacket r(name, std::move(out));
    r.recvBulk(peer.sock, eol_mode, nullptr, nullptr, nullptr);
    *bytes = r.bytesWritten;
  } catch (const qx::QXException& e) {
    fail(std::string("receiver: ") + e.getMessage());
  }
  const double seconds = qx::platform::monotonicSeconds() - start;
  qx::CommPacket(qx::COMM_TYPE_END).send(peer.sock, 0);
  endPeer(peer);
  return seconds;
}

double runPlain(const std::string& src, const std::string& dest, std::uint64_t* bytes) {
  Peer peer;
  startPeer(peer, {"--plain", src});
  const double start = qx::platform::monotonicSeconds();
  std::FILE* out = qx::platform::openStream(dest, "wb").valueOr(nullptr);
  if (out == nullptr) fail("cannot create " + dest);
  std::vector<char> block(kPlainBlock);
  *bytes = 0;
  while (true) {
    auto got = qx::platform::recvSome(peer.sock, block.data(), block.size(), false);
    if (!got.ok() || got->state == qx::platform::RecvState::kWouldBlock) {
      fail("plain receive failed");
    }
    if (got->state == qx::platform::RecvState::kClosed) break;
    const std::size_t n = got->bytes;
    if (std::fwrite(block.data(), 1, n, out) != n) fail("plain write failed");
    *bytes += n;
  }
  if (!qx::platform::closeStream(out).ok()) fail("plain close failed");
  const double seconds = qx::platform::monotonicSeconds() - start;
  endPeer(peer);
  return seconds;
}

// Runs `once` `repeat` times and prints the median rate and the range.
void measure(const char* what, int repeat,
             const std::function<double(std::uint64_t*)>& once) {
  std::vector<double> rates;
  std::uint64_t bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    const double seconds = once(&bytes);
    rates.push_back(static_cast<double>(bytes) / seconds / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%-48s %7.0f MB/s  (min %5.0f, max %5.0f; %llu bytes)\n", what,
              rates[rates.size() / 2], rates.front(), rates.back(),
              static_cast<unsigned long long>(bytes));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qx::socket_init();
  if (argc >= 4 && std::strcmp(argv[1], "--send") == 0) {
    return runSender(argv[2], std::atoi(argv[3]));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--plain") == 0) {
    return runPlainSender(argv[2], argv[3]);
  }
  std::size_t mib = 1024;
  std::string base = "/tmp";
  std::string filter;
  int repeat = 3;
  std::string windows = std::to_string(qx::kDefaultSendWindow) + ",1";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    else if (std::strcmp(argv[i], "--filter") == 0) filter = argv[i + 1];
    else if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--windows") == 0) windows = argv[i + 1];
    else fail(std::string("unknown option ") + argv[i]);
  }
  if (mib == 0) fail("--size-mib must be at least 1");
  if (repeat < 1 || repeat > 100) fail("--repeat must be 1 to 100");

  const std::string dir = base + "/transfer_bench." + std::to_string(qx::platform::processId());
  if (!qx::platform::makeDirectory(dir, 0755).ok()) fail("cannot create " + dir);
  g_work_dir = dir;
  if (!qx::platform::changeDir(dir.c_str()).ok()) fail("cannot enter " + dir);
  std::printf("transfer_bench: %zu MiB files in %s, sender and receiver in two processes\n",
              mib, dir.c_str());
  makeFile("bin", mib, false);
  makeFile("text", mib, true);

  char label[128];
  const std::size_t kChunks[] = {16384, 256 * 1024, 4 * 1024 * 1024};
  std::vector<std::string> window_list;
  for (std::size_t at = 0; at <= windows.size();) {
    std::size_t comma = windows.find(',', at);
    if (comma == std::string::npos) comma = windows.size();
    if (comma > at) window_list.push_back(windows.substr(at, comma - at));
    at = comma + 1;
  }
  for (const char* kind : {"BIN", "TXT"}) {
    for (std::size_t chunk : kChunks) {
      for (const std::string& window_text : window_list) {
        const char* window = window_text.c_str();
        for (const char* dest : {"/dev/null", "received.BIN"}) {
          std::snprintf(label, sizeof label, "%s chunk %7zu window %2s -> %s", kind, chunk,
                        window, dest[0] == '/' ? "/dev/null" : "file");
          if (std::string(label).find(filter) == std::string::npos) continue;
          qx::platform::setEnv("ZEB_CHUNK", std::to_string(chunk).c_str());
          qx::platform::setEnv("ZEB_SEND_WINDOW", window);
          const std::string name = std::string(kind[0] == 'B' ? "bin" : "text") + "." + kind;
          measure(label, repeat, [&](std::uint64_t* bytes) {
            const double s = runTransfer(name, qx::kEolDef, dest, bytes);
            qx::platform::removeFile("received");
            return s;
          });
        }
      }
    }
  }
  for (const char* dest : {"/dev/null", "received.plain"}) {
    std::snprintf(label, sizeof label, "plain TCP copy -> %s",
                  dest[0] == '/' ? "/dev/null" : "file");
    if (std::string(label).find(filter) == std::string::npos) continue;
    measure(label, repeat, [&](std::uint64_t* bytes) {
      const double s = runPlain("bin", dest, bytes);
      qx::platform::removeFile("received.plain");
      return s;
    });
  }
  qx::platform::removeFile("received.plain");
  qx::platform::removeFile("bin");
  qx::platform::removeFile("text");
  qx::platform::changeDir("/");
  qx::platform::removeEmptyDirectory(dir);
  return 0;
}
