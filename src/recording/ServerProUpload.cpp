// Local file linking: a client on the daemon's own machine names the local
// file it is about to upload. While the uploaded bytes equal the file's,
// nothing is stored; once the whole file has been matched, the session
// links the file instead of keeping a copy. At the first difference the
// upload becomes an ordinary one holding exactly what the client sent.
// The comparison works in bounded pieces, whatever the file's size, and a
// file is only ever linked after the client has sent all of it.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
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

void ServerPro::putFileStart(const char* name, const char* localPath) {
  // An earlier candidate that was never ended keeps what was sent.
  if (candidate_) putFileEnd(-1, 0);
  candidate_.reset();
  linked_ = false;
  if (localPath && *localPath && peerName.equals("127.0.0.1")) {
    requireSession();
    std::string path = withoutTrailingSlash(localPath);
    sys::Fd fd(sys::openFile(path.c_str(), O_RDONLY));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (session->hasOpenFile()) session->endFile(-1, 0);
      auto c = std::make_unique<LinkCandidate>();
      c->file = std::move(fd);
      c->path = path;
      c->target = name;
      c->compare.resize(2 * kPiece);
      candidate_ = std::move(c);
      return;
    }
  }
  Server::putFileStart(name, localPath);
}

void ServerPro::putFileContinue(long long size) {
  if (linked_) {
    skipBytes(inStream, size);
    replyOK("%s", "file linked");
    return;
  }
  if (!candidate_) {
    Server::putFileContinue(size);
    return;
  }
  LinkCandidate& c = *candidate_;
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
      session->startFile(c.target.c_str());
      for (long long done = 0; done < c.compared;) {
        size_t want = static_cast<size_t>(std::min<long long>(c.compared - done, kPiece));
        if (readAt(c.file.get(), local, want, done) != want) throw Exception("cannot open file");
        session->appendToFile(local, want);
        done += static_cast<long long>(want);
      }
      session->appendToFile(received, n);
      candidate_.reset();
      long long rest = left;
      left = 0;
      session->continueFile(inStream, rest);
      replyOK("%s", "file continued");
      return;
    }
  } catch (...) {
    if (left > 0) skipBytes(inStream, left);
    candidate_.reset();
    throw;
  }
  if (c.compared == fileSize(c.file.get())) {
    session->linkFile(c.path, c.target.c_str());
    candidate_.reset();
    linked_ = true;
    replyOK("%s", "file linked");
    return;
  }
  replyOK("%s", "file continued");
}

void ServerPro::putFileEnd(int mode, long long time) {
  if (linked_) {
    linked_ = false;
    return;
  }
  if (!candidate_) {
    Server::putFileEnd(mode, time);
    return;
  }
  std::unique_ptr<LinkCandidate> c = std::move(candidate_);
  requireSession();
  if (c->compared == fileSize(c->file.get())) {
    session->linkFile(c->path, c->target.c_str());
    return;
  }
  // Only part of the file came: the upload holds that part.
  session->startFile(c->target.c_str());
  char* local = c->compare.data();
  for (long long done = 0; done < c->compared;) {
    size_t want = static_cast<size_t>(std::min<long long>(c->compared - done, kPiece));
    if (readAt(c->file.get(), local, want, done) != want) throw Exception("cannot open file");
    session->appendToFile(local, want);
    done += static_cast<long long>(want);
  }
  Server::putFileEnd(mode, time);
}
