// zebServer: the dispatcher (-p port) or, started by the dispatcher with +H,
// the worker of one build.
#include "server/common/server_log.h"
#include "server/common/server_settings.h"
#include "server/dispatcher/dispatcher.h"
#include "server/worker/run_worker.h"

int main(int argc, char** argv) {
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
