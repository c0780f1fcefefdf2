// A child's output as the process runner reads it: lines ended by newline,
// carriage return or backspace, progress lines erased and rewritten.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "FuzzSupport.h"
#include "core/LineReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Through a pipe, as from a child; its capacity holds every input the
  // fuzzer makes, so the whole output is written before reading starts.
  std::string_view output = fuzz::bytes(data, size).substr(0, 60000);
  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
  sys::Fd readEnd(fds[0]);
  {
    sys::Fd writeEnd(fds[1]);
    FUZZ_CHECK(sys::writeAll(writeEnd.get(), output.data(), output.size()));
  }
  LineReader reader(readEnd.get());
  size_t calls = 0;
  while (const char* line = reader.readLine()) {
    // Every call takes at least one byte, so the lines come to an end.
    FUZZ_CHECK(++calls <= output.size());
    size_t length = std::strlen(line);
    FUZZ_CHECK(length <= 4096);
    FUZZ_CHECK(std::strpbrk(line, "\r\n\b") == nullptr);
    reader.hasLine();
  }
  FUZZ_CHECK(reader.readLine() == nullptr);
  return 0;
}
