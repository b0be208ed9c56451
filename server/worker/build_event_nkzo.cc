#include "server/worker/build_event_nkzo.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/file_util.h"
#include "common/msg.h"
#include "common/msg_ids.h"
#include "common/qx_exception.h"
#include "common/trace.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/user.h"
#include "protocol/file_transfer.h"
#include "protocol/wire_name.h"
#include "server/common/build_dir_names.h"
#include "server/common/server_settings.h"
#include "server/worker/build_env.h"
#include "server/worker/script_exec.h"
#include "server/worker/worker_paths.h"

namespace qx {
namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldw";

// How long a busy named build directory is waited for, and how often it is
// tried meanwhile.
constexpr std::uint64_t kDirLockGraceMs = 5000;
constexpr int kDirLockRetryMs = 20;

// Joins a directory and a relative or '/'-led path with one separator.
std::string joinPath(const std::string& dir, const std::string& rest) {
  std::string r = rest;
  while (!r.empty() && r[0] == '/') r.erase(0, 1);
  if (dir.empty() || dir.back() == '/') return dir + r;
  return dir + "/" + r;
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? lexicallyClean(path) : lexicallyClean(p.string());
}

// True when `inner` is `outer` or lies below it (both clean and absolute).
bool isWithin(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// A builder message that shows a file list or the command. The message
// buffer holds 31000 bytes and would cut a long list (and its closing line
// end), so a long insert is formatted into a buffer of its own size.
std::string wholeMessage(int number, const std::string& insert) {
  constexpr std::size_t kSlack = 256;
  if (insert.size() + kSlack < kMsgBufferSize) return msgGet(number, insert);
  const char* format = msgDefaultText(number);
  const MsgArg args[] = {MsgArg(insert), MsgArg(nullptr)};
  std::string out;
  std::size_t capacity = std::strlen(format) + insert.size() + kSlack;
  // A catalog text may use the insert more than once: grow until it fits.
  for (int tries = 0; tries < 8; ++tries, capacity *= 2) {
    out.assign(capacity, '\0');
    std::size_t n = msgFormatText(out.data(), out.size(), format, args, 1);
    out.resize(n);
    if (n + 8 < capacity) break;
  }
  return out;
}

}  // namespace

BuildEventNKZO::BuildEventNKZO(int socket) : BuildEvent(socket) {}

BuildEventNKZO::~BuildEventNKZO() = default;

void BuildEventNKZO::setBdir() {
  start_dir_ = platform::currentDir();
  if (start_dir_.size() > 1 && start_dir_.back() == '/') start_dir_.pop_back();
  dir_entered_ = 0;
  requested_dir_ =
      WireName(request_ ? request_->buildDirectory : std::string()).withLocalSeparators().text();
  const int options = request_ ? request_->buildOptions : 0;

  if (requested_dir_.empty()) {
    build_dir_ = joinPath(start_dir_, defaultBuildDirStem(platform::processId()));
    // The name is predictable: another user may have taken it, and a
    // leftover of ours may not go away. Either way the build gets another
    // free name with the same stem, made afresh (never one that existed).
    if (!makeOwnDefaultDir(build_dir_)) {
      QX_TRACE(kTraceSource, "Failed to create specified directory- %s . Build Job rejected.",
               build_dir_.c_str());
      raiseMsgCoded(msg::kCannotCreateDir, build_dir_);
    }
  } else {
    if ((options & kBuildOptionA) == 0 ||
        (requested_dir_[0] != '/' && requested_dir_.find(':') == std::string::npos)) {
      requested_dir_ = joinPath(start_dir_, requested_dir_);
    }
    build_dir_ = requested_dir_;
    // A ".." could place the build, and its removal, outside where the
    // request says.
    if (hasDotDot(requested_dir_)) {
      QX_TRACE(kTraceSource, "Failed to create specified directory- %s . Build Job rejected.",
               build_dir_.c_str());
      raiseMsgCoded(msg::kCannotCreateDir, build_dir_);
    }
    // One build at a time in a named directory: a second would mix its
    // files and output with the first's, or remove the directory under it.
    // A busy directory is most often the same user's previous build, whose
    // worker lets it go (with -lc: removes it) a moment after its last
    // answer while the next build is already here. That moment is waited
    // out, bounded, before the directory counts as in use.
    const std::uint64_t give_up = platform::monotonicMillis() + kDirLockGraceMs;
    platform::Result<platform::UniqueFd> lock = claimNamedDir();
    while (!(lock.ok() && lock->valid()) && platform::monotonicMillis() < give_up &&
           (lock.ok() || lock.error().code == platform::kErrWouldBlock ||
            lock.error().code == platform::kErrNotFound)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kDirLockRetryMs));
      lock = claimNamedDir();
    }
    if (!lock.ok() || !lock->valid()) {
      QX_TRACE(kTraceSource, "The build directory %s is in use: %s", build_dir_.c_str(),
               lock.ok() ? "locked" : platform::describe(lock.error()).c_str());
      raiseMsgCoded(msg::kBuildDirInUse, build_dir_);
    }
    dir_lock_ = std::move(lock).value();
  }
  QX_TRACE(kTraceSource, "$$$ buildDir=%s", build_dir_.c_str());
  CD(build_dir_);
  dir_entered_ = 1;
}

platform::Result<platform::UniqueFd> BuildEventNKZO::claimNamedDir() {
  std::string path = build_dir_;
  if (makePath(path, 0755) != 0) {
    QX_TRACE(kTraceSource, "Failed to create specified directory- %s . Build Job rejected.",
             build_dir_.c_str());
    QX_TRACE(kTraceSource, "makePath failed for %s in setBdir function", build_dir_.c_str());
    rejectBuildDir();
  }
  // A user who logged on builds only in a directory of his own: another
  // user's directory would let that user read the inputs or change what
  // is built.
  if (serverSettings().auth_mode != 0) {
    platform::Result<platform::FileStatus> st = platform::statPath(build_dir_);
    if (st.ok() && st->uid != platform::effectiveUid()) {
      QX_TRACE(kTraceSource, "The build directory %s belongs to another user",
               build_dir_.c_str());
      rejectBuildDir();
    }
  }
  return platform::lockDirectory(build_dir_);
}

bool BuildEventNKZO::makeOwnDefaultDir(std::string& path) {
  const std::string stem = path;
  const std::uint32_t me = platform::effectiveUid();
  for (int n = 0; n < kDefaultBuildDirNames; ++n) {
    const std::string candidate = numberedName(stem, n);
    platform::Result<platform::FileStatus> old = platform::linkStatus(candidate);
    if (old.ok()) {
      // A leftover of ours is removed; anything else is not touched.
      if (old->is_directory && !old->is_symlink && old->uid == me) removeDirectory(candidate);
      if (platform::linkStatus(candidate).ok()) {
        QX_TRACE(kTraceSource, "%s is taken; trying the next name", candidate.c_str());
        continue;
      }
    }
    // mkdir fails when the name exists: nobody can slip a directory (or a
    // link to one) of theirs in between.
    platform::Status made = platform::makeDirectory(candidate, 0755);
    if (!made.ok()) {
      QX_TRACE(kTraceSource, "mkdir %s: %s", candidate.c_str(),
               platform::describe(made.error()).c_str());
      if (made.error().code == platform::kErrExists) continue;
      return false;
    }
    platform::Result<platform::FileStatus> st = platform::linkStatus(candidate);
    if (!st.ok() || !st->is_directory || st->is_symlink || st->uid != me) continue;
    path = candidate;
    return true;
  }
  return false;
}

void BuildEventNKZO::rejectBuildDir() {
  FileUtil fu(kSystemUnix);
  std::optional<std::string> owner = fu.getOwner(build_dir_);
  if (!owner) {
    QX_TRACE(kTraceSource, "Failed to get the owner of directory %s", build_dir_.c_str());
    raiseMsgCoded(msg::kCannotCreateDir, build_dir_);
  }
  QX_TRACE(kTraceSource, "Failed to make directory %s, directory owner is %s",
           build_dir_.c_str(), owner->c_str());
  raiseMsgCoded(msg::kDirExistsOwner, build_dir_, *owner);
}

void BuildEventNKZO::putBuildVars() {
  // The variables hold the names without kinds, one blank apart; the
  // builder messages one name a line. KDU_OUTPUT keeps "%20" for a blank.
  auto bare = [](const std::string& list) { return WireName::replaceKindMarks(list, ""); };
  auto shown = [](const std::string& list) {
    return WireName::decodeBlanks(WireName::replaceKindMarks(list, "\n"));
  };
  bldputenv2("KDU_INPUT", WireName::decodeBlanks(bare(input_list_)).c_str(), 0);
  if (!input_list_.empty()) {
    result_->appendBuilderMessages(wholeMessage(msg::kInputFiles, shown(input_list_)).c_str());
  }
  bldputenv2("KDU_BUILD_USER", build_user_.c_str(), 0);
  bldputenv2("KDU_OUTPUT", bare(output_list_).c_str(), 0);
  if (!output_list_.empty()) {
    result_->appendBuilderMessages(wholeMessage(msg::kOutputFiles, shown(output_list_)).c_str());
  }
  bldputenv2("KDU_DEP", WireName::decodeBlanks(bare(dep_list_)).c_str(), 0);
  if (!dep_list_.empty()) {
    result_->appendBuilderMessages(wholeMessage(msg::kDependentFiles, shown(dep_list_)).c_str());
  }
  bldputenv2("KDU_LOCATION", build_dir_.c_str(), 0);
  std::string parms = request_ ? request_->buildParameters.value_or("") : std::string();
  bldputenv2("KDU_BUILDERPARMS", parms.c_str(), 0);
  bldputenv2("BUILDERPARMS", parms.c_str(), 0);
}

void BuildEventNKZO::receiveBuildScript() {
  if (request_->buildScriptFileType == kScriptNone) return;
  std::string transfer = request_->buildScriptFileName +
                         (request_->buildScriptFileType == kScriptText ? kKindText : kKindBinary);
  const std::string& local_name = request_->buildScript;
  if (!WireName(local_name).staysInside(kWorkerCheckRules)) {
    QX_TRACE(kTraceSource, "Refusing build script '%s': its path leaves the build directory",
             local_name.c_str());
    raiseMsgCoded(msg::kFileWriteError,
                  local_name.empty() ? WireName(transfer).withoutKind().text() : local_name);
  }
  std::string written;
  FilePtr file = openfile4write(local_name, &written);
  file_in_transfer_ = std::make_unique<FileBulkPacket>(transfer, std::move(file));
  try {
    file_in_transfer_->recvBulk(socket_, 1, nullptr, host_cp_.c_str(), client_cp_.c_str());
  } catch (...) {
    file_in_transfer_.reset();
    throw;
  }
  record_.bytes_in += file_in_transfer_->bytesWritten;
  file_in_transfer_.reset();
  // The script that was sent is what the command names: it must run.
  platform::changeMode(written, 0755);
}

void BuildEventNKZO::executeBuildScript() {
  QX_TRACE(kTraceSource, "Enter %s", "executeBuildScript");
  std::string command = request_->buildScript;
  if (request_->buildParameters && !request_->buildParameters->empty())
    command += " " + *request_->buildParameters;
  command = SubstituteEnvVars(command);
  QX_TRACE(kTraceSource, "command = '%s'", command.c_str());
  result_->appendBuilderMessages(wholeMessage(msg::kCommand, command).c_str());

  removeFileRetry(kScriptOutputFile);
  removeFileRetry(kScriptTempFile);

  // The build directory comes last on the build's PATH: a script that was
  // sent runs by its name from there, while sh, make or install always mean
  // the system's programs, even when the build sends or makes a file of
  // that name. Set around the run only, so the restoring of the request's
  // variables is not disturbed. The interpreter form is left alone: it
  // checks the build's own PATH (set at all, holding the interpreter's
  // directory), and the interpreter gets the script as an argument, found
  // in the current directory anyway.
  std::optional<std::string> old_path = platform::getEnv("PATH");
  const bool append = chooseArgForm(command) != ArgForm::kInterpreter;
  if (append) {
    std::string build_path = pathWithBuildDirLast(old_path.value_or(std::string()), build_dir_);
    platform::setEnv("PATH", build_path.c_str());
  }
  // The operator's cap on the time limit applies to a request without a
  // limit or with a larger one; the build's messages say so.
  const int time_limit = appliedTimeLimit(request_->timeout, limits_.max_time_limit);
  if (time_limit != request_->timeout) {
    const std::string requested = request_->timeout == 0
                                      ? std::string("0 (none)")
                                      : std::to_string(request_->timeout) + " minutes";
    QX_TRACE(kTraceSource, "Time limit %d capped to %d", request_->timeout, time_limit);
    result_->appendBuilderMessages(
        msgGet(msg::kTimeLimitCapped, requested, std::to_string(time_limit)));
  }
  int rc = -1;
  RunWatch watch;
  watch.client_socket = socket_;
  int outcome = execute(command, rc, kScriptOutputFile, time_limit, watch);
  if (append) {
    if (old_path) {
      platform::setEnv("PATH", old_path->c_str());
    } else {
      platform::unsetEnv("PATH");
    }
  }
  QX_TRACE(kTraceSource, "exec_rc=%d, rc =%d", outcome, rc);
  if (outcome == kRunClientGone) raiseMsgCoded(msg::kClientConnBroken);
  if (outcome == kRunStopped) raiseMsgCoded(msg::kWorkerStopped, watch.stop_signal);

  bool succeeded = false;
  if (outcome == kRunEnded) {
    succeeded = compareRC(rc) == 1;
  } else if (outcome == kRunTimedOut) {
    QX_TRACE(kTraceSource, "Timed-out");
    result_->appendBuilderMessages(msgGet(msg::kTimeLimit, std::to_string(time_limit)));
  } else {
    QX_TRACE(kTraceSource, "Can't exec");
    result_->appendBuilderMessages(msgGet(msg::kUnknownExecError));
  }
  result_->appendBuilderMessages(msgGet(msg::kScriptOutputBegin));
  appendCapturedOutput(kScriptOutputFile);
  result_->appendBuilderMessages(msgGet(msg::kScriptOutputEnd));
  QX_TRACE(kTraceSource, "builderRC=%d", succeeded ? 1 : 0);
  result_->success = succeeded ? 1 : 0;
  QX_TRACE(kTraceSource, "Exit %s", "executeBuildScript");
}

void BuildEventNKZO::appendCapturedOutput(const char* path) {
  platform::Result<platform::UniqueFd> in = platform::openFile(path, platform::kOpenRead);
  if (!in.ok()) return;
  const std::uint64_t size = platform::statPath(path).valueOr({}).size;
  const OutputWindow window = outputWindow(size, limits_.max_build_output);
  std::string& messages = result_->builderMessages;
  // Room for the left-out line and the closing line too: a string that
  // outgrows its room doubles it, holding the output twice while it moves.
  constexpr std::size_t kLinesAround = 4096;
  try {
    messages.reserve(messages.size() + window.head + window.tail + kLinesAround);
  } catch (const std::exception&) {
    QX_TRACE(kTraceSource, "Insufficient memory for builder_messages");
    return;
  }
  // Read in pieces straight into the result: never more of the output in
  // memory than the result carries.
  auto copy = [&](std::uint64_t offset, std::size_t count) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (count > 0) {
      const std::size_t at = messages.size();
      const std::size_t want = count < kPiece ? count : kPiece;
      messages.resize(at + want);
      platform::Result<std::size_t> got =
          platform::readAt(in->get(), messages.data() + at, want, offset);
      const std::size_t n = got.ok() ? *got : 0;
      messages.resize(at + n);
      if (n == 0) return;
      offset += n;
      count -= n;
    }
  };
  copy(0, window.head);
  if (window.left_out > 0) {
    QX_TRACE(kTraceSource, "Build output of %llu bytes: %zu bytes left out",
             static_cast<unsigned long long>(size), window.left_out);
    result_->appendBuilderMessages(msgGet(msg::kOutputLeftOut, std::to_string(window.left_out),
                                          std::to_string(limits_.max_build_output)));
    copy(size - window.tail, window.tail);
  }
}

void BuildEventNKZO::eraseOutputFiles() {
  for (const std::string& entry : request_->outputFiles) {
    QX_TRACE(kTraceSource, "   Erasing output file: %s", entry.c_str());
    // The file is fetched under its blank name later, so that is the stale
    // one to erase.
    const std::string path = WireName(entry).withBlanks().localPath(kEraseRules);
    if (isInsidePath(path)) {
      QX_TRACE(kTraceSource, "Removing %s", path.c_str());
      removeFileRetry(path);
    } else {
      QX_TRACE(kTraceSource, "Not removing %s: it leaves the build directory", path.c_str());
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string base = path.substr(slash + 1);
      if (isInsidePath(base)) {
        QX_TRACE(kTraceSource, "Removing %s", base.c_str());
        removeFileRetry(base);
      }
    }
  }
}

bool BuildEventNKZO::mayRemove(const std::string& dir) const {
  std::string target = canonical(dir);
  std::string start = canonical(start_dir_.empty() ? "/" : start_dir_);
  std::string lex_target = lexicallyClean(dir);
  if (target == "/" || lex_target == "/") return false;
  return !isWithin(start, target) && !isWithin(lexicallyClean(start_dir_), lex_target);
}

void BuildEventNKZO::cleanupBuildDir() {
  if (dir_entered_ != 1) return;
  dir_entered_ = 0;
  const bool requested = request_ && !request_->buildDirectory.empty();
  const bool remove_requested = request_ && (request_->buildOptions & kBuildOptionC) != 0;
  if (requested && !remove_requested) {
    removeFileRetry(joinPath(build_dir_, kScriptOutputFile));
    removeFileRetry(joinPath(build_dir_, kScriptTempFile));
    CD(start_dir_);
    return;
  }
  CD(start_dir_);
  if (!mayRemove(build_dir_)) {
    QX_TRACE(kTraceSource, "Not removing %s: it holds the start directory", build_dir_.c_str());
    return;
  }
  removeDirectory(build_dir_);
}

}  // namespace qx
