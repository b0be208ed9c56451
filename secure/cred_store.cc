/*
 * Keeps per-host, per-user passwords in a text file of whitespace-separated triples: host, user,
 * and the enciphered password as lowercase hex. Passwords are zero-padded to a multiple of eight
 * bytes, enciphered with a key index derived from the real user id, then hex-encoded; decoding
 * reverses this and drops the padding. readEntries parses the whole file and records failures in
 * last_errno_. updateUserDef reads, edits and rewrites the whole file, while find and its wrappers
 * look up one entry and decode it.
 */
#include "secure/cred_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/trace.h"
#include "platform/fs.h"
#include "platform/user.h"
#include "protocol/cipher.h"

namespace qx::secure {

namespace {

constexpr char kTraceSource[] = "\\int\\connectors\\src\\kduspf";

// Every byte up to and including space, control characters too, separates fields in the file.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Host names match without regard to ASCII case, while callers compare user names exactly.
bool sameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A blank inside a field would split it and shift every following triple when the file is read
// back.
bool storableField(std::string_view f) {
  if (f.empty() || f.size() > kMaxField) return false;
  for (char c : f) {
    if (isBlank(c)) return false;
  }
  return true;
}

const char* envDir(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the next candidate is tried.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// The result is always even: uid 1001 gives 1001 % 252 = 245, and clearing the low bit makes it
// 244.
int accountKeyIndex() { return static_cast<int>(platform::realUserId() % 252) & ~1; }

std::string credentialsDirectory() {
  for (const char* name : {"RI_DARE_DORA_RID", "USERPROFILE", "HOME"}) {
    if (const char* v = envDir(name)) return v;
  }
  return platform::homeDirectory();
}

std::string encodePassword(std::string_view password, int key_index) {
  size_t padded = (password.size() + 7) / 8 * 8;
  // An empty password still fills one block; a 10-byte password pads to 16 bytes and yields 32 hex
  // digits.
  if (padded == 0) padded = 8;
  std::string bytes(padded, '\0');
  std::memcpy(bytes.data(), password.data(), password.size());
  Encipher(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key_index);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

std::string decodePassword(std::string_view hex, int key_index) {
  std::string bytes(hex.size() / 2, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) {
    unsigned v = 0;
    for (char c : {hex[2 * k], hex[2 * k + 1]}) {
      v *= 16;
      if (c >= '0' && c <= '9') v += static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v += static_cast<unsigned>(c - 'a' + 10);
    }
    bytes[k] = static_cast<char>(v & 0xff);
  }
  Decipher(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key_index);
  // Stopping at the first zero byte removes the padding that encodePassword added.
  return std::string(bytes.c_str());  // up to the first zero byte
}

CredStore::CredStore(std::string file_name) {
  // A name containing "/" is used as the path as it stands; otherwise the name is placed in
  // credentialsDirectory.
  if (file_name.find('/') != std::string::npos) {
    path_ = std::move(file_name);
  } else {
    path_ = credentialsDirectory() + "/" + file_name;
  }
}

bool CredStore::readEntries(std::vector<Entry>& out) {
  out.clear();
  // errno is cleared first so a stale value is not reported; when the open fails without setting
  // it, ENOENT is recorded.
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    last_errno_ = errno != 0 ? errno : ENOENT;
    return false;
  }
  // Any white space separates fields; every three fields make one entry, as
  // the file has always been read. A field over kMaxField makes its entry
  // unusable (kept as it is when the file is rewritten, never matched).
  std::string fields[3];
  int have = 0;
  std::string token;
  char c;
  auto flush = [&]() {
    if (token.empty()) return;
    fields[have++] = std::move(token);
    token.clear();
    if (have == 3) {
      bool usable = fields[0].size() <= kMaxField && fields[1].size() <= kMaxField &&
                    fields[2].size() <= kMaxField;
      out.push_back(Entry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                          usable});
      have = 0;
    }
  };
  while (in.get(c)) {
    if (isBlank(c)) {
      flush();
    } else {
      token.push_back(c);
    }
  }
  if (in.bad()) {
    last_errno_ = errno != 0 ? errno : EIO;
    out.clear();
    return false;
  }
  // This picks up a last field with no blank after it; fields left short of a full triple are
  // dropped.
  flush();
  return true;
}

int CredStore::updateUserDef(std::string_view host, std::string_view user,
                             std::string_view password, int mode) {
  std::string hex;
  if (mode == kAdd) {
    if (!storableField(host) || !storableField(user)) return kBadField;
    hex = encodePassword(password, accountKeyIndex());
    // The hex text is twice the padded length, so a long password is refused before the file is
    // touched.
    if (hex.size() > kMaxField) return kBadField;
  }
  std::vector<Entry> entries;
  // No file yet gives no entries; a file that exists but cannot be read must
  // not be replaced by what little we know.
  if (!readEntries(entries) && last_errno_ != ENOENT) {
    QX_TRACE(kTraceSource, "error opening user def file %s errno = %i\n", path_.c_str(),
             last_errno_);
    return kWriteFailed;
  }

  int result = kDone;
  std::string text;
  if (mode == kAdd) {
    bool replaced = false;
    for (Entry& e : entries) {
      if (e.usable && sameHost(e.host, host) && e.user == user) {
        e.password = hex;
        replaced = true;
        break;
      }
    }
    // A replaced entry keeps its place in the file, and a new pair goes to the end; only the first
    // match is replaced.
    if (!replaced) entries.push_back(Entry{std::string(host), std::string(user), hex, true});
    for (const Entry& e : entries) text += e.host + " " + e.user + " " + e.password + "\n";
  } else {
    bool removed = false;
    for (const Entry& e : entries) {
      // Every matching usable entry is dropped, and unusable entries are written back unchanged.
      if (e.usable && sameHost(e.host, host) && e.user == user) {
        removed = true;
        continue;
      }
      text += e.host + " " + e.user + " " + e.password + "\n";
    }
    result = removed ? kDone : kNotFound;
  }

  // The file is rewritten even when nothing was removed, and kNotFound is returned only after a
  // successful write.
  if (platform::Status st = platform::replaceFilePrivately(path_, text); !st.ok()) {
    const int err = st.code();
    last_errno_ = err;
    QX_TRACE(kTraceSource, "error opening user def file %s errno = %i\n", path_.c_str(), err);
    return kWriteFailed;
  }
  return result;
}

std::optional<std::string> CredStore::find(std::string_view host, std::string_view user,
                                           bool report_to_stdout) {
  std::vector<Entry> entries;
  if (!readEntries(entries)) {
    // find reports to stdout when called from findUserDef2 and to the trace when called from
    // findUserDef.
    if (report_to_stdout) {
      std::printf("INFO: cannot open user def file %s errno = %i\n", path_.c_str(), last_errno_);
      std::fflush(stdout);
    } else {
      QX_TRACE(kTraceSource, "error opening user def file %s errno = %i\n", path_.c_str(),
               last_errno_);
    }
    return std::nullopt;
  }
  for (const Entry& e : entries) {
    if (e.usable && sameHost(e.host, host) && e.user == user) {
      return decodePassword(e.password, accountKeyIndex());
    }
  }
  return std::nullopt;
}

std::optional<std::string> CredStore::findUserDef(std::string_view host, std::string_view user) {
  return find(host, user, false);
}

std::optional<std::string> CredStore::findUserDef2(std::string_view host,
                                                   std::string_view user) {
  // An empty host or user returns nothing without reading the file.
  if (host.empty() || user.empty()) return std::nullopt;
  return find(host, user, true);
}

}  // namespace qx::secure
