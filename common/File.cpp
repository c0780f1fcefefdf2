/*
 * Opens a stdio stream that closes itself and does not survive an exec.
 */
#include "common/File.h"

namespace sys {

File openStream(const std::string& path, const char* mode) {
  std::string withCloexec = mode;
  if (withCloexec.find('e') == std::string::npos) withCloexec += 'e';
  return File(std::fopen(path.c_str(), withCloexec.c_str()));
}

}  // namespace sys
