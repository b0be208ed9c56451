// zebServer: the dispatcher (-p port) or, started by the dispatcher with +H,
// the worker of one build.
#include "server/dispatcher/dispatcher.h"
#include "server/worker/run_worker.h"
#include "server/common/server_settings.h"

int main(int argc, char** argv) {
  qx::serverInit(argc > 0 ? argv[0] : nullptr);
  switch (qx::processCmdLine(argc, argv)) {
    case 1:
      return 1;
    case 2:
      qx::runWorker();
    default:
      break;
  }
  return qx::runDispatcher();
}
