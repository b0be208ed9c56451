/*
 * Declares greeting for the demo sources, guarded against repeated inclusion.
 */
#ifndef GREET_H
#define GREET_H
const char* greeting(void);
#endif
