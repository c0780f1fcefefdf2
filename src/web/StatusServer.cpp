#include "web/StatusServer.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "web/Api.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace {
constexpr const char* kChannel = "StatusServer";
}

String StatusServer::redirectTarget(const HTTPRequest& request) {
  // The parser joins the words of a value with blanks ("name : 8080"); an
  // address has none.
  std::string host;
  for (char c : request.header("Host"))
    if (c != ' ') host += c;
  return String::tmp + "http://" + host + ":" + (config().getActiveInt(key::portNo) & 0xffff);
}

void StatusServer::serveOne(Socket& socket) {
  // One thread serves everybody here: a silent peer may not hold it long,
  // nor one whose head trickles in.
  int seconds = std::min(kReadTimeoutSeconds, HTTPServer::readTimeout());
  timeval timeout{seconds, 0};
  ::setsockopt(socket.getFd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  socket.setDrainSeconds(1);
  InputStream& in = socket.getInputStream();
  in.setDeadline(InputStream::Clock::now() + std::chrono::seconds(seconds));
  HTTPRequest request(in);
  PrintWriter out(socket.getFd(), seconds);
  // Programs read the API here too; browsers go to the main port.
  if (request.isHttpMethod() && api::isApiPath(request.URI.str())) {
    api::answerHttp(request, socket, out);
    return;
  }
  auto response = HTTPResponse::redirect(redirectTarget(request));
  response->send(out);
}

void StatusServer::serve(ServerSocket& listener, int count) {
  for (int n = 1; count < 0 || n <= count; ++n) {
    std::unique_ptr<Socket> socket;
    try {
      socket = listener.accept();
    } catch (const Exception& e) {
      theLog.channel(kChannel, "Exception: %s", e.what());
      ::usleep(100 * 1000);  // mostly out of descriptors: do not spin
      continue;
    }
    theLog.channel(kChannel, "Status-Request %d accepted", n);
    try {
      serveOne(*socket);
      socket.reset();
      theLog.channel(kChannel, "Status-Request %d terminated", n);
    } catch (const Exception& e) {
      theLog.channel(kChannel, "Exception: %s", e.what());
    }
  }
}

void StatusServer::run() {
  theLog.channel(kChannel, "started");
  std::unique_ptr<ServerSocket> listener;
  try {
    listener = std::make_unique<ServerSocket>(port_, bindAttempts_);
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "StatusServer: " + e.message + ", no status port");
    return;
  }
  serve(*listener, -1);
}
