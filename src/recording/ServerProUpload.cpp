// Local file linking: a client on the daemon's own machine names the local
// file it is about to upload. The file is opened with the rights of the
// local user whose socket the connection is (or not at all), and only when
// it is a plain file reached without links. While the uploaded bytes equal
// the file's, nothing is written; once the upload has ended with the whole
// file matched, the session takes the file itself instead of a copy. At the
// first difference the upload becomes an ordinary one holding exactly what
// the client sent.
//
// The client is answered the same whether its bytes match or not, and the
// upload's file is made and counted at its start either way: nothing in
// the replies tells a match from a copy.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/SocketOwner.h"
#include "core/UserFiles.h"
#include "recording/ServerPro.h"
#include "store/Session.h"

namespace {

constexpr size_t kPiece = 64 * 1024;

// Up to n bytes of fd at offset; fewer only at the end of the file.
size_t readAt(int fd, char* dest, size_t n, long long offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = sys::retry([&] { return ::pread(fd, dest + got, n - got, offset + static_cast<long long>(got)); });
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

long long fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

sys::Fd ServerPro::openLocalFile(const std::string& path) {
  std::string why;
  std::optional<uid_t> owner = socketOwner::peerOwner(socketFd);
  if (!owner) {
    theLog.write(3, String::tmp + "local file " + path + " not taken: the peer's user is not known");
    return sys::Fd();
  }
  sys::Fd fd = userFiles::openAs(*owner, path, why);
  if (!fd)
    theLog.write(3,
                 String::tmp + "local file " + path + " not taken for user " + static_cast<int>(*owner) + ": " + why);
  return fd;
}

void ServerPro::finishCandidate() {
  std::unique_ptr<LinkCandidate> c = std::move(candidate_);
  if (!c || !session || !session->hasOpenFile()) return;
  if (c->compared == fileSize(c->file.get())) {
    if (session->linkOpenFile(c->file.get())) theLog.write(3, String::tmp + c->path + " linked");
    return;
  }
  // Only part of the file came: the upload holds that part.
  appendLocal(*c, c->compared);
}

void ServerPro::appendLocal(LinkCandidate& c, long long length) {
  if (c.buffer.size() < kPiece) c.buffer.resize(kPiece);
  for (long long done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<long long>(length - done, kPiece));
    if (readAt(c.file.get(), c.buffer.data(), want, done) != want) throw Exception("cannot open file");
    session->appendToFile(c.buffer.data(), want);
    done += static_cast<long long>(want);
  }
}

void ServerPro::putFileStart(const char* name, const char* localPath) {
  // An earlier candidate that was never ended keeps what was sent.
  finishCandidate();
  Server::putFileStart(name, localPath);
  if (!localPath || !*localPath || !peerName.equals("127.0.0.1")) return;
  std::string path = withoutTrailingSlash(localPath);
  sys::Fd fd = openLocalFile(path);
  if (!fd) return;
  auto c = std::make_unique<LinkCandidate>();
  c->file = std::move(fd);
  c->path = path;
  candidate_ = std::move(c);
}

void ServerPro::putFileContinue(long long size) {
  if (!candidate_) {
    Server::putFileContinue(size);
    return;
  }
  LinkCandidate& c = *candidate_;
  if (c.compare.size() < 2 * kPiece) c.compare.resize(2 * kPiece);
  char* received = c.compare.data();
  char* local = received + kPiece;
  long long left = size;
  try {
    requireSession();
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<long long>(left, kPiece));
      size_t got = 0;
      while (got < n) {
        ssize_t r = inStream.read(received + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      left -= static_cast<long long>(got);
      if (got < n) {
        left = 0;
        throw Exception("unexpected end of inStream");
      }
      if (readAt(c.file.get(), local, n, c.compared) == n && std::memcmp(received, local, n) == 0) {
        c.compared += static_cast<long long>(n);
        continue;
      }
      theLog.write(3, String::tmp + c.path + " does not match");
      // An ordinary upload from here: what matched, this piece, the rest.
      std::unique_ptr<LinkCandidate> gone = std::move(candidate_);
      appendLocal(*gone, gone->compared);
      session->appendToFile(received, n);
      long long rest = left;
      left = 0;
      session->continueFile(inStream, rest);
      break;
    }
  } catch (...) {
    if (left > 0) skipBytes(inStream, left);
    candidate_.reset();
    throw;
  }
  replyOK("%s", "file continued");
}

void ServerPro::putFileEnd(int mode, long long time) {
  if (!candidate_) {
    Server::putFileEnd(mode, time);
    return;
  }
  requireSession();
  bool matched = candidate_->compared == fileSize(candidate_->file.get());
  finishCandidate();
  // A file taken from the disk is the local user's: its mode and time stay.
  if (matched && !session->hasOpenFile()) {
    session->endFile(-1, 0);
    return;
  }
  Server::putFileEnd(mode, time);
}
