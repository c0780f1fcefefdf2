/*
 * Turns the five characters that have a meaning in HTML markup into entities for page text, and
 * turns the %XX escapes of a URI back into bytes.
 */
#include "web/Escape.h"

#include "core/Utf8.h"

namespace web {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percentDecode(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    // An escape needs two more characters: "%41" gives "A", while "%4" and "%zz" stay as they are.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int high = utf8::hexDigit(uri[i + 1]);
      int low = utf8::hexDigit(uri[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += uri[i];
  }
  return out;
}

}  // namespace web
