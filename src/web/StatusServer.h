// The optional second port (statusPortNo): every request on it is answered
// with a redirect to the main port of the host the browser asked for.
#pragma once

#include "core/String.h"
#include "core/Thread.h"

class HTTPRequest;
class ServerSocket;
class Socket;

class StatusServer : public Thread {
 public:
  // Binding is tried bindAttempts times, once a second.
  explicit StatusServer(int port, int bindAttempts = kBindAttempts) : port_(port), bindAttempts_(bindAttempts) {}

  // Serves one request after another for ever. When the port cannot be
  // bound the failure is logged and the thread ends; the daemon goes on.
  void run() override;
  // Accepts and answers connections on a listener that is already bound
  // (count < 0: without end).
  static void serve(ServerSocket& listener, int count);
  // Reads one request from the socket and answers it with the redirect.
  static void serveOne(Socket& socket);
  // "http://" + the Host header as sent + ":" + portNo.
  static String redirectTarget(const HTTPRequest& request);

  static constexpr int kBindAttempts = 30;
  // The bound on reading one request as a whole, and on answering it;
  // lower when the main port's httpTimeout is lower.
  static constexpr int kReadTimeoutSeconds = 10;

 private:
  int port_;
  int bindAttempts_;
};
