// zebbuild: the build client. The library does the work.
#include "client/session.h"

int main(int argc, char** argv) { return qx::client::runClient(argc, argv); }
