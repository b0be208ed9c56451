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

bool terminalCooked(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ISIG) != 0;
}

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

}  // namespace qx::platform
