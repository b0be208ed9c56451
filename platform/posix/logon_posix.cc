#include "platform/logon.h"

#include <security/pam_appl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qx::platform {

namespace {

struct Credentials {
  const char* user;
  const char* password;
};

// Frees the first `count` answers, wiping them: they may hold the password.
void freeAnswers(struct pam_response* answers, int count) {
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
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const Credentials* cred = static_cast<const Credentials*>(data);
  auto* answers =
      static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count),
                                                    sizeof(struct pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* reply = nullptr;
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        reply = cred->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        reply = cred->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        freeAnswers(answers, i);
        return PAM_CONV_ERR;
    }
    if (reply != nullptr) {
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

}  // namespace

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

LogonOutcome logonUser(const std::string& service, const std::string& user,
                       const std::string& password) {
  LogonOutcome out;
  Credentials cred{user.c_str(), password.c_str()};
  struct pam_conv conv{converse, &cred};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    out.code = rc;
    out.step = "pam_start";
    out.text = handle != nullptr ? ::pam_strerror(handle, rc) : "pam_start failed";
    if (handle != nullptr) ::pam_end(handle, rc);
    return out;
  }
  rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  out.step = "pam_authenticate";
  if (rc == PAM_SUCCESS) {
    rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    out.step = "pam_acct_mgmt";
  }
  out.code = rc;
  out.ok = rc == PAM_SUCCESS;
  out.text = ::pam_strerror(handle, rc);
  if (out.ok) out.step.clear();
  ::pam_end(handle, rc);
  return out;
}

}  // namespace qx::platform
