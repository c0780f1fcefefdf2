/*
 * Formats through a fixed buffer; text that does not fit comes back empty.
 */
#include "core/TimeText.h"

std::string localTimeText(time_t t, const char* format) {
  tm local{};
  localtime_r(&t, &local);
  char text[128];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}
