#pragma once
// The identity of the account that runs the process, and the one file
// operation that must be private to it (the credentials file).

#include <string>
#include <string_view>

namespace qx::platform {

// The real user id of the process.
unsigned realUserId();

// The home directory of the real user from the user database; empty when
// the user has no entry.
std::string homeDirectory();

// The machine's host name (gethostname); empty on failure.
std::string hostName();

// Replaces `path` with `bytes` as one step: the bytes go to a new file
// beside it, created readable and writable by the owner only, flushed to
// disk, then renamed over `path`. On failure `path` is left as it was, the
// new file is removed and the result is the errno of the failing call;
// 0 on success.
int replaceFilePrivately(const std::string& path, std::string_view bytes);

}  // namespace qx::platform
