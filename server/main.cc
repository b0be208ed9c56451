// zebServer: the dispatcher (-p port) or, started by the dispatcher with +H,
// the worker of one build, or with +S the logon session process that holds a
// logged-on build's PAM session and starts its worker.
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include <cstring>

#include "server/dispatcher/dispatcher.h"
#include "server/dispatcher/launch_worker.h"
#include "server/dispatcher/logon_session.h"
#include "server/worker/run_worker.h"

int main(int argc, char** argv) {
  // Started by the dispatcher to hold the PAM session of one build.
  if (argc > 1 && std::strcmp(argv[1], qx::kLogonSessionFlag) == 0) {
    return qx::runLogonSession(argc, argv);
  }
  qx::serverInit(argc > 0 ? argv[0] : nullptr);
  switch (qx::processCmdLine(argc, argv)) {
    case 1:
      return 1;
    case 3:
      return 0;
    case 2:
      qx::runWorker();
    default:
      break;
  }
  // Before the banner: a log that is refused ends the start.
  if (!qx::checkServerLog()) return 1;
  return qx::runDispatcher();
}
