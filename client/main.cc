// zebbuild: the build client. Not yet implemented.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "usage: %s -h server@port -b buildscript ...\n", argv[0]);
  return 1;
}
