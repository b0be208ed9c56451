// zebServer: dispatcher (-p port) or worker (+H socket). Not yet implemented.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "usage: %s -p port [-a mode] [-w workers] [-ro 1|0] [-V]\n", argv[0]);
  return 1;
}
