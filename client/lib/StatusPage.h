// The drives as the server's status page shows them.
//
// The page is HTTP on the server's port (HTTPS on its TLS port). Its writers table has one
// row per drive with five cells: number, name, capabilities, state and
// progress (a percentage or the time left of a reservation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"

namespace ardclient {

struct DriveRow {
  std::string number;
  std::string name;
  std::string capabilities;
  std::string state;
  std::string progress;
  bool operator==(const DriveRow&) const = default;
};

struct HttpAnswer {
  int status = 0;
  std::string statusLine;  // "HTTP/1.0 404 Not Found"
  std::string head;        // the status line and the header lines
  std::string body;
};

// One HTTP/1.0 exchange, over TLS when tls is given (extraHeaders: whole lines with their CR LF);
// throws ConnectionError for network failures and answers that are no
// HTTP.
HttpAnswer httpRequest(const std::string& host, const std::string& port, const std::string& method,
                       const std::string& path, Millis timeout, const std::string& extraHeaders = "",
                       const TlsOptions* tls = nullptr);

// Fetches a page with HTTP/1.0 (over TLS when tls is given) and returns its body; throws
// ConnectionError for network failures and non-200 answers.
std::string fetchPage(const std::string& host, const std::string& port, const std::string& path, Millis timeout,
                      const TlsOptions* tls = nullptr);

// The drive rows of a status page, in page order.
std::vector<DriveRow> parseDriveRows(std::string_view html);

// The visible text of an HTML fragment: tags dropped (the translation
// markup too), entities decoded, white space folded.
std::string htmlText(std::string_view html);

}  // namespace ardclient
