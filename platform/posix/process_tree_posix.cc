#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/posix/sys_call.h"
#include "platform/process_tree.h"

namespace qx::platform {

using posix::fail;

namespace {

using Clock = std::chrono::steady_clock;

struct ProcEntry {
  int ppid = 0;
  int pgid = 0;
  bool zombie = false;
};

// The parent, group and state of `pid` from /proc/<pid>/stat; false when
// it has ended meanwhile.
bool readProcEntry(long pid, ProcEntry& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name sits in parentheses and may hold blanks or ')':
  // the fields go on after the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0;
  int pgid = 0;
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgid) != 3) return false;
  out = ProcEntry{ppid, pgid, state == 'Z'};
  return true;
}

// One look at every process: its parent, group and whether it is a zombie.
// A process that ends while it is read is left out.
std::map<int, ProcEntry> readProcTable() {
  std::map<int, ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcEntry entry;
    if (readProcEntry(pid, entry)) table[static_cast<int>(pid)] = entry;
  }
  ::closedir(dir);
  return table;
}

// The children of `pid` (of all its threads) from /proc/<pid>/task/*/children;
// false when the system has no such files.
bool readChildren(int pid, std::vector<int>& out) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return errno == ENOENT;  // ended meanwhile
  bool found = true;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%.20s/children", pid, e->d_name);
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
      if (errno != ENOENT) continue;  // the thread ended meanwhile
      // Without the children files, only the whole table can tell.
      char probe[96];
      std::snprintf(probe, sizeof probe, "/proc/%d/task/%.20s", pid, e->d_name);
      if (::access(probe, F_OK) == 0) found = false;
      continue;
    }
    int child = 0;
    while (std::fscanf(f, "%d", &child) == 1) out.push_back(child);
    std::fclose(f);
  }
  ::closedir(dir);
  return found;
}

// The table of `root`'s descendants (and of nothing else), read from the
// children files: a handful of reads, however many processes the system
// runs. Falls back to the whole table when the system has no such files.
std::map<int, ProcEntry> readTreeTable(int root) {
  std::map<int, ProcEntry> table;
  std::vector<int> todo{root};
  // Bounded: each process is entered once (a pid seen again is skipped).
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    std::vector<int> kids;
    if (!readChildren(p, kids)) return readProcTable();
    for (int kid : kids) {
      ProcEntry entry;
      if (table.count(kid) != 0 || !readProcEntry(kid, entry)) continue;
      // A pid reused meanwhile by another process is not this one's child.
      if (entry.ppid != p) continue;
      table[kid] = entry;
      todo.push_back(kid);
    }
  }
  return table;
}

// The descendants of `root` in `table`, not descending below `spare`.
std::set<int> subtree(const std::map<int, ProcEntry>& table, int root, const std::set<int>& spare) {
  std::map<int, std::vector<int>> children;
  for (const auto& [pid, e] : table) children[e.ppid].push_back(pid);
  std::set<int> out;
  std::vector<int> todo{root};
  // Bounded by the table: each process is visited once.
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (int c : it->second) {
      if (spare.count(c) != 0 || !out.insert(c).second) continue;
      todo.push_back(c);
    }
  }
  return out;
}

void sleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

volatile sig_atomic_t g_stop_signal = 0;
int g_stop_depth = 0;  // StopSignals objects alive (one thread)
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_old_stop_actions[3];

extern "C" void onStopSignal(int sig) { g_stop_signal = sig; }

}  // namespace

const int kSignalTerminate = SIGTERM;

Status becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail("prctl");
  return {};
}

std::vector<int> ownChildren() {
  const int self = static_cast<int>(::getpid());
  std::vector<int> out;
  for (const auto& [pid, e] : readTreeTable(self)) {
    if (e.ppid == self) out.push_back(pid);
  }
  return out;
}

std::vector<int> descendantsOf(int root) {
  std::map<int, ProcEntry> table = readTreeTable(root);
  std::vector<int> out;
  for (int pid : subtree(table, root, {})) {
    if (!table[pid].zombie) out.push_back(pid);
  }
  return out;
}

int endBuildProcesses(int group, const std::vector<int>& spare, int grace_ms) {
  const int self = static_cast<int>(::getpid());
  const std::set<int> spared(spare.begin(), spare.end());
  std::set<int> signalled;
  // One pass: signals every live target not yet given `sig` in this phase,
  // reaps the caller's children among the targets that have ended, and
  // tells how many targets still live.
  auto pass = [&](int sig, std::set<int>& given) {
    // Every process of the build is the caller's descendant (it is their
    // subreaper), so the caller's tree holds the group's members too.
    std::map<int, ProcEntry> table = readTreeTable(self);
    std::set<int> targets = subtree(table, self, spared);
    if (group > 0) {
      for (const auto& [pid, e] : table) {
        if (e.pgid == group && pid != self && spared.count(pid) == 0) targets.insert(pid);
      }
    }
    int alive = 0;
    for (int pid : targets) {
      const ProcEntry& e = table[pid];
      if (e.zombie) {
        if (e.ppid == self) ::waitpid(pid, nullptr, WNOHANG);
        continue;
      }
      ++alive;
      if (given.insert(pid).second) {
        ::kill(pid, sig);
        signalled.insert(pid);
      }
    }
    return alive;
  };

  std::set<int> termed;
  if (group > 0) ::kill(-group, SIGTERM);
  int alive = pass(SIGTERM, termed);
  const auto grace_end = Clock::now() + std::chrono::milliseconds(grace_ms);
  while (alive > 0 && Clock::now() < grace_end) {
    sleepMs(20);
    alive = pass(SIGTERM, termed);
  }
  const auto kill_end = Clock::now() + std::chrono::seconds(5);
  while (alive > 0 && Clock::now() < kill_end) {
    if (group > 0) ::kill(-group, SIGKILL);
    std::set<int> killed;  // every live target again: SIGKILL cannot be ignored
    alive = pass(SIGKILL, killed);
    if (alive > 0) sleepMs(10);
  }
  // Those killed in the last pass end at once; reap the caller's own
  // children among them (waitpid fails at once for the others).
  for (int tries = 0; tries < 100; ++tries) {
    bool waiting = false;
    for (int pid : signalled) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) waiting = true;
    }
    if (!waiting) break;
    sleepMs(10);
  }
  return static_cast<int>(signalled.size());
}

int DescendantEnder::step(const std::vector<int>& spare) {
  const int self = static_cast<int>(::getpid());
  const std::set<int> spared(spare.begin(), spare.end());
  std::map<int, ProcEntry> table = readTreeTable(self);
  const auto now = Clock::now();
  constexpr auto kGiveUp = std::chrono::seconds(5);
  int alive = 0;
  for (int pid : subtree(table, self, spared)) {
    const ProcEntry& e = table[pid];
    if (e.zombie) {
      if (e.ppid == self) ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    auto [at, first] = termed_.emplace(pid, now);
    if (first) {
      ::kill(pid, SIGTERM);
    } else if (now - at->second >= grace_) {
      if (now - at->second >= grace_ + kGiveUp) continue;
      ::kill(pid, SIGKILL);
    }
    ++alive;
  }
  return alive;
}

StopSignals::StopSignals() {
  if (g_stop_depth++ > 0) return;
  g_stop_signal = 0;
  struct sigaction act {};
  act.sa_handler = onStopSignal;
  ::sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &act, &g_old_stop_actions[i]);
  }
}

StopSignals::~StopSignals() {
  if (--g_stop_depth > 0) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &g_old_stop_actions[i], nullptr);
  }
}

int StopSignals::received() const { return g_stop_signal; }

bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Result<ChildOrPeer> waitChildOrHangup(int wait_fd, int socket_fd, int timeout_ms) {
  // POLLRDHUP without POLLIN: a request the client has already sent does
  // not wake the wait, its closing does.
  pollfd p[2] = {{wait_fd, POLLIN, 0}, {socket_fd, POLLRDHUP, 0}};
  ChildOrPeer out;
  int n = ::poll(p, 2, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return out;
    return fail("poll");
  }
  out.child_ended = wait_fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  out.peer_gone = socket_fd >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return out;
}

}  // namespace qx::platform
