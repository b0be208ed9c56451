#pragma once
// The logon session process of one logged-on build: zebServer started by the
// dispatcher, as root, with "+S <PAM service> <client address> <pid channel
// fd> <worker argv...>" (kLogonSessionFlag). It opens the build's PAM
// session (pam_setcred, pam_open_session), so limits.conf and the PAM
// environment apply to the build; starts the worker as the user with its
// environment plus the PAM environment; writes the worker's process id to
// the channel; waits for the worker, passing stop signals on to it; closes
// the session and deletes the credentials; and ends with the worker's exit
// status (128 + N when signal N ended it), which the dispatcher reads as the
// worker's own.
//
// A process of its own, freshly started, because session modules act on
// the process that opens the session (pam_limits sets its limits, which the
// worker inherits), which must not be the dispatcher, and PAM must not run
// in a forked copy of the multithreaded dispatcher.

namespace qx {

// Runs the session process; its return value is the process's exit status
// (1 when the session could not be opened or the worker not started: the
// server log says why, and the client's connection is closed).
int runLogonSession(int argc, char** argv);

}  // namespace qx
