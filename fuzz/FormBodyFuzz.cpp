// A posted form body as the configuration pages decode it.
#include <string>

#include "FuzzSupport.h"
#include "web/Templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::bytes(data, size);
  std::string text = web::decodeForm(body);
  // Walks body and text side by side: decoding never grows the text, "&"
  // and line ends become one "\n", and an escape never yields a byte above
  // 127 (raw bytes above 127 pass as they are).
  FUZZ_CHECK(text.size() <= body.size());
  size_t j = 0;
  for (size_t i = 0; i < body.size(); ++i, ++j) {
    FUZZ_CHECK(j < text.size());
    unsigned char c = static_cast<unsigned char>(body[i]);
    unsigned char out = static_cast<unsigned char>(text[j]);
    if (c == '%' && i + 2 < body.size()) {
      FUZZ_CHECK(out < 128);
      i += 2;
    } else if (c == '\r' || c == '&') {
      FUZZ_CHECK(out == '\n');
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '+') {
      FUZZ_CHECK(out == ' ');
    } else {
      FUZZ_CHECK(out == c);
    }
  }
  FUZZ_CHECK(j == text.size());
  return 0;
}
