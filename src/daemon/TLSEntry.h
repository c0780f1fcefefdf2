// The way into a connection accepted on the TLS port, on that
// connection's own thread (the accept loop never waits for a peer):
//
// - a peer that opens with a TLS handshake gets it, bounded by the
//   handshake time-out, and the socket then reads and writes through TLS;
// - a peer that speaks plain text gets one plain line telling it where it
//   is (an "ERR" line for the writing protocol, a 400 page for a browser);
//   a writing client that waits for its greeting gets the "ERR" line when
//   the time-out has passed; anything else is closed without a word.
//
// Nothing the peer sends in clear is used.
#pragma once

#include <memory>
#include <string>

class Socket;
class TLSContext;

class TLSEntry {
 public:
  static constexpr int kHandshakeMilliseconds = 10000;

  // True when the socket now speaks TLS; false when the connection is to
  // be closed (logged already). context null: the port has no usable
  // certificate.
  static bool open(Socket& socket, const std::shared_ptr<const TLSContext>& context,
                   int handshakeMilliseconds = kHandshakeMilliseconds);

  // The plain-text answers, for the port in force.
  static std::string protocolRefusal(int tlsPort);
  static std::string httpRefusal(int tlsPort);
};
