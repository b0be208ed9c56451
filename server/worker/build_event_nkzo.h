#pragma once
// BuildEventNKZO: the session's steps for builds on this host: the build
// directory, the build script file, running the script, the build
// variables, erasing old output files, and leaving the build directory.

#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "server/worker/build_event.h"

namespace qx {

// The file that receives the script's standard output and error, and its
// companion that is deleted with it.
inline constexpr char kScriptOutputFile[] = "qxbldtmp.2";
inline constexpr char kScriptTempFile[] = "qxbldtmp.1";

class BuildEventNKZO : public BuildEvent {
 public:
  explicit BuildEventNKZO(int socket);
  ~BuildEventNKZO() override;

  void setBdir() override;
  void receiveBuildScript() override;
  void executeBuildScript() override;
  void putBuildVars() override;
  void eraseOutputFiles() override;

  // Leaves the build directory and removes it where the request says so;
  // does nothing unless the directory was entered.
  void cleanupBuildDir();
  // The build directory (absolute), empty before one was chosen.
  const std::string& buildDir() const { return build_dir_; }

 private:
  // Whether the requested build directory may be removed: never the root,
  // the start directory or a directory above it.
  bool mayRemove(const std::string& dir) const;
  // Raises ZEBW-020 naming the owner of the build directory, or ZEBW-004
  // when it has none.
  [[noreturn]] void rejectBuildDir();
  // Makes a fresh directory of our own for a default build directory named
  // `path` or, when that name is taken, `path`-1, `path`-2 ...; `path`
  // receives the name made. False when none could be made.
  // Makes the named build directory if need be, checks its owner under
  // logon and takes its lock (invalid while another build holds it).
  platform::Result<platform::UniqueFd> claimNamedDir();
  bool makeOwnDefaultDir(std::string& path);
  // Appends the script's captured output to the builder messages: all of it
  // when it fits the operator's cap, else its head and tail with a line
  // between them that says how many bytes were left out.
  void appendCapturedOutput(const char* path);

  std::string build_dir_;
  std::string requested_dir_;
  std::string start_dir_;
  int dir_entered_ = 0;
  // Held while a named build directory is in use (released with the
  // session, after the directory's clean-up).
  platform::UniqueFd dir_lock_;
};

}  // namespace qx
