// Which local user holds the other end of a TCP connection. The kernel's
// socket tables, /proc/net/tcp and /proc/net/tcp6 (reached through the
// platform layer), list every socket of this machine's network with its
// local and remote address and port and the user ID that made it; the
// peer's socket is the one whose local end is the connection's remote end
// and whose remote end is the connection's local end.
//
// Pure reads; any thread.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace socketOwner {

// An address as IPv6 (IPv4 as "::ffff:a.b.c.d") and a port.
struct End {
  in6_addr address{};
  uint16_t port = 0;  // host order
  bool operator==(const End&) const;
};

// The end a socket address names; nothing for other families.
std::optional<End> endOf(const sockaddr_storage& address);

// The user ID of the socket in table (the text of one of the tables) whose
// local end is local and remote end is remote; nothing when no line, or
// more than one, fits.
std::optional<uid_t> findOwner(const std::string& table, const End& local, const End& remote);

// The user ID of the process end of the connected socket fd, when the peer
// is a socket of this machine; nothing otherwise (also when the tables
// cannot be read).
std::optional<uid_t> peerOwner(int fd);

}  // namespace socketOwner
