#pragma once
// Worker mode of zebServer (+H on the command line): puts the build's
// environment in place (TRILL values, USERNAME, USERPROFILE), serves the one
// build session on the inherited socket and ends the process.

#include <string>

namespace qx {

// The USERPROFILE a worker for `user` gets: the old value up to and including
// its last '/', followed by the user name; when the old value is empty, holds
// no '/' or there is no user name, the user's home directory (`home`).
std::string workerUserProfile(const std::string& old_value, const std::string& user,
                              const std::string& home);

// Sets the worker's environment from the settings; exposed for tests.
void setWorkerEnvironment();

// Never returns: exits with 0 after a normal session, -1 after a failure.
[[noreturn]] void runWorker();

}  // namespace qx
