/*
 * Implements QXException, which keeps its own copy of the message text, a code that is -1 unless
 * one is given, and a forwarded flag. markForwarded sets the flag to 1 and writes a trace line
 * under the qxexp source name.
 */
#include "common/qx_exception.h"

#include "common/trace.h"

namespace qx {
namespace {
constexpr char kTraceSource[] = "\\int\\connectors\\src\\qxexp";
}

QXException::QXException() : message_("QXException") {}

// Null text becomes an empty message, so getMessage never returns null.
QXException::QXException(const char* text) : message_(text ? text : "") {}

QXException::QXException(int code_value, const char* text)
    : code(code_value), message_(text ? text : "") {}

QXException::QXException(const QXException& other) = default;

QXException& QXException::operator=(const QXException& other) {
  if (this != &other) {
    code = other.code;
    forwarded = other.forwarded;
    message_ = other.message_;
  }
  return *this;
}

QXException::~QXException() = default;

const char* QXException::getMessage() const { return message_.c_str(); }

void QXException::markForwarded() {
  forwarded = 1;
  QX_TRACE(kTraceSource,
           "Forwarded diagnostics and strongly recommended that peer display them.\n");
}

}  // namespace qx
