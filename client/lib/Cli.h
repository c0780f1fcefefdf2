// The command line of ardburn: options, the command and its operands.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ardclient {

// A command line that cannot be carried out as written; what() says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Invocation {
  // Where and who.
  std::string host = "127.0.0.1";
  std::string port = "12411";  // 12412 with --tls, unless --port is given
  std::string user;          // empty: anonymous
  std::string passwordFile;  // its first line is the password
  bool ardp = true;          // enter with "ARDP" instead of waiting out the sniff
  bool tls = false;          // encrypted, to the server's TLS port
  std::string caFile;        // --ca: the authorities to check the server with
  bool insecure = false;     // --insecure: encrypted, but the server not checked
  bool verbose = false;
  int timeoutSeconds = 300;  // silence allowed within a reply; 0: none
  bool help = false;

  std::string command;  // upload, burn, sessions, ...
  std::vector<std::string> operands;

  // Options of the commands that take them.
  std::optional<std::string> session;
  bool audio = false;
  int copies = 0;  // 0: the server's default
  std::optional<int> speed;
  std::string medium;
  bool verify = false;
  bool multi = false;
  bool offline = false;          // burnSession offline: leave once a writer holds the medium
  bool reserveOffline = false;   // burnSession --reserveWriterOffline: leave at once
  std::string key;               // setWriteProtection
  std::string acceptKey;         // setAcceptKey
  std::string volumeId;
  bool joliet = true;
  bool rockRidge = true;
  std::string blankMode;  // all, fast or session
};

// Parses the arguments after the program name. Options may stand before
// or after the command; "--name=value" and "--name value" both work.
// Throws UsageError.
Invocation parseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string usageText();

// The media types the server knows.
bool knownMedium(const std::string& medium);

}  // namespace ardclient
