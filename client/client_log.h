#pragma once
// The client log and error reporter. Every line goes to the log file (the
// message file prefix followed by "zebbuild.log") with a time stamp, and to
// standard output while echo is on. Texts are written as data: a text from
// the server is never used as a format.

#include <cstdio>
#include <string>
#include <string_view>

namespace qx::client {

class ClientLog {
 public:
  std::string file_name = "zebbuild.log";
  bool echo = false;
  // Whether `out` is a terminal: an answer the user asked for (-version,
  // -testServer) is shown there even without echo.
  bool out_is_terminal = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;

  // "yy/mm/dd HH:MM:SS text" appended to the log file (its directories made
  // first), and to `out` while echo is on.
  void logMessage(std::string_view text);
  // The text to `err` (unless echo is on) and to the log.
  void error(std::string_view text);
  // An answer the user asked for: to the log, and to `out` when echo is
  // off and `out` is a terminal (with echo on, logMessage shows it).
  void answer(std::string_view text);
};

// printf into a std::string, for the client's own formats.
std::string strFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx::client
