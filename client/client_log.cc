/*
 * Writes client log lines, each with a local "yy/mm/dd HH:MM:SS" stamp, to the log file and, while
 * echo is on, to `out`. error and answer both pass through logMessage and write directly only when
 * echo is off, so a text is shown once.
 */
#include "client/client_log.h"

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/trace.h"

namespace qx::client {

namespace {
constexpr char kTraceSource[] = "\\int\\connectors\\src\\kdubldc";
}

// Measures with a null buffer, then formats from a copy of the arguments, since the first pass
// consumes `ap`: "%d" with 42 gives n=2, then "42". A negative n yields an empty string.
std::string strFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, ap2);
  va_end(ap2);
  return s;
}

void ClientLog::logMessage(std::string_view text) {
  char stamp[128] = {};
  std::time_t now = std::time(nullptr);
  if (const std::tm* tm = std::localtime(&now)) {
    std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S", tm);
  }
  QX_TRACE(kTraceSource, "logFile=%s", file_name.c_str());
  std::filesystem::path dir = std::filesystem::path(file_name).parent_path();
  std::error_code ec;
  // A bare file name has no parent, so nothing is made; when creation fails the file write is
  // skipped but the echo still happens.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) {
    QX_TRACE(kTraceSource, "Can not create logFile path");
  } else {
    std::ofstream log(file_name, std::ios::binary | std::ios::app);
    if (log) {
      log << stamp << ' ' << text;
    } else {
      QX_TRACE(kTraceSource, "logFile is null");
    }
  }
  if (echo) {
    std::fprintf(out, "%s ", stamp);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
}

void ClientLog::error(std::string_view text) {
  QX_TRACE(kTraceSource, "Enter: Error(%.*s)", static_cast<int>(text.size()), text.data());
  if (!echo) {
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  }
  logMessage(text);
}

void ClientLog::answer(std::string_view text) {
  logMessage(text);
  if (!echo && out_is_terminal) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
}

}  // namespace qx::client
