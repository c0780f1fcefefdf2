// A throw-away installation for the writer-queue tests: a configuration
// in a temporary tree, a writer list made up by the test, a cdrecord
// stand-in whose answers the test sets, and protocol connections over
// socket pairs whose client end the test reads and writes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DaemonTree.h"
#include "TestFiles.h"
#include "config/Config.h"
#include "config/Writer.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"

namespace queuetest {

using testsupport::linesOf;
using testsupport::writeFile;

// A writer of the made-up list; speeds in the order of kMediumNames.
inline Writer writer(const char* name, std::array<int, kMediumCount> speed, int ordinal) {
  Writer w;
  w.device = String(std::string("0,") + std::to_string(ordinal) + ",0");
  w.key = String(std::string("device.TEST-") + std::to_string(ordinal));
  w.rawDevice = String(std::string("/dev/sr") + std::to_string(ordinal));
  w.displayName = name;
  w.speed = speed;
  return w;
}

// The client end of a protocol connection.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& text) { ASSERT_TRUE(sys::writeAll(fd_, text.data(), text.size())); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next line (without its newline), or "<timeout>" / "<eof>".
  std::string line(int timeoutMs = 10000) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      if (sys::waitFd(fd_, false, timeoutMs) <= 0) return "<timeout>";
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines until one starts with prefix (included); stops at a time-out.
  std::vector<std::string> linesUntil(const std::string& prefix, int timeoutMs = 10000) {
    std::vector<std::string> seen;
    for (;;) {
      std::string text = line(timeoutMs);
      seen.push_back(text);
      if (text.rfind(prefix, 0) == 0 || text == "<timeout>" || text == "<eof>") return seen;
    }
  }
  // Every line that arrives within ms milliseconds.
  std::vector<std::string> drain(int ms = 100) {
    std::vector<std::string> seen;
    for (;;) {
      std::string text = line(ms);
      if (text == "<timeout>" || text == "<eof>") return seen;
      seen.push_back(text);
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A socket pair: the server side for a Server, the client side for a Client.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    serverFd = fds[0];
    client = std::make_unique<Client>(fds[1]);
  }
  ~Pair() {
    if (serverFd >= 0) ::close(serverFd);
  }
  int serverFd;
  std::unique_ptr<Client> client;
};

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<testsupport::DaemonTree>("ardqueues");
    root = tree_->root();
    setCdrecordAnswer("ready");
    setToolOutput("atip", "Current: 0x0009 (CD-R)\nATIP info from disk:\n  Is not erasable\n");
    writeFile(root + "/tools/cdrecord", cdrecordScript(), 0755);
    writeFile(root + "/bin/ARDverify", verifyScript(), 0755);
  }

  void TearDown() override { tree_.reset(); }

  // Loads a configuration made of the lines given and installs writers.
  Config& load(const std::string& lines, std::vector<Writer> writers) {
    writeFile(root + "/conf/config", lines);
    Config& c = Config::load("");
    c.setWriters(std::move(writers));
    rebuildWriterQueues();
    return c;
  }

  // The cdrecord stand-in answers TEST UNIT READY by the word in the file
  // "answer": ready, closed (no medium, tray closed), open (no medium,
  // tray open) or becoming (becoming ready); "-toc", "-msinfo" and "-atip"
  // print the files "toc", "msinfo" and "atip" (a blank CD-R at first). Every call is appended to "calls", one line
  // of arguments each. The ARDverify stand-in prints the file "preparer"
  // as the ISO header's preparer and logs its calls to "verify-calls".
  void setCdrecordAnswer(const std::string& answer) { writeFile(root + "/answer", answer + "\n"); }
  void setToolOutput(const std::string& file, const std::string& text) { writeFile(root + "/" + file, text); }
  std::vector<std::string> cdrecordCalls() const { return linesOf(readWholeFile(root + "/calls").value_or("")); }
  std::vector<std::string> verifyCalls() const { return linesOf(readWholeFile(root + "/verify-calls").value_or("")); }
  void forgetCalls() {
    ::unlink((root + "/calls").c_str());
    ::unlink((root + "/verify-calls").c_str());
  }
  std::string cdrecordScript() const {
    return "#!/bin/sh\n"
           "echo \"$*\" >> '" +
           root +
           "/calls'\n"
           "answer=$(cat '" +
           root +
           "/answer')\n"
           "case \"$*\" in\n"
           "*-inq*)\n"
           "  echo \"Device type    : Removable CD-ROM\"\n"
           "  echo \"Vendor_info    : 'ARDSIM  '\"\n"
           "  echo \"Identifikation : 'TEST WRITER     '\"\n"
           "  echo \"Revision       : '1.0 '\"\n"
           "  echo \"Executing 'test unit ready' command on Bus 0 Target 0 Lun 0 timeout 40s\"\n"
           "  echo \"CDB:  00 00 00 00 00 00\"\n"
           "  case $answer in\n"
           "  ready) echo \"cmd finished after 0.001s timeout 40s\" ;;\n"
           "  closed) echo \"Sense Key: 0x2 Not Ready, Segment 0\"\n"
           "    echo \"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\"\n"
           "    echo \"cmd finished after 0.001s timeout 40s\" ;;\n"
           "  open) echo \"Sense Key: 0x2 Not Ready, Segment 0\"\n"
           "    echo \"Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\"\n"
           "    echo \"cmd finished after 0.001s timeout 40s\" ;;\n"
           "  becoming) echo \"Sense Key: 0x2 Not Ready, Segment 0\"\n"
           "    echo \"Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0\"\n"
           "    echo \"cmd finished after 0.001s timeout 40s\" ;;\n"
           "  esac ;;\n"
           "*-toc*) cat '" +
           root +
           "/toc' 2>/dev/null ;;\n"
           "*-msinfo*) cat '" +
           root +
           "/msinfo' 2>/dev/null ;;\n"
           "*-atip*) cat '" +
           root +
           "/atip' 2>/dev/null ;;\n"
           "esac\n"
           "exit 0\n";
  }
  std::string verifyScript() const {
    return "#!/bin/sh\n"
           "echo \"$*\" >> '" +
           root +
           "/verify-calls'\n"
           "echo \"reading ISO header\"\n"
           "[ -f '" +
           root + "/preparer' ] && echo \"preparer ID = $(cat '" + root +
           "/preparer')\"\n"
           "exit 0\n";
  }

  std::unique_ptr<testsupport::DaemonTree> tree_;
  std::string root;
};

}  // namespace queuetest
