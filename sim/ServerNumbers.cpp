/*
 * Fetches a drives list over HTTP and turns the JSON into a map from device name to number.
 * serverDriveNumbers splits the address, gets a connected socket from connectTo, sends one request
 * and collects the answer until the peer closes. Only then does it check the status line and parse
 * the body.
 */
#include "ServerNumbers.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/Sys.h"

namespace sim {
namespace {

// A server that does not answer within this time is taken as absent.
constexpr int kAnswerSeconds = 5;
// The drives list is a few KB; anything far bigger is not it.
constexpr size_t kMaxAnswer = 1 << 20;

// Tries the resolved addresses in turn and keeps the first that connects. An earlier refusal can
// leave text in error even on success, so callers test the returned descriptor.
sys::Fd connectTo(const std::string& host, const std::string& port, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return sys::Fd();
  }
  sys::Fd fd;
  for (addrinfo* a = found; a && !fd; a = a->ai_next) {
    sys::Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) continue;
    // Set before connect because on Linux the send timeout bounds connecting too. The limit
    // applies to each call, not to the whole exchange.
    timeval limit{kAnswerSeconds, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (sys::retry([&] { return ::connect(s.get(), a->ai_addr, a->ai_addrlen); }) == 0)
      fd = std::move(s);
    else
      error = sys::errorText(errno);
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

std::optional<std::map<std::string, int>> serverDriveNumbers(const std::string& server, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = server;
  // The last colon splits, so "[::1]:8080" yields port 8080 and, without its brackets, host "::1".
  if (size_t colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    error = "not [HOST:]PORT";
    return std::nullopt;
  }
  sys::Fd fd = connectTo(host, port, error);
  if (!fd) return std::nullopt;
  // With HTTP/1.0 the server closes the connection after its answer, which is what ends the
  // receive loop.
  std::string request = "GET /api/v1/drives HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (sys::retry([&] { return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL); }) !=
      static_cast<ssize_t>(request.size())) {
    error = sys::errorText(errno);
    return std::nullopt;
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = sys::retry([&] { return ::recv(fd.get(), buf, sizeof buf, 0); });
    if (n < 0) {
      error = errno == EAGAIN || errno == EWOULDBLOCK ? "no answer" : sys::errorText(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) break;
  }
  size_t body = answer.find("\r\n\r\n");
  // Clearing body here also guards the status check below, since compare at position 9 throws on a
  // shorter string.
  if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0) body = std::string::npos;
  if (body == std::string::npos || answer.compare(9, 3, "200") != 0) {
    error = "no drives list from the server (" + answer.substr(0, answer.find('\r')) + ")";
    return std::nullopt;
  }
  // With exceptions off, a parse error yields a discarded value, which is not an array.
  nlohmann::json drives = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  if (!drives.is_array()) {
    error = "the server's drives list is not JSON";
    return std::nullopt;
  }
  std::map<std::string, int> numbers;
  // Entries lacking a usable device or number are skipped; for a repeated device the later number
  // wins.
  for (const auto& d : drives)
    if (d.is_object() && d.value("device", nlohmann::json()).is_string() &&
        d.value("number", nlohmann::json()).is_number_integer())
      numbers[d["device"].get<std::string>()] = d["number"].get<int>();
  return numbers;
}

}  // namespace sim
