#include "platform/terminal.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace qx::platform {

namespace {

// The settings to restore, for the signal handler. Written only while no
// handler of ours is installed.
termios g_saved;
volatile sig_atomic_t g_saved_fd = -1;

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_old_actions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

extern "C" void restoreAndReraise(int sig) {
  int saved_errno = errno;
  if (g_saved_fd >= 0) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved);
  g_saved_fd = -1;
  // Let the signal end the process as it would have without us.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

RawConsole::RawConsole(int fd) : fd_(fd) {
  termios current{};
  if (g_saved_fd >= 0 || ::tcgetattr(fd, &current) != 0) return;
  g_saved = current;
  termios raw = current;
  // No echo, no line editing, and Ctrl-C arrives as the byte 3 instead of
  // a signal; output processing stays on so "\n" still returns the carriage.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | INLCR | IGNCR);
  raw.c_iflag |= ICRNL;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved_fd = fd;
  struct sigaction act{};
  act.sa_handler = restoreAndReraise;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    ::sigaction(kRestoreSignals[i], &act, &g_old_actions[i]);
  }
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
      ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
    }
    g_saved_fd = -1;
    return;
  }
  active_ = true;
}

RawConsole::~RawConsole() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &g_saved);
  g_saved_fd = -1;
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
  }
}

int readByte(int fd) {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool writeBytes(int fd, const char* data, unsigned long size) {
  unsigned long done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<unsigned long>(n);
  }
  return true;
}

}  // namespace qx::platform

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace qx::platform {

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int PtyProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& dir) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return errno;
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  char name[128] = {};
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return errno;
  // Everything the child needs is prepared before fork: it may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.push_back(*e);
  for (const std::string& e : env) env_store.push_back(e);
  std::vector<char*> envp;
  for (const std::string& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    ::setsid();
    int slave = ::open(name, O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  master_ = std::move(master);
  return 0;
}

bool PtyProcess::type(const std::string& bytes) {
  return writeBytes(master_.get(), bytes.data(), bytes.size());
}

bool PtyProcess::readUntil(const std::string& until, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{master_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[512];
    ssize_t got = ::read(master_.get(), buf, sizeof buf);
    if (got <= 0) return output_.find(until) != std::string::npos;  // terminal closed
    output_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool PtyProcess::terminalCooked() const {
  termios t{};
  if (::tcgetattr(master_.get(), &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ISIG) != 0;
}

int PtyProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), sig);
}

}  // namespace qx::platform
