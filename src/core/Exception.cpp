/*
 * Builds exception messages from printf-style arguments and reads the message back out of a stored
 * exception.
 */
#include "core/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception Exception::format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return Exception(String(buf));
}

String messageOf(const std::exception_ptr& failure) {
  try {
    // Rethrowing lets the catch clauses sort the failure by type; failure must not be null.
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}
