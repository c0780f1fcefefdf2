#include "Terminal.h"

#include <cctype>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "Reply.h"
#include "common/Sys.h"

namespace ardclient {
namespace {

// The echo of the terminal off for the lifetime of the object; the line
// end typed is still shown, so that the next output starts a new line.
class QuietKeys {
 public:
  QuietKeys(int fd, bool quiet) : fd_(fd) {
    if (!quiet || ::tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    t.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
  }
  ~QuietKeys() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  QuietKeys(const QuietKeys&) = delete;
  QuietKeys& operator=(const QuietKeys&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void show(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = sys::retry([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string Terminal::ask(const std::string& prompt, bool echo) const {
  if (fd_ < 0) throw LocalError("no terminal to ask on");
  // Quiet before the prompt shows: keys typed the moment it appears must
  // not be echoed.
  QuietKeys quiet(fd_, !echo);
  show(fd_, prompt);
  // Byte by byte: what follows the line stays for the next question.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd_, &c, 1);
    // Not retried: Ctrl-C sets ardburn's flag and cuts the read here.
    if (n < 0 && errno == EINTR) throw Interrupted{};
    if (n < 0) throw LocalError("cannot read the terminal");
    if (n == 0) {
      if (line.empty()) throw LocalError("the input ended before an answer was given");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool Terminal::confirm(const std::string& question) const {
  std::string answer = ask(question + " [y/N] ");
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace ardclient
