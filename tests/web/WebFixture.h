// Shared pieces of the web and status tests: a throw-away installation
// (configuration directory, web directory, log and spool folders) with the
// process-wide configuration loaded from it, a byte feed for the request
// parser, and a way to run one HTTP exchange over a socket pair.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DaemonTree.h"
#include "TestFiles.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/Sys.h"
#include "core/TLSStream.h"
#include "queues/WriterTable.h"
#include "server/StopGate.h"
#include "web/HTTPServer.h"

#include "../core/TLSTestSupport.h"

inline std::ostream& operator<<(std::ostream& os, const String& s) { return os << '"' << s.str() << '"'; }

namespace webtest {

using testsupport::writeFile;

inline std::string readFile(const std::string& path) { return testsupport::readFileIf(path).value_or("<missing>"); }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Bytes to parse: a pipe whose writing end is closed once they are in.
class Feed {
 public:
  explicit Feed(const std::string& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("pipe failed");
    read_.reset(fds[0]);
    sys::Fd write(fds[1]);
    writer_ = std::thread(
        [w = std::move(write), bytes]() mutable { sys::writeAll(w.get(), bytes.data(), bytes.size()); });
    stream_ = std::make_unique<InputStream>(read_.get());
  }
  ~Feed() { writer_.join(); }
  InputStream& stream() { return *stream_; }
  // What the parser left in the stream.
  std::string rest() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = stream_->read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  sys::Fd read_;
  std::thread writer_;
  std::unique_ptr<InputStream> stream_;
};

// A temporary installation with the configuration loaded from it.
class Installation : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Right1";

  void SetUp() override {
    tree_ = std::make_unique<testsupport::DaemonTree>("ardweb", std::initializer_list<const char*>{"etc"});
    root = tree_->root();
    writeFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    writeFile(root + "/etc/group", "root:x:0:\n");
    writeFile(path("conf/password"), kPassword, 0600);
    load(configText());
    theLog.setDirectory(path("log"));
    theLog.configure(2, false, channels());
    theLog.open(false);
  }

  void TearDown() override {
    // A web visit's protocol connection ends on its own thread soon after
    // the answer; the tree and the process must not go before it.
    for (int i = 0; i < 1000 && StopGate::open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(StopGate::open(), 0) << "a protocol connection outlived its test";
    theLog.configure(0, false, "");
    tree_.reset();
  }

  // The main configuration file the test starts with.
  virtual std::string configText() { return "logLevel=2\nhistoryLength=10\n"; }
  // Debug channels to switch on.
  virtual std::string channels() { return ""; }

  // As after a successful reload, the editor values are the file values.
  Config& load(const std::string& mainFile) {
    writeFile(configFile(), mainFile);
    Config& loaded = Config::load("");
    takeFileValuesAsEditorValues(loaded);
    return loaded;
  }

  std::string configFile() const { return root + "/conf/config"; }
  std::string httpDir() const { return root + "/http"; }
  std::string path(const std::string& relative) const { return root + "/" + relative; }
  std::string log() const { return readFile(path("log/log")); }
  void web(const std::string& relative, const std::string& text) { writeFile(httpDir() + "/" + relative, text); }

  std::unique_ptr<testsupport::DaemonTree> tree_;
  std::string root;
};

struct Answer {
  std::string raw;    // everything the server wrote
  std::string error;  // the message of an Exception that left run()
  std::string head() const { return raw.substr(0, raw.find("\r\n\r\n") + 4); }
  std::string body() const {
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
  }
  std::string statusLine() const { return raw.substr(0, raw.find("\r\n")); }
};

// One exchange with HTTPServer::run over a socket pair. The request bytes
// are sent (in a thread: they may be more than the socket holds), then the
// sending side is closed unless keepOpen.
inline Answer exchange(const std::string& request, bool keepOpen = false) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Exception("socketpair failed");
  sys::Fd client(fds[1]);
  std::thread sender([fd = client.get(), request, keepOpen] {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (!keepOpen) ::shutdown(fd, SHUT_WR);
  });
  Answer answer;
  {
    Socket socket(fds[0]);
    socket.setDrainSeconds(0);
    try {
      HTTPServer(socket).run();
    } catch (const Exception& e) {
      answer.error = e.message.str();
    }
  }
  sender.join();
  char buf[65536];
  for (ssize_t n; (n = ::read(client.get(), buf, sizeof buf)) > 0;) answer.raw.append(buf, static_cast<size_t>(n));
  return answer;
}

// The same exchange over TLS: the test's client does the handshake, sends
// the request and reads until the server's closing alert.
inline Answer tlsExchange(const std::string& request, std::shared_ptr<const TLSContext> context) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Exception("socketpair failed");
  sys::Fd clientFd(fds[1]);
  Answer answer;
  std::thread peer([&] {
    tlstest::Client client(clientFd.get());
    if (!client.connect() || !client.write(request)) return;
    answer.raw = client.readAll();
  });
  {
    Socket socket(fds[0]);
    socket.setDrainSeconds(0);
    auto stream = std::make_unique<TLSStream>(fds[0], std::move(context));
    std::string failure = stream->accept(5000);
    if (failure.empty()) {
      socket.useStream(std::move(stream));
      try {
        HTTPServer(socket).run();
      } catch (const Exception& e) {
        answer.error = e.message.str();
      }
    } else {
      answer.error = failure;
    }
  }
  peer.join();
  return answer;
}

// Every writer record free again, as a test that set states found it.
inline void freeWriters() {
  for (int i = 0; i < kMaxWriters; ++i) {
    WriterState& w = writerTable().at(i);
    w.state = kFree;
    w.percent = 0;
    w.jobId = 0;
    w.reservationDeadline = 0;
    w.setOwnerLabel("");
  }
}

inline std::string get(const std::string& uri, const std::string& headers = "") {
  return "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n";
}

}  // namespace webtest
