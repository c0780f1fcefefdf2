/*
 * Finds a medium's index by name and tells from the speeds whether a drive writes.
 */
#include "config/Writer.h"

#include <cstring>

int mediumIndex(const char* name) {
  if (!name) return -1;
  for (size_t i = 0; i < kMediumNames.size(); ++i)
    if (std::strcmp(name, kMediumNames[i]) == 0) return static_cast<int>(i);
  return -1;
}

bool Writer::writesAnything() const {
  // A drive with only speed[kCD] set gives false.
  for (int m : {kCDR, kCDRW, kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW})
    if (speed[static_cast<size_t>(m)] > 0) return true;
  return false;
}
