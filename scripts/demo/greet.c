/*
 * Supplies the fixed greeting text that the demo program prints.
 */
#include "greet.h"

const char* greeting(void) { return "Hello from a remote build!"; }
