/*
 * Serves one connection from start to end: the TLS handshake if configured, then HTTP or
 * ServerPro, chosen by whether the peer speaks first. Exceptions of the handled types are logged
 * here.
 */
#include "daemon/ARDserver.h"

#include <exception>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/TLSEntry.h"
#include "recording/ServerPro.h"
#include "web/HTTPServer.h"

void ARDserver::serve() {
  // Must precede the sniffing, or the handshake's own bytes would pass for a request.
  if (tls_ && !TLSEntry::open(*socket_, tls_->context, tls_->handshakeMilliseconds)) return;
  // A peer still silent after this wait gets ServerPro.
  if (socket_->getInputStream().available(sniffMilliseconds_)) {
    HTTPServer(*socket_).run();
    return;
  }
  ServerPro server(socket_->stream());
  server.run();
}

void ARDserver::run() {
  try {
    serve();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  } catch (const char* text) {
    theLog.write(1, String::tmp + "Catched: " + text);
  } catch (const std::exception& e) {
    theLog.write(1, String::tmp + "Catched: " + e.what());
  }
  theLog.channel("threads", "terminated");
}
