#pragma once
// Process-wide trace facility: off unless ZEB_TRACE is set; lines are
// selected by source-file name patterns and go to a file, stdout/stderr or a
// remote collector. One thread per process; the state lives in trace.cc.
//
// Each module names itself by its own source path (the part after the last
// backslash is what ZEB_TRACE patterns select) and traces through QX_TRACE:
//   namespace { constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubld"; }
//   QX_TRACE(kTraceSource, "Enter %s", "pack");

namespace qx {

// 2 = not yet initialised, 1 = on, 0 = off.
int traceState();
// Sets the state to 1 (flag non-zero) or 0.
void traceEnable(int flag);
// The entry point; `source` is the module's source path (the base name after
// its last backslash, or slash, is what patterns match), `line` the call's line. Never
// fails and leaves errno as it was.
void traceAt(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Whether the pattern list `list` (words separated by blanks or commas; "!"
// words exclude; "*" and "?" wildcards; case-insensitive) lets the source
// whose base name is `name` trace. A null or empty list traces nothing.
bool traceSelects(const char* list, const char* name);
// Case-insensitive match of `name` against `pattern` with "*" (any run,
// several in a row count as one) and "?" (any one character).
bool traceMatch(const char* pattern, const char* name);

// Test hook: forgets everything the trace facility read or opened, so the
// next trace call initialises again from the environment.
void traceResetForTest();

}  // namespace qx

#define QX_TRACE(source, ...)                                \
  do {                                                       \
    if (::qx::traceState() != 0)                             \
      ::qx::traceAt((source), __LINE__, __VA_ARGS__);        \
  } while (0)
