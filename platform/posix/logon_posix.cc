/*
 * Checks users and opens their sessions through PAM. logonUser runs one transaction (start, set
 * items, authenticate, account check) and ends it, returning a LogonOutcome that names the step
 * that failed. LogonSession::open runs a second transaction without a password: it sets the items,
 * calls initgroups, establishes credentials and opens the session, then keeps the handle with
 * PAM's environment and the process's groups. close undoes this in reverse order. PAM's prompts
 * are answered by converse from a Credentials record passed as conversation data.
 */
#include "platform/logon.h"

#include <grp.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qx::platform {

namespace {

// Borrows the caller's strings, which must outlive the PAM transaction; a null password means
// hidden prompts are refused.
struct Credentials {
  const char* user;
  const char* password;
};

// Frees the first `count` answers, wiping them: they may hold the password.
void freeAnswers(struct pam_response* answers, int count) {
  // Only answers before the failing index are filled; calloc left the others null.
  for (int j = 0; j < count; ++j) {
    if (answers[j].resp != nullptr) {
      ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
      std::free(answers[j].resp);
    }
  }
  std::free(answers);
}

// Answers PAM's prompts: the password for a hidden prompt, the user name for
// a visible one; informational texts need no answer. PAM frees the answers.
int converse(int count, const struct pam_message** msgs, struct pam_response** resp,
             void* data) {
  // Refuses a count out of range before allocating anything.
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const Credentials* cred = static_cast<const Credentials*>(data);
  // calloc zeroes the array, so a message that needs no answer leaves a null resp and a zero
  // retcode.
  auto* answers =
      static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count),
                                                    sizeof(struct pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* reply = nullptr;
    // For messages [PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF] answers[0].resp stays null and
    // answers[1].resp is a copy of the password.
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        // A session asks for no password: a prompt then is refused.
        if (cred->password == nullptr) {
          freeAnswers(answers, i);
          return PAM_CONV_ERR;
        }
        reply = cred->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        reply = cred->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      // An unknown message style refuses the whole conversation.
      default:
        freeAnswers(answers, i);
        return PAM_CONV_ERR;
    }
    if (reply != nullptr) {
      // A heap copy, since PAM releases each answer with free.
      answers[i].resp = ::strdup(reply);
      if (answers[i].resp == nullptr) {
        freeAnswers(answers, i);
        return PAM_BUF_ERR;
      }
    }
  }
  *resp = answers;
  return PAM_SUCCESS;
}

// Takes the place of PAM's own sleep after a failure: the caller times its
// refusals itself.
void noFailDelay(int /*status*/, unsigned /*usec*/, void* /*data*/) {}

// pam_strerror is used only when a handle exists, because pam_start may fail without one.
LogonOutcome failed(pam_handle_t* handle, const char* step, int rc) {
  LogonOutcome out;
  out.code = rc;
  out.step = step;
  out.text = handle != nullptr ? ::pam_strerror(handle, rc) : "PAM failed";
  return out;
}

// Gives PAM the items of a remote logon. PAM_SUCCESS or the failure.
int setItems(pam_handle_t* handle, const LogonOrigin& origin, const char** step) {
  *step = "pam_set_item";
  // The tty item is always set; remote host and user only when given. The first failure stops the
  // rest.
  int rc = ::pam_set_item(handle, PAM_TTY, kLogonTty);
  if (rc == PAM_SUCCESS && !origin.remote_host.empty())
    rc = ::pam_set_item(handle, PAM_RHOST, origin.remote_host.c_str());
  if (rc == PAM_SUCCESS && !origin.remote_user.empty())
    rc = ::pam_set_item(handle, PAM_RUSER, origin.remote_user.c_str());
  return rc;
}

// Copies each NAME=value entry and frees PAM's list and strings; an empty vector when PAM returns
// none.
std::vector<std::string> pamEnvironment(pam_handle_t* handle) {
  std::vector<std::string> env;
  char** list = ::pam_getenvlist(handle);
  if (list == nullptr) return env;
  for (char** e = list; *e != nullptr; ++e) {
    env.emplace_back(*e);
    std::free(*e);
  }
  std::free(list);
  return env;
}

// The first call asks for the count and the second fills the array; if the second returns fewer,
// or -1, only that many, or none, are copied.
std::vector<std::uint32_t> currentGroups() {
  std::vector<std::uint32_t> out;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return out;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) out.push_back(groups[static_cast<std::size_t>(i)]);
  return out;
}

// Static, so the conversation data stays valid while a session keeps its handle after open
// returns.
struct pam_conv sessionConversation() {
  static const Credentials kNoPassword{nullptr, nullptr};
  return pam_conv{converse, const_cast<Credentials*>(&kNoPassword)};
}

}  // namespace

// The environment variable overrides the default name; a name with a slash or no file in
// /etc/pam.d falls back to "other".
std::string pamServiceName() {
  const char* env = std::getenv("ZEB_PAM_SERVICE");
  std::string service = (env != nullptr && *env != '\0') ? env : "zebserver";
  struct stat st;
  // A service name is a file name in /etc/pam.d; a name with a slash is none.
  if (service.find('/') != std::string::npos ||
      ::stat(("/etc/pam.d/" + service).c_str(), &st) != 0) {
    return "other";
  }
  return service;
}

// The handle is ended before returning, so the local conversation and Credentials only need to
// live for this call.
LogonOutcome logonUser(const std::string& service, const std::string& user,
                       const std::string& password, const LogonOrigin& origin) {
  LogonOutcome out;
  Credentials cred{user.c_str(), password.c_str()};
  struct pam_conv conv{converse, &cred};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    out = failed(handle, "pam_start", rc);
    if (handle != nullptr) ::pam_end(handle, rc);
    return out;
  }
  const char* step = "pam_set_item";
  // The delay hook is set before authenticating so that a failed attempt returns at once.
  rc = ::pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noFailDelay));
  if (rc == PAM_SUCCESS) rc = setItems(handle, origin, &step);
  if (rc == PAM_SUCCESS) {
    // PAM_DISALLOW_NULL_AUTHTOK makes modules refuse an empty password.
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    step = "pam_authenticate";
  }
  if (rc == PAM_SUCCESS) {
    rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    step = "pam_acct_mgmt";
  }
  // Built from the last return code even on success; step is then cleared so it names only a
  // failure.
  out = failed(handle, step, rc);
  out.ok = rc == PAM_SUCCESS;
  if (out.ok) out.step.clear();
  ::pam_end(handle, rc);
  return out;
}

// The outcome of close is dropped: a destructor cannot report it.
LogonSession::~LogonSession() { (void)close(); }

LogonSession::LogonSession(LogonSession&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      environment_(std::move(other.environment_)),
      groups_(std::move(other.groups_)) {}

// The current session is closed before the other's handle is taken over.
LogonSession& LogonSession::operator=(LogonSession&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, nullptr);
    environment_ = std::move(other.environment_);
    groups_ = std::move(other.groups_);
  }
  return *this;
}

// initgroups changes the whole process's supplementary groups; groups_ is read back after the
// session opens, so modules may have added to it.
Result<LogonSession, LogonOutcome> LogonSession::open(const std::string& service,
                                                      const std::string& user, std::uint32_t gid,
                                                      const LogonOrigin& origin) {
  struct pam_conv conv = sessionConversation();
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    LogonOutcome out = failed(handle, "pam_start", rc);
    if (handle != nullptr) ::pam_end(handle, rc);
    return out;
  }
  const char* step = "pam_set_item";
  rc = setItems(handle, origin, &step);
  if (rc == PAM_SUCCESS && ::initgroups(user.c_str(), static_cast<gid_t>(gid)) != 0) {
    LogonOutcome out = failed(handle, "initgroups", PAM_SYSTEM_ERR);
    // The code holds PAM_SYSTEM_ERR, so the text comes from errno instead of PAM.
    out.text = errorText(errno);
    ::pam_end(handle, PAM_SYSTEM_ERR);
    return out;
  }
  if (rc == PAM_SUCCESS) {
    rc = ::pam_setcred(handle, PAM_ESTABLISH_CRED | PAM_SILENT);
    step = "pam_setcred";
  }
  if (rc == PAM_SUCCESS) {
    rc = ::pam_open_session(handle, PAM_SILENT);
    step = "pam_open_session";
    // Credentials established but no session: they are taken back.
    if (rc != PAM_SUCCESS) (void)::pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT);
  }
  if (rc != PAM_SUCCESS) {
    LogonOutcome out = failed(handle, step, rc);
    ::pam_end(handle, rc);
    return out;
  }
  // The environment is read after pam_open_session, since session modules may add variables.
  LogonSession session;
  session.handle_ = handle;
  session.environment_ = pamEnvironment(handle);
  session.groups_ = currentGroups();
  return session;
}

// Can be called again: the handle is cleared first, so a second call just reports success. The
// first failure is reported, and its code goes to pam_end.
LogonOutcome LogonSession::close() {
  LogonOutcome out;
  out.ok = true;
  if (handle_ == nullptr) return out;
  auto* handle = static_cast<pam_handle_t*>(std::exchange(handle_, nullptr));
  int rc = ::pam_close_session(handle, PAM_SILENT);
  if (rc != PAM_SUCCESS) out = failed(handle, "pam_close_session", rc);
  // Credentials are deleted even when closing the session failed.
  const int cred = ::pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT);
  if (cred != PAM_SUCCESS && out.ok) {
    out = failed(handle, "pam_setcred", cred);
    rc = cred;
  }
  ::pam_end(handle, rc);
  return out;
}

}  // namespace qx::platform
