// zebMKSecure: the credentials tool. The library does the work.
#include "secure/mk_secure.h"

int main(int argc, char** argv) { return qx::secure::runMkSecure(argc, argv); }
