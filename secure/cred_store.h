#pragma once
// The credentials file ".zebSecure": one entry per build-server account,
// "host user password" with the password enciphered under a key chosen from
// the account that runs the process and written as lower-case hex.
// Shared by zebMKSecure (adds and deletes entries) and zebbuild (looks
// passwords up). User and password are kept as given: Linux names and
// passwords are case-sensitive. (Older versions of zebMKSecure stored both in
// capitals; such entries are still read and match their user name in
// capitals, as they always did.) No locking: a write replaces the whole file with what was
// read a moment before, so of two concurrent updates one is lost, but the
// file is never left half-written (a new file is renamed over the old one).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::secure {

// Longest field the file format holds; entries with a longer field are
// ignored when reading and never written.
constexpr std::size_t kMaxField = 1023;

// The key index of the account: (real uid % 252) with the lowest bit cleared.
int accountKeyIndex();

// The directory of the credentials file: RI_DARE_DORA_RID, else USERPROFILE,
// else HOME, else the user's home directory (unset or empty variables are
// skipped).
std::string credentialsDirectory();

// Lower-case hex of the enciphered, zero-padded password. An empty password
// is stored as one enciphered zero block, so the field is never empty.
std::string encodePassword(std::string_view password, int key_index);
// The inverse; characters that are not lower-case hex digits add nothing.
std::string decodePassword(std::string_view hex, int key_index);

class CredStore {
 public:
  enum Mode { kDelete = 1, kAdd = 2 };
  // Results of updateUserDef.
  static constexpr int kDone = 0;
  static constexpr int kNotFound = -1;     // delete found no entry
  static constexpr int kWriteFailed = -2;  // the file could not be replaced
  static constexpr int kBadField = -3;     // empty, blank-holding or too long field

  // `file_name` is placed in credentialsDirectory(); a name holding a "/"
  // is taken as the whole path (tests).
  explicit CredStore(std::string file_name = ".zebSecure");

  const std::string& path() const { return path_; }

  // Adds or replaces (kAdd) or deletes (kDelete) the entry for host (compared
  // without regard to ASCII case) and user (compared exactly).
  int updateUserDef(std::string_view host, std::string_view user,
                    std::string_view password, int mode);

  // The password in clear text of the first matching entry.
  std::optional<std::string> findUserDef(std::string_view host, std::string_view user);
  // As findUserDef; an empty host or user finds nothing, and a file that
  // cannot be opened is reported on standard output.
  std::optional<std::string> findUserDef2(std::string_view host, std::string_view user);

  // errno of the last failed open or write, for messages.
  int lastError() const { return last_errno_; }

 private:
  struct Entry {
    std::string host, user, password;
    bool usable;  // every field within kMaxField
  };
  // Reads all entries; false when the file cannot be opened (errno kept).
  bool readEntries(std::vector<Entry>& out);
  std::optional<std::string> find(std::string_view host, std::string_view user,
                                  bool report_to_stdout);

  std::string path_;
  int last_errno_ = 0;
};

}  // namespace qx::secure
