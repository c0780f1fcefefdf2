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

// A setting from outside the command line: the name of an option that
// may be remembered, without its "--", a value, and where it came from
// ("FILE:LINE" or the variable), for the messages.
struct Setting {
  enum Level { kFile = 1, kEnvironment = 2 };
  std::string key;
  std::string value;
  std::string origin;
  Level level = kFile;
};

struct Invocation {
  // Where and who.
  std::string host = "127.0.0.1";
  std::string port = "12411";  // 12412 with --tls, unless --port is given
  std::string user;            // empty: anonymous
  std::string passwordFile;    // its first line is the password; empty: ask
  bool ardp = true;            // enter with "ARDP" instead of waiting out the sniff
  bool tls = false;            // encrypted, to the server's TLS port
  std::string caFile;          // --ca: the authorities to check the server with
  bool insecure = false;       // --insecure: encrypted, but the server not checked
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
  bool offline = false;         // burnSession offline: leave once a writer holds the medium
  bool reserveOffline = false;  // burnSession --reserveWriterOffline: leave at once
  std::string key;              // setWriteProtection
  std::string acceptKey;        // setAcceptKey
  std::string volumeId;
  bool joliet = true;
  bool rockRidge = true;
  std::string blankMode;        // all, fast or session
  bool yes = false;             // blank, or cancel by force, without asking
  bool force = false;           // cancel: stop the job's tools at once (its discs are lost)
  bool longListing = false;     // sessions -l
  std::string image;            // burn --image: an image burnt as it is
  std::string newPasswordFile;  // passwd: the new password's file
  bool json = false;            // drives, jobs, status, sessions: the server's JSON
  bool inspect = false;         // drives: look at the media in idle drives first
  int drive = 0;                // burn, copy, blank: the drive to use (0 any)
  long long job = 0;            // status, wait, cancel: the job's number
};

// Parses the arguments after the program name, laid over the settings
// (applied in their order: the file's, then the environment's). Options
// may stand before or after the command; "--name=value" and "--name
// value" both work. A password file comes with its user: one from a
// lower level than the user is dropped (the password is then asked for).
// Throws UsageError; for a setting it names the setting's origin.
Invocation parseCommandLine(const std::vector<std::string>& args, const std::vector<Setting>& settings = {});

// The keys a setting may have.
std::vector<std::string> settingKeys();

// The text of --help.
std::string usageText();

// The media types the server knows.
bool knownMedium(const std::string& medium);

}  // namespace ardclient
