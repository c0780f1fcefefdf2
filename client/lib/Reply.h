// Lines and replies of the writing protocol, as the client sees them.
//
// Every server line is a code word, a blank and a text. A command's reply
// is any number of intermediate lines (INFO, HINT, 199, 901..905, tool
// output) and one final line whose code is "OK" or "ERR".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ardclient {

struct Line {
  std::string code;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Splits at the first blank; a trailing CR is dropped. "OK " and "OK" give
// the code "OK" with an empty text.
Line parseLine(std::string_view raw);

inline bool isFinal(const Line& line) { return line.code == "OK" || line.code == "ERR"; }

struct Reply {
  bool ok = false;
  std::string text;         // the text of the final line
  std::vector<Line> lines;  // the intermediate lines, in order

  // The texts of the intermediate lines with this code.
  std::vector<std::string> texts(std::string_view code) const;
  // The number after "key " in the first HINT line that starts with it.
  std::optional<long long> hintNumber(std::string_view key) const;
};

// All failures of the library derive from ClientError; what() is the text
// meant for the user.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection failed, was closed or stayed silent too long.
class ConnectionError : public ClientError {
 public:
  using ClientError::ClientError;
};

// The server answered ERR; what() is the server's own text.
class ServerError : public ClientError {
 public:
  ServerError(std::string command, const std::string& text) : ClientError(text), command_(std::move(command)) {}
  // The command word that failed ("" for the greeting).
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// A local file or argument that cannot be sent.
class LocalError : public ClientError {
 public:
  using ClientError::ClientError;
};

// Reads a decimal integer that fills the whole text (blanks around allowed).
std::optional<long long> parseInteger(std::string_view text);

// Splits at runs of blanks.
std::vector<std::string> splitWords(std::string_view text);

}  // namespace ardclient
