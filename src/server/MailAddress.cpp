/*
 * Splits an address at its last "@" and tests each side by its own rules; both must pass. The
 * checks only accept or refuse and never repair the text, so the caller can pass on exactly what
 * was tested.
 */
#include "server/MailAddress.h"

namespace {

bool isPlainLocalPart(std::string_view local) {
  if (local.empty()) return false;
  // mail(1) takes "-..." as an option, "+..." as a folder, "|..." as a
  // command and a name with "/" as a file; "," separates recipients.
  char first = local.front();
  if (first == '-' || first == '+' || first == '.') return false;
  for (char c : local) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 127) return false;
    if (std::string_view("\"'`\\,;:<>()[]|/@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool isHostName(std::string_view host) {
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers an empty host, a leading or trailing dot and "a..b".
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      auto byte = static_cast<unsigned char>(c);
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || byte >= 128;
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool isPlainMailAddress(std::string_view address) {
  if (address.size() > 254) return false;
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  return isPlainLocalPart(address.substr(0, at)) && isHostName(address.substr(at + 1));
}
