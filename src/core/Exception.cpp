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
