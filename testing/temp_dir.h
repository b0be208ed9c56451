#pragma once
// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with all its
// contents when the object goes away.

#include <string>

namespace qx::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes / reads a whole file; reading a missing file, or one whose read
// fails (a process's /proc file once it has ended), gives "".
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace qx::testing
