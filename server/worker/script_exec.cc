#include "server/worker/script_exec.h"

#include <chrono>
#include <utility>

#include "common/trace.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "server/worker/build_env.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";

constexpr char kShell[] = "/bin/sh";
constexpr char kInterpreter[] = "vtperl";
constexpr char kInterpreterDir[] = "/Vantor/bin";
constexpr std::size_t kMaxDudText = 1000;
// Grace between SIGTERM and SIGKILL when the time limit ends a build.
constexpr int kKillGraceMs = 2000;

using Clock = std::chrono::steady_clock;

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

bool pathHasInterpreterDir(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (path.substr(start, end - start).find(kInterpreterDir) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `deadline` at most for the child to end, the client to hang up
// or a signal. {ended (look with wait(0)), the client is gone}.
std::pair<bool, bool> waitForChange(platform::Process& child, int client_socket,
                                    Clock::time_point deadline) {
  const int left = msLeft(deadline);
  if (child.waitFd() >= 0) {
    platform::Result<platform::ChildOrPeer> ev =
        platform::waitChildOrHangup(child.waitFd(), client_socket, left);
    if (ev.ok()) return {ev->child_ended, ev->peer_gone};
  }
  // No pidfd: look at both in short steps.
  constexpr int kStepMs = 100;
  platform::Result<int> code = child.wait(left < kStepMs ? left : kStepMs);
  (void)code;  // looked at again by the caller
  return {true, client_socket >= 0 && platform::peerHungUp(client_socket)};
}

// Starts the command and waits for it; the output descriptor is already
// open.
int execute1(const std::string& command, int& rc, int time_limit, int out_fd, RunWatch& watch) {
  if (command.empty()) {
    rc = 0;
    QX_TRACE(kTraceSource, "Exit: execute1 - command is empty");
    return kRunEnded;
  }
  std::vector<std::string> argv;
  switch (chooseArgForm(command)) {
    case ArgForm::kInterpreter: {
      auto path = platform::getEnv("PATH");
      if (!path) {
        rc = -1;
        QX_TRACE(kTraceSource, "Can not find PATH environment variable definition.");
        return kRunFailed;
      }
      if (!pathHasInterpreterDir(*path)) {
        rc = -1;
        // Printed as the standard error print would, into the build output.
        // The text names the directory with "\\" on purpose: build logs and
        // tools match it as it stands.
        std::string text =
            "Can not get vantor '\\Vantor\\bin' directory from 'PATH' environment variable. "
            "Please define.: " +
            platform::errorText(platform::lastErrno()) + "\n";
        platform::writeAll(out_fd, text.data(), text.size());
        return kRunFailed;
      }
      argv.push_back(kInterpreter);
      for (std::string& part : splitAtBlanks(command)) argv.push_back(std::move(part));
      break;
    }
    case ArgForm::kParameters: {
      std::string params;
      if (!collectDudParameters(buildVariables(), params)) {
        rc = -1;
        return kRunFailed;
      }
      argv = {kShell, "-c", command + " " + params};
      break;
    }
    case ArgForm::kShell:
      argv = {kShell, "-c", command};
      break;
  }

  // Children the caller had before the run are not the build's.
  const std::vector<int> spare = platform::ownChildren();
  // Caught from before the start, so a stop cannot leave the build behind.
  platform::StopSignals stop;
  const Clock::time_point start = Clock::now();
  const std::optional<std::vector<std::string>> env = buildEnvironment();
  platform::Result<platform::Process> spawned =
      platform::Process::spawn(argv, out_fd, env ? &*env : nullptr);
  if (!spawned.ok()) {
    const int err = spawned.error().code;
    // "spawnvp" stays in the trace: administrators search for that name.
    QX_TRACE(kTraceSource, "spawnvp failed with errCode: %d; %s", err,
             platform::errorText(err).c_str());
    rc = -1;
    return kRunFailed;
  }
  platform::Process child = std::move(spawned).value();
  const int group = child.pid();
  // Ends the command, if it still runs, and whatever it left behind.
  auto endBuild = [&] {
    child.killGroup(kKillGraceMs);
    int n = platform::endBuildProcesses(group, spare, kKillGraceMs);
    if (n > 0) QX_TRACE(kTraceSource, "Ended %d process(es) the build left running", n);
  };
  // The end of the command, a hang-up of the client and a stop signal are
  // noticed at once; the time limit is checked once a second, as the limit
  // in whole minutes has always been.
  for (long check = 1;; ++check) {
    Clock::time_point next = start + std::chrono::seconds(check);
    for (;;) {
      auto [maybe_ended, client_gone] = waitForChange(child, watch.client_socket, next);
      if (stop.received() != 0) {
        watch.stop_signal = stop.received();
        QX_TRACE(kTraceSource, "Stop signal %d: ending the build", watch.stop_signal);
        rc = -1;
        endBuild();
        return kRunStopped;
      }
      if (maybe_ended) {
        platform::Result<int> code = child.wait(0);
        if (!code.ok()) {
          rc = code.error().code;
          QX_TRACE(kTraceSource, "Command ended - lastError=%d", rc);
          endBuild();
          return kRunEnded;
        }
        if (*code != platform::kStillRunning) {
          rc = *code;
          QX_TRACE(kTraceSource, "Command ended - status=%d", rc);
          endBuild();
          return kRunEnded;
        }
      }
      if (client_gone) {
        QX_TRACE(kTraceSource, "The client hung up while the build ran: ending the build");
        rc = -1;
        endBuild();
        return kRunClientGone;
      }
      if (Clock::now() >= next) break;
    }
    long elapsed_s =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (time_limit != 0 && elapsed_s / 60 >= time_limit) {
      QX_TRACE(kTraceSource, "Command timed out");
      // Kept as it reads on every platform: administrators search for it.
      QX_TRACE(kTraceSource, "Terminating Windows process");
      rc = -1;
      endBuild();
      return kRunTimedOut;
    }
  }
}

}  // namespace

std::string SubstituteEnvVars(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "$(") == 0) {
      std::size_t close = text.find(')', i + 2);
      if (close == std::string::npos) {
        out += '$';
        ++i;
        continue;
      }
      std::string name = text.substr(i + 2, close - i - 2);
      auto value = name.empty() ? std::nullopt : platform::getEnv(name.c_str());
      if (value) {
        out += *value;
      } else {
        out.append(text, i, close + 1 - i);
      }
      i = close + 1;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

ArgForm chooseArgForm(const std::string& command) {
  if (command.find("PEL") != std::string::npos || command.find("pel") != std::string::npos)
    return ArgForm::kInterpreter;
  if (command.find("INP") != std::string::npos || command.find("inp") != std::string::npos)
    return ArgForm::kParameters;
  return ArgForm::kShell;
}

bool collectDudParameters(const std::vector<std::string>& build_vars, std::string& out) {
  out.clear();
  for (const std::string& entry : build_vars) {
    if (entry.compare(0, 4, "DUD_") != 0) continue;
    // Only the first five characters name the variable read (peers rely on
    // it), so DUD_10 is read as DUD_1.
    std::string name = entry.substr(0, 5);
    auto value = platform::getEnv(name.c_str());
    if (!value) continue;  // an empty DUD_ value removed the variable
    if (out.size() + value->size() + 1 > kMaxDudText - 1) {
      QX_TRACE(kTraceSource, "dudStr:'%s' exceeds max length:1000\n", out.c_str());
      return false;
    }
    out += *value;
    out += ' ';
  }
  return true;
}

int execute(const std::string& command, int& rc, const char* out_file, int time_limit) {
  RunWatch none;
  return execute(command, rc, out_file, time_limit, none);
}

int execute(const std::string& command, int& rc, const char* out_file, int time_limit,
            RunWatch& watch) {
  // The output goes to the file in the child only: the worker's own standard
  // output and error stay as they are.
  platform::Result<platform::UniqueFd> out =
      platform::openFile(out_file, platform::kOpenWrite | platform::kOpenCreate, 0600);
  if (!out.ok()) {
    QX_TRACE(kTraceSource, "Can't open outfile '%s'", out_file);
    return kRunFailed;
  }
  return execute1(command, rc, time_limit, out->get(), watch);
}

}  // namespace qx
