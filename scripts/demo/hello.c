/* The demo program: built remotely by zebServer, fetched back and run. */
#include <stdio.h>

#include "greet.h"

int main(void) {
  printf("%s\n", greeting());
  return 0;
}
