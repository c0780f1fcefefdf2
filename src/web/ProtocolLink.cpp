#include "web/ProtocolLink.h"

#include <cerrno>
#include <cstdio>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ProtocolEscape.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/Thread.h"
#include "recording/ServerPro.h"

struct ProtocolLink::Shared {
  sys::Fd api;
  sys::Fd server;
};

namespace {

// A reply may wait for a writer's hold-back on the spool as long as a
// disc takes; a link silent for a day is taken as gone.
constexpr int kReplyTimeoutMs = 24 * 3600 * 1000;
constexpr int kSocketBuffer = 4 << 20;

class LinkThread : public Thread {
 public:
  LinkThread(std::shared_ptr<ProtocolLink::Shared> shared, ProtocolLink::Identity who, std::promise<int> number)
      : shared_(std::move(shared)), who_(std::move(who)), number_(std::move(number)) {}

  void run() override {
    bool told = false;
    try {
      ServerPro server(shared_->server.get());
      server.assumeIdentity(who_);
      number_.set_value(server.connectionNo);
      told = true;
      server.run();
    } catch (...) {
      if (!told) number_.set_value(0);
      throw;
    }
  }

 private:
  std::shared_ptr<ProtocolLink::Shared> shared_;
  ProtocolLink::Identity who_;
  std::promise<int> number_;
};

}  // namespace

std::string ProtocolLink::Reply::text() const {
  size_t blank = final.find(' ');
  return blank == std::string::npos ? std::string() : final.substr(blank + 1);
}

ProtocolLink::ProtocolLink(const Identity& who) : who_(who), shared_(std::make_shared<Shared>()) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw Exception(String::tmp + "cannot start a protocol connection: " + sys::errorText(errno));
  // Room for an upload's pieces on their way: fewer turns of the threads.
  int room = kSocketBuffer;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  shared_->api = sys::Fd(fds[0]);
  shared_->server = sys::Fd(fds[1]);
  fd_ = fds[0];
  std::promise<int> number;
  std::future<int> told = number.get_future();
  if (Thread::start(std::make_unique<LinkThread>(shared_, who_, std::move(number))) != 0)
    throw Exception("cannot start a protocol connection");
  connectionNo_ = told.get();
  greeting_ = readReply();
  if (greeting_.ok()) command("setProtocol " + std::to_string(kProtocol));
}

ProtocolLink::~ProtocolLink() {
  // The end of the stream ends the connection; the descriptors close when
  // its thread lets go of them too.
  ::shutdown(fd_, SHUT_WR);
}

bool ProtocolLink::sendLine(const std::string& line) {
  std::string text = line + "\n";
  return send(text.data(), text.size());
}

bool ProtocolLink::send(const char* data, size_t size) {
  if (!alive_) return false;
  if (!sys::writeAll(fd_, data, size)) alive_ = false;
  return alive_;
}

bool ProtocolLink::fill() {
  if (!alive_) return false;
  if (sys::waitFd(fd_, false, kReplyTimeoutMs) <= 0) {
    alive_ = false;
    return false;
  }
  char buf[4096];
  ssize_t n = sys::retry([&] { return ::read(fd_, buf, sizeof buf); });
  if (n <= 0) {
    alive_ = false;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

ProtocolLink::Reply ProtocolLink::readUntil(std::string_view prefix) {
  Reply reply;
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      if (!fill()) return reply;
      continue;
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    bool last = line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
    if (last || (!prefix.empty() && line.rfind(prefix, 0) == 0)) {
      reply.final = std::move(line);
      return reply;
    }
    reply.lines.push_back(std::move(line));
  }
}

ProtocolLink::Reply ProtocolLink::readReply() { return readUntil({}); }

ProtocolLink::Reply ProtocolLink::command(const std::string& line) {
  if (!sendLine(line)) return {};
  return readReply();
}

void ProtocolLink::detach(long long job) {
  detachedJob_ = job;
  // What the job still tells its client fails to send and is dropped;
  // its stream stays open, so it never reads an end.
  ::shutdown(fd_, SHUT_RD);
}

std::optional<std::string> ProtocolLink::argument(std::string_view text) {
  // What the protocol's escape would carry as single bytes (control
  // characters, bytes of no UTF-8 character) or not at all (beyond
  // U+FFFF) is no name a client means.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    size_t used = 1;
    if (c >= 0x80) {
      bool two = c >= 0xC2 && c <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80;
      bool three = c >= 0xE0 && c <= 0xEF && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80;
      if (three) {
        unsigned cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        three = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
      }
      if (!two && !three) return std::nullopt;
      used = two ? 2 : 3;
    }
    i += used;
  }
  return protocol::escapeArgument(text);
}

std::string ProtocolLink::decodeName(std::string_view text) { return protocol::decodeName(text); }
