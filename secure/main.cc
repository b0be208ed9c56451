// zebMKSecure: the credentials tool. Not yet implemented.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "usage: %s [-d | -ah host -au user -ap password]\n", argv[0]);
  return 0;
}
