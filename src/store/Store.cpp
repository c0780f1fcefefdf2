#include "store/Store.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "server/Server.h"
#include "store/Session.h"

namespace {

// Spool writes and deletions give the disk to a burning writer.
void waitWhileBurning() {
  while (writerTable().anyBurning()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string replaceSeparators(const String& text) {
  std::string s = text.str();
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// The entries of a directory other than "." and ".."; false when it
// cannot be read.
bool listDirectory(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return true;
}

}  // namespace

Store::Settings Store::Settings::fromConfig() {
  Config& c = config();
  Settings s;
  s.spoolDir = withoutTrailingSlash(c.getActiveValue("spoolDir").str());
  s.maxOpenSessions = std::max(1, static_cast<int>(c.getActiveInt("maxOpenSessions")));
  s.maxMBytesInSpoolDir = c.maxMBytesInSpoolDir();
  s.maxMBytesPerSession = c.maxMBytesPerSession();
  s.reservedMBytes = c.reservedMBytes();
  s.imageOnTheFly = c.imageOnTheFly();
  s.removeSessions = c.removeSessions();
  for (const Writer& w : c.writers()) s.imageFiles.push_back(w.imageFile.str());
  s.decoders.sox = c.getActiveValue("soxPath");
  s.decoders.mpg123 = c.getActiveValue("mpg123Path");
  s.decoders.ogg123 = c.getActiveValue("ogg123Path");
  return s;
}

Store::Store(Settings settings) : settings_(std::move(settings)) {
  settings_.spoolDir = withoutTrailingSlash(settings_.spoolDir);
  settings_.maxOpenSessions = std::max(1, settings_.maxOpenSessions);
  active_.assign(static_cast<size_t>(settings_.maxOpenSessions), nullptr);
  const std::string& spool = settings_.spoolDir;

  struct statfs fs {};
  if (::statfs(spool.c_str(), &fs) != 0) throw Exception("spoolDir does not exist");
  blockSize_ = fs.f_bsize > 0 ? static_cast<long long>(fs.f_bsize) : 4096;
  // ext4 spends a third of a buffered write on reserving blocks for
  // delayed allocation; into blocks allocated in one go it writes faster.
  // Elsewhere (tmpfs zeroes, NFS asks the server) it does not pay.
  preallocation_ = fs.f_type == EXT4_SUPER_MAGIC;
  reservedBlocks_ = settings_.reservedMBytes * 1024 * 1024 / blockSize_;
  maxSizeInKBytes_ = settings_.maxMBytesInSpoolDir * 1024;

  imageOnSpoolDevice_.assign(settings_.imageFiles.size(), false);
  if (!settings_.imageOnTheFly) {
    for (size_t i = 0; i < settings_.imageFiles.size(); ++i) {
      const std::string& image = settings_.imageFiles[i];
      sys::Fd fd(sys::openFile(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      if (!fd) throw Exception("can't create imageFile");
      struct stat imageSt {}, spoolSt {};
      if (::fstat(fd.get(), &imageSt) != 0) throw Exception("can't stat imageFile");
      if (::stat(spool.c_str(), &spoolSt) != 0) throw Exception("can't stat spoolDir");
      theLog.printf3("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageSt.st_dev),
                     static_cast<int>(spoolSt.st_dev));
      if (imageSt.st_dev == spoolSt.st_dev) {
        imageOnSpoolDevice_[i] = true;
        maxSizeInKBytes_ -= settings_.maxMBytesPerSession * 1024;
      }
    }
  }

  std::vector<std::string> names;
  if (!listDirectory(spool, names)) throw Exception("spoolDir does not exist");
  long long size = 0;
  int total = 0;
  for (const auto& n : names) {
    SessionInfo info;
    if (!Session::readInfo(spool + "/" + n, info)) continue;
    ++total;
    size += std::max(0, info.sizeInKBytes);
  }
  sessionsTotal_ = total;
  sizeInKBytes_ = size;
  theLog.printf3("sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", total, size, reservedBlocks_);
}

Store::~Store() = default;

std::string Store::sessionDirName(const String& owner, const String& id) {
  std::string name = replaceSeparators(owner).substr(0, 63);
  name += '-';
  name += replaceSeparators(id);
  if (name.size() > 64) name.resize(64);
  return name;
}

std::unique_ptr<Session> Store::createSession(Server& server, const String& owner, const String& id, bool isNew) {
  int entry = server.connectionNo;
  sessionQueue_.add(entry);
  try {
    if (server.waitForService(sessionQueue_, settings_.maxOpenSessions - 1, entry) != 0)
      throw Exception("Waiting for session cancelled.");
    return openSlot(&server, entry, owner, id, isNew);
  } catch (...) {
    sessionQueue_.remove(entry);
    throw;
  }
}

std::unique_ptr<Session> Store::openSlot(Server* server, int connectionNo, const String& owner, const String& id,
                                         bool isNew) {
  std::string name = sessionDirName(owner, id);
  std::lock_guard lock(mutex_);
  if (isActive(name)) throw Exception("The session ID is already active.");
  std::string path = settings_.spoolDir + "/" + name;
  if (Session::isSessionDir(path)) {
    if (isNew) {
      deleteSessionDir(path);
    } else {
      ::utime(path.c_str(), nullptr);
    }
  } else {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) throw Exception("Cannot get session directory.");
  }
  bool created = !Session::isSessionDir(path);
  {
    // The slot wait keeps this from happening; say so when it does.
    std::lock_guard activeLock(activeMutex_);
    if (std::find(active_.begin(), active_.end(), nullptr) == active_.end())
      throw Exception("internal error in Store::createSession3");
  }
  auto session = std::make_unique<Session>(*this, server, connectionNo, name, path);
  if (created) ++sessionsTotal_;
  std::lock_guard activeLock(activeMutex_);
  *std::find(active_.begin(), active_.end(), nullptr) = session.get();
  ++activeCount_;
  return session;
}

void Store::unregister(const Session& session, int connectionNo) {
  {
    std::lock_guard lock(activeMutex_);
    auto slot = std::find(active_.begin(), active_.end(), &session);
    if (slot == active_.end()) {
      theLog.write(3, "internal error in Store::unregister");
    } else {
      *slot = nullptr;
      --activeCount_;
    }
  }
  sessionQueue_.remove(connectionNo);
}

bool Store::isActive(const std::string& name) const {
  std::lock_guard lock(activeMutex_);
  for (const Session* s : active_)
    if (s && s->name().str() == name) return true;
  return false;
}

void Store::removeSession(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw Exception("invalid session name");
  std::lock_guard lock(mutex_);
  if (isActive(name)) throw Exception("Cannot remove an active session.");
  deleteSessionDir(settings_.spoolDir + "/" + name);
}

std::vector<std::string> Store::listSessions(const String& owner) const {
  std::string prefix = sessionDirName(owner, "");
  std::vector<std::string> names;
  if (!listDirectory(settings_.spoolDir, names)) throw Exception("can't open spoolDir");
  std::vector<std::string> ids;
  for (const auto& n : names) {
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) ids.push_back(n.substr(prefix.size()));
    if (ids.size() == 100) break;
  }
  return ids;
}

Store::SessionInfo Store::getSessionInfo(const String& owner, const String& id) const {
  std::string dir = settings_.spoolDir + "/" + sessionDirName(owner, id);
  theLog.write(3, String::tmp + "dir = " + dir);
  SessionInfo info;
  if (isDirectory(dir)) Session::readInfo(dir, info);
  return info;
}

long long Store::blocks(long long bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

bool Store::freeSpaceLocked() {
  bool deleted = false;
  room_ = 0;
  for (;;) {
    struct statfs fs {};
    if (::statfs(settings_.spoolDir.c_str(), &fs) != 0) throw Exception("can't open spoolDir");
    // statfs counts in its own block size; the reserve is in ours.
    long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize) / blockSize_;
    long long reserved = reservedBlocks_;
    if (!settings_.imageOnTheFly) {
      for (size_t i = 0; i < imageOnSpoolDevice_.size(); ++i) {
        if (!imageOnSpoolDevice_[i]) continue;
        struct stat st {};
        long long imageSize = ::stat(settings_.imageFiles[i].c_str(), &st) == 0 ? st.st_size : 0;
        reserved += blocks(settings_.maxMBytesPerSession * 1024 * 1024) - blocks(imageSize);
      }
    }
    long long size = sizeInKBytes_.load();
    if (free > reserved && size <= maxSizeInKBytes_) {
      room_ = std::min(kRoomPerMeasurement, (free - reserved) * blockSize_ / 2);
      return deleted;
    }
    theLog.write(4, String::tmp + "freeSpace: free = " + free + ", reserved = " + reserved);
    if (size > maxSizeInKBytes_)
      theLog.write(4, String::tmp + "sizeInKBytes = " + size + ", maxSizeInKBytes = " + maxSizeInKBytes_);

    std::vector<std::string> names;
    if (!listDirectory(settings_.spoolDir, names)) throw Exception("can't open spoolDir");
    std::string oldest;
    timespec oldestTime{};
    for (const auto& n : names) {
      if (isActive(n)) continue;
      std::string dir = settings_.spoolDir + "/" + n;
      if (!Session::isSessionDir(dir)) continue;
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) continue;
      const timespec& t = st.st_mtim;
      if (oldest.empty() || t.tv_sec < oldestTime.tv_sec ||
          (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
        oldest = dir;
        oldestTime = t;
      }
    }
    if (oldest.empty()) throw Exception("out of disk space");
    deleteSessionDir(oldest);
    deleted = true;
  }
}

void Store::freeSpace() {
  std::lock_guard lock(mutex_);
  freeSpaceLocked();
}

void Store::deleteSessionDir(const std::string& path) {
  SessionInfo info;
  if (Session::readInfo(path, info)) {
    --sessionsTotal_;
    long long size = sizeInKBytes_.load() - std::max(0, info.sizeInKBytes);
    sizeInKBytes_ = std::max(0LL, size);
  }
  theLog.write(3, String::tmp + "remove(" + path + ")");
  removeTree(path, waitWhileBurning);
  theLog.write(3, String::tmp + "remove(" + path + ")");
}

void Store::reserve(long long kib) {
  // Each writer waits for the burners on its own; the lock covers the
  // accounting and the room-making, not the copying, so that clients
  // write in parallel (they write into different sessions, and only
  // inactive sessions are ever deleted).
  waitWhileBurning();
  if (kib <= 0) return;
  std::lock_guard lock(mutex_);
  sizeInKBytes_ += kib;
  if (kib * 1024 < room_ && sizeInKBytes_.load() <= maxSizeInKBytes_) {
    room_ -= kib * 1024;
    return;
  }
  freeSpaceLocked();
}

bool Store::preallocate(int fd, long long offset, long long length) {
  if (!preallocation_ || length <= 0) return false;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return true;
  // Not supported here after all: never ask again. A full disk is left to
  // the writes, which know what to do about it.
  if (errno == EOPNOTSUPP || errno == ENOSYS) preallocation_ = false;
  // Whatever was allocated before the failure is given back by the caller.
  return errno == ENOSPC || errno == EDQUOT;
}

void Store::trimPreallocation(int fd, long long allocatedTo) {
  struct stat st {};
  // Truncating to the same size gives back only the blocks beyond it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < allocatedTo)
    (void)!::ftruncate(fd, st.st_size);
}

void Store::writeFailed(int err) {
  switch (err) {
    case EBADF: throw Exception("bad file descriptor");
    case EFBIG: throw Exception("file to big");
    case EIO: throw Exception("hardware error");
    case ENOSPC:
    case EDQUOT: {
      // Retry only when room was really made, or this would spin.
      std::lock_guard lock(mutex_);
      if (!freeSpaceLocked()) throw Exception("out of disk space");
      return;
    }
    default: throw Exception("unknown error");
  }
}

void Store::write(int fd, const char* data, size_t length) {
  reserve(static_cast<long long>((length + 1023) / 1024));
  writeReserved(fd, data, length);
}

void Store::writeReserved(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = sys::retry([&] { return ::write(fd, data, length); });
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    } else {
      writeFailed(n < 0 ? errno : ENOSPC);
    }
  }
}

void Store::spliceReserved(int pipeFd, int fd, size_t length) {
  while (length > 0) {
    ssize_t n = sys::retry([&] { return ::splice(pipeFd, nullptr, fd, nullptr, length, SPLICE_F_MOVE); });
    if (n > 0) {
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINVAL) {
      // A file that takes no splice: through memory, then.
      char buf[65536];
      ssize_t got = sys::retry([&] { return ::read(pipeFd, buf, std::min(length, sizeof buf)); });
      if (got <= 0) throw Exception("unknown error");
      writeReserved(fd, buf, static_cast<size_t>(got));
      length -= static_cast<size_t>(got);
    } else {
      writeFailed(n < 0 ? errno : ENOSPC);
    }
  }
}

// --- the process-wide store --------------------------------------------------

namespace {

std::mutex gStoreMutex;  // guards gStores
// Replaced stores are kept: a status page may still be reading one.
std::vector<std::unique_ptr<Store>> gStores;
std::atomic<Store*> gStore{nullptr};

}  // namespace

Store& store() {
  Store* s = gStore.load();
  if (!s) throw Exception("no spool store");
  return *s;
}

bool storeExists() { return gStore.load() != nullptr; }

void installStore(std::unique_ptr<Store> s) {
  std::lock_guard lock(gStoreMutex);
  gStore = s.get();
  gStores.push_back(std::move(s));
}

void discardReplacedStores() {
  std::lock_guard lock(gStoreMutex);
  std::erase_if(gStores, [](const std::unique_ptr<Store>& s) { return s.get() != gStore.load(); });
}

void rebuildStore() { installStore(std::make_unique<Store>(Store::Settings::fromConfig())); }
