/*
 * Finds the user behind the other end of a connected TCP socket by matching address pairs against
 * the text of the kernel's socket tables. peerOwner asks the kernel for both ends of the
 * descriptor, endOf brings each to one 16-byte form, and findOwner looks for the table line whose
 * two ends, read by parseEnd, are the same pair swapped. An answer needs exactly one table with
 * exactly one fitting line.
 */
#include "core/SocketOwner.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/Files.h"
#include "core/Platform.h"

namespace socketOwner {

namespace {

// "0100007F:1F90": the address words as the kernel holds them in memory,
// each printed as a number of this machine's byte order, then the port.
std::optional<End> parseEnd(const std::string& text) {
  size_t colon = text.find(':');
  // Eight hex digits are one IPv4 word, 32 are four IPv6 words. Text without a colon, as in the
  // table's heading, gives npos and fails here too.
  if (colon != 8 && colon != 32) return std::nullopt;
  if (text.size() != colon + 5) return std::nullopt;
  for (char c : text)
    if (c != ':' && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  unsigned char bytes[16] = {};
  size_t words = colon / 8;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = static_cast<uint32_t>(std::strtoul(text.substr(8 * i, 8).c_str(), nullptr, 16));
    // Copying the number's own memory restores the address bytes: on a little-endian machine
    // 0100007F becomes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  End end;
  if (words == 1) {
    end.address.s6_addr[10] = 0xFF;
    end.address.s6_addr[11] = 0xFF;
    std::memcpy(end.address.s6_addr + 12, bytes, 4);
  } else {
    std::memcpy(end.address.s6_addr, bytes, 16);
  }
  // The port is printed as a plain number, so it needs no ntohs: 1F90 is 8080.
  end.port = static_cast<uint16_t>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 16));
  return end;
}

}  // namespace

bool End::operator==(const End& other) const {
  return port == other.port && std::memcmp(address.s6_addr, other.address.s6_addr, 16) == 0;
}

std::optional<End> endOf(const sockaddr_storage& address) {
  End end;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    end.address.s6_addr[10] = 0xFF;
    end.address.s6_addr[11] = 0xFF;
    std::memcpy(end.address.s6_addr + 12, &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    end.address = in6.sin6_addr;
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

std::optional<uid_t> findOwner(const std::string& table, const End& local, const End& remote) {
  std::optional<uid_t> found;
  int matches = 0;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; f.size() < 8 && fields >> w;) f.push_back(w);
    // Fields 1 and 2 are the local and remote ends and field 7 the user ID, so a shorter line
    // cannot be used.
    if (f.size() < 8) continue;
    std::optional<End> l = parseEnd(f[1]), r = parseEnd(f[2]);
    if (!l || !r || !(*l == local) || !(*r == remote)) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(f[7].c_str(), &end, 10);
    if (end == f[7].c_str() || *end) continue;
    found = static_cast<uid_t>(uid);
    ++matches;
  }
  // Two fitting lines could name different users, so neither is taken.
  if (matches != 1) return std::nullopt;
  return found;
}

std::optional<uid_t> peerOwner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
    return std::nullopt;
  std::optional<End> local = endOf(ours), remote = endOf(theirs);
  if (!local || !remote) return std::nullopt;
  std::optional<uid_t> owner;
  int tables = 0;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readWholeFile(platform::path(name));
    // One unreadable table does not spoil the search in the other.
    if (!text) continue;
    // The peer's socket: its local end is our remote one.
    if (auto uid = findOwner(*text, *remote, *local)) {
      owner = uid;
      ++tables;
    }
  }
  if (tables != 1) return std::nullopt;
  return owner;
}

}  // namespace socketOwner
