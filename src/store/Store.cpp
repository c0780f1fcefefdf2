/*
 * Accounts for the spool directory: which sessions exist and whose they are, which are open, how
 * much they hold, and what may be deleted when space runs short. A session is opened by waiting in
 * the queue, finding its directory and taking a slot in the active table; unregistering frees
 * both. Uploads reserve their KiB before writing, and a reservation that finds too little room
 * deletes inactive sessions until it fits or fails. mutex_ covers the accounting, opening and
 * deleting, while activeMutex_ covers just the table and is taken inside mutex_, not the other way
 * round.
 */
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

#include "common/KeptAlive.h"
#include "config/Accounts.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "store/Session.h"
#include "store/SessionNames.h"

namespace {

// Use is rounded to the nearest MB and the limit down: 1536 KiB shows as 2, 1535 KiB as 1.
// Negative values show as 0.
String fullMessage(long long usedKiB, long long maxKiB) {
  return String::tmp + "spool area full: " + (std::max(0LL, usedKiB) + 512) / 1024 + " of " +
         std::max(0LL, maxKiB) / 1024 + " MB in use";
}

// Works on an owner and on a whole directory name alike, because escaping leaves ":" as it is.
bool isAnonymousOwner(const std::string& owner) { return !owner.empty() && owner[0] == ':'; }

}  // namespace

Store::Settings Store::Settings::fromConfig() {
  Config& c = config();
  Settings s;
  s.spoolDir = withoutTrailingSlash(c.getActiveValue(key::spoolDir).str());
  s.maxOpenSessions = std::max(1, static_cast<int>(c.getActiveInt(key::maxOpenSessions)));
  s.maxMBytesInSpoolDir = c.maxMBytesInSpoolDir();
  s.maxMBytesPerSession = c.maxMBytesPerSession();
  s.reservedMBytes = c.reservedMBytes();
  s.imageOnTheFly = c.imageOnTheFly();
  s.removeSessions = c.removeSessions();
  for (const Writer& w : c.writers()) s.imageFiles.push_back(w.imageFile.str());
  s.decoders.sox = c.getActiveValue(key::soxPath);
  s.decoders.mpg123 = c.getActiveValue(key::mpg123Path);
  s.decoders.ogg123 = c.getActiveValue(key::ogg123Path);
  // Without account names the store still starts; old directories whose name does not spell their
  // owner then find no candidate and stay unowned.
  try {
    s.accounts = Accounts(c.accountsFile().str()).names();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "Store: no account names: " + e.message);
  }
  return s;
}

// Spool writes and deletions give the disk to a burning writer, for a
// bounded time: a client's upload must not stall behind a long burn. A
// held write of owner is shown beside that writer meanwhile (the job
// registry's mark is the one record of held uploads).
void Store::waitWhileBurning(const std::string& owner) const {
  // Without the callback nothing is ever held. The mark below is taken only once a burn is seen,
  // and lasts until this function returns.
  if (!settings_.writersBurning || !settings_.writersBurning()) return;
  JobRegistry::Mark mark = jobs().holdUpload(0, owner, writerTable().burningWriter());
  for (int waited = 0; settings_.writersBurning(); ++waited) {
    // waited counts one-second sleeps, so a limit of 3 lets the write go on after three of them
    // even if the burn continues.
    if (waited >= settings_.maxHoldSeconds) {
      theLog.write(3, String::tmp + "spool write held " + waited + " s for a writer: going on");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

Store::Store(Settings settings) : settings_(std::move(settings)) {
  settings_.spoolDir = withoutTrailingSlash(settings_.spoolDir);
  settings_.maxOpenSessions = std::max(1, settings_.maxOpenSessions);
  // One entry per session that may be open, null when free. The vector keeps this size; opening
  // and closing only fill and clear entries.
  active_.assign(static_cast<size_t>(settings_.maxOpenSessions), nullptr);
  const std::string& spool = settings_.spoolDir;

  struct statfs fs {};
  if (::statfs(spool.c_str(), &fs) != 0) throw Exception("spoolDir does not exist");
  blockSize_ = fs.f_bsize > 0 ? static_cast<long long>(fs.f_bsize) : 4096;
  // ext4 spends a third of a buffered write on reserving blocks for
  // delayed allocation; into blocks allocated in one go it writes faster.
  // Elsewhere (tmpfs zeroes, NFS asks the server) it does not pay.
  preallocation_ = fs.f_type == EXT4_SUPER_MAGIC;
  // The reserve is kept in blocks of blockSize_: 100 MB with 4096-byte blocks is 25600.
  reservedBlocks_ = settings_.reservedMBytes * 1024 * 1024 / blockSize_;
  maxSizeInKBytes_ = settings_.maxMBytesInSpoolDir * 1024;

  imageOnSpoolDevice_.assign(settings_.imageFiles.size(), false);
  if (!settings_.imageOnTheFly) {
    for (size_t i = 0; i < settings_.imageFiles.size(); ++i) {
      const std::string& image = settings_.imageFiles[i];
      // The image must exist before its device can be compared with the spool's, so it is created
      // here. An existing one is emptied.
      sys::Fd fd(sys::openFile(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      if (!fd) throw Exception("can't create imageFile");
      struct stat imageSt {
      }, spoolSt{};
      if (::fstat(fd.get(), &imageSt) != 0) throw Exception("can't stat imageFile");
      if (::stat(spool.c_str(), &spoolSt) != 0) throw Exception("can't stat spoolDir");
      theLog.printf3("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageSt.st_dev),
                     static_cast<int>(spoolSt.st_dev));
      // An image on the spool's file system competes with the sessions for space, so each one
      // takes a full session off the limit: 10000 MB with two images and 700 MB per session leaves
      // 8600 MB.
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
  std::vector<std::string> unowned;
  for (const auto& n : names) {
    SessionInfo info;
    // A directory whose info file cannot be read counts neither as a session nor towards the size;
    // deleteSessionDir applies the same test before it subtracts.
    if (!Session::readInfo(spool + "/" + n, info)) continue;
    ++total;
    size += std::max(0, info.sizeInKBytes);
    if (!info.hasOwner) unowned.push_back(n);
  }
  recordOldOwners(unowned);
  sessionsTotal_ = total;
  sizeInKBytes_ = size;
  theLog.printf3("sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", total, size, reservedBlocks_);
}

Store::~Store() = default;

std::string Store::sessionDirName(const String& owner, const String& id) {
  return sessionNames::dirName(owner.str(), id.str());
}

// Tries the surest source first: an anonymous name, then a name that can spell only one owner,
// then the account list. The last counts only with exactly one match, since a wrong guess would
// hand a session to somebody else.
void Store::recordOldOwners(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string owner;
    if (isAnonymousOwner(n)) {
      // An anonymous leftover: only its being anonymous matters.
      owner = n.substr(0, n.find('-'));
    } else if (auto spelt = sessionNames::ownerFromLegacyName(n)) {
      owner = *spelt;
    } else {
      std::vector<std::string> candidates = sessionNames::legacyCandidates(n, settings_.accounts);
      if (candidates.size() != 1) {
        std::string list;
        for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
        theLog.write(1, String::tmp + "session directory " + n +
                            ": its owner cannot be told (accounts it may be: " + (list.empty() ? "none" : list) +
                            "); nobody can open it until a line owner=USER is added" + " to its " + Session::kInfoFile);
        continue;
      }
      owner = candidates.front();
    }
    if (!Session::recordOwner(settings_.spoolDir + "/" + n, owner))
      theLog.write(1, String::tmp + "session directory " + n + ": cannot record its owner " + owner);
  }
}

// The record in the info file wins over the name. The result is empty when neither tells, and an
// empty result equals no owner in the callers' comparisons, so such a directory opens for nobody.
std::optional<std::string> Store::ownerOf(const std::string& name) const {
  SessionInfo info;
  if (Session::readInfo(settings_.spoolDir + "/" + name, info) && info.hasOwner) return info.owner;
  return sessionNames::ownerFromLegacyName(name);
}

// Finds the directory name to use for owner and id, whether or not it exists yet. The current name
// wins if anything at all is there, even something that is no session; openSlot deals with that.
std::string Store::locate(const String& owner, const String& id) const {
  std::string name = sessionDirName(owner, id);
  struct stat st {};
  if (::lstat((settings_.spoolDir + "/" + name).c_str(), &st) == 0) return name;
  std::string old = sessionNames::legacyDirName(owner.str(), id.str());
  if (old != name && Session::isSessionDir(settings_.spoolDir + "/" + old) && ownerOf(old) == owner.str()) return old;
  // Checked last, so that a session kept under its cut old name still opens although its current
  // name would be too long to create.
  if (name.size() > sessionNames::kMaxName) throw Exception("session name too long");
  return name;
}

std::unique_ptr<Session> Store::createSession(int connectionNo, const WaitForSlot& wait, const String& owner,
                                              const String& id, bool isNew) {
  int entry = connectionNo;
  // The queue entry outlives a successful call: it stands for the open session until unregister
  // removes it. Only a failure, a cancelled wait included, removes it here.
  sessionQueue_.add(entry);
  try {
    JobRegistry::Mark waiting = jobs().waitForSpool(entry, owner.str());
    if (wait(sessionQueue_, settings_.maxOpenSessions - 1, entry)) throw Exception("Waiting for session cancelled.");
    return openSlot(entry, owner, id, isNew);
  } catch (...) {
    sessionQueue_.remove(entry);
    throw;
  }
}

// Holds mutex_ from the lookup to the registration, so that neither removeSession nor the
// room-making can delete the directory while it is being opened.
std::unique_ptr<Session> Store::openSlot(int connectionNo, const String& owner, const String& id, bool isNew) {
  MutexLock lock(mutex_);
  remakeMissingSpool();
  std::string name = locate(owner, id);
  if (isActive(name)) throw Exception("The session ID is already active.");
  std::string path = settings_.spoolDir + "/" + name;
  if (Session::isSessionDir(path)) {
    // Asked again even after locate, which returns the current name without looking at the owner.
    if (ownerOf(name) != owner.str()) throw Exception("Cannot get session directory.");
    if (isNew) {
      deleteSessionDir(path);
    } else {
      ::utime(path.c_str(), nullptr);
    }
  } else {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) clearLeftover(name, path, st);
  }
  // Must be asked before the Session is constructed, since that creates the directory. For isNew
  // the old directory is gone by now and was subtracted, so the count comes out unchanged.
  bool created = !Session::isSessionDir(path);
  {
    // The slot wait keeps this from happening; say so when it does.
    MutexLock activeLock(activeMutex_);
    // A slot found free here is still there after the Session is made: slots are filled only under
    // mutex_, which is held throughout, and unregister can only free more.
    if (std::find(active_.begin(), active_.end(), nullptr) == active_.end())
      throw Exception("internal error in Store::createSession3");
  }
  auto session = std::make_unique<Session>(*this, connectionNo, name, path, owner.str());
  if (created) ++sessionsTotal_;
  MutexLock activeLock(activeMutex_);
  *std::find(active_.begin(), active_.end(), nullptr) = session.get();
  ++activeCount_;
  return session;
}

void Store::remakeMissingSpool() {
  struct stat st {};
  // Only a spool that is really absent resets the counters; with other errors, such as a denied
  // permission, the sessions may still exist.
  if (::stat(settings_.spoolDir.c_str(), &st) == 0 || errno != ENOENT) return;
  // Every session went with it, the open ones too: nothing is in use now.
  sessionsTotal_ = 0;
  sizeInKBytes_ = 0;
  bool made = ::mkdir(settings_.spoolDir.c_str(), 0700) == 0;
  theLog.write(1, String::tmp + "spool directory " + settings_.spoolDir +
                      " was removed under the running daemon, with every session in it; " +
                      (made ? String("made again") : String::tmp + "cannot make it again: " + sys::errorText(errno)));
}

// Frees the name of something that is not a session. On return nothing is left at path; if that
// cannot be reached, the session is refused and the leftover stays where it was.
void Store::clearLeftover(const std::string& name, const std::string& path, const struct stat& st) {
  // An empty directory holds nothing to lose: the session starts in it anew.
  if (S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0) {
    theLog.write(1, String::tmp + "session directory " + name + " had no " + Session::kInfoFile +
                        " and was empty: the session starts afresh");
    return;
  }
  // "_" opens no session's name and makes the name tell no owner.
  std::string aside;
  struct stat taken {};
  for (int n = 1; n < 100 && aside.empty(); ++n) {
    std::string candidate = settings_.spoolDir + "/_lost_" + name + (n > 1 ? "." + std::to_string(n) : "");
    // Only ENOENT proves a name free. For "joe-0007" the tries are "_lost_joe-0007", then
    // "_lost_joe-0007.2" and so on up to ".99".
    if (::lstat(candidate.c_str(), &taken) != 0 && errno == ENOENT) aside = candidate;
  }
  if (aside.empty() || ::rename(path.c_str(), aside.c_str()) != 0) {
    theLog.write(1, String::tmp + "session directory " + name + " has no " + Session::kInfoFile +
                        " and cannot be set aside: " + (aside.empty() ? "no free name" : sys::errorText(errno)));
    throw Exception("Cannot get session directory.");
  }
  theLog.write(1, String::tmp + "session directory " + name + " had no " + Session::kInfoFile + "; set aside as " +
                      aside.substr(settings_.spoolDir.size() + 1) +
                      " (nothing in it is removed), the session starts afresh");
}

// Takes activeMutex_ but not mutex_, so a closing session need not wait for room-making. The table
// entry is cleared before the queue entry goes, so whoever the queue lets in next finds a free
// slot.
void Store::unregister(const Session& session, int connectionNo) {
  {
    MutexLock lock(activeMutex_);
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
  MutexLock lock(activeMutex_);
  for (const Session* s : active_)
    if (s && s->name().str() == name) return true;
  return false;
}

void Store::removeSession(const std::string& name) {
  // The name must be a single path component, as it is appended to the spool path and the whole
  // tree there is deleted.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw Exception("invalid session name");
  // openSlot needs the same lock, so the session cannot become active between the check and the
  // deletion.
  MutexLock lock(mutex_);
  if (isActive(name)) throw Exception("Cannot remove an active session.");
  deleteSessionDir(settings_.spoolDir + "/" + name);
}

// Gives at most 100 ids, in the order in which the directory was read. Directories whose owner
// cannot be told are left out.
std::vector<std::string> Store::listSessions(const String& owner) const {
  std::vector<std::string> names;
  if (!listDirectory(settings_.spoolDir, names)) throw Exception("can't open spoolDir");
  std::vector<std::string> ids;
  for (const auto& n : names) {
    if (ownerOf(n) != owner.str()) continue;
    ids.push_back(sessionNames::idOf(n, owner.str()));
    if (ids.size() == 100) break;
  }
  return ids;
}

// A name that is too long, a missing directory and a foreign owner all give the same untouched
// default info, so the caller cannot tell them apart.
Store::SessionInfo Store::getSessionInfo(const String& owner, const String& id) const {
  SessionInfo info;
  std::string name;
  try {
    name = locate(owner, id);
  } catch (const Exception&) {
    return info;
  }
  std::string dir = settings_.spoolDir + "/" + name;
  theLog.write(3, String::tmp + "dir = " + dir);
  if (isDirectory(dir) && ownerOf(name) == owner.str()) Session::readInfo(dir, info);
  return info;
}

// Rounds up without adding to bytes first, which could overflow: with 4096-byte blocks, 4096 bytes
// take 1 block and 4097 take 2.
long long Store::blocks(long long bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

// The caller holds mutex_. Measures, deletes one candidate and measures again until both the disk
// reserve and the spool limit are kept, or throws when no candidate is left. Returns whether
// anything was deleted; pendingKiB only corrects the figure in the error message.
bool Store::freeSpaceLocked(const std::string& owner, long long pendingKiB) {
  bool deleted = false;
  // Cleared first, so that after an exception the next reserve measures again instead of using up
  // old room.
  room_ = 0;
  // Filled on the first shortage: what may go to make room, in order.
  struct Candidate {
    int rank;  // 0: burned or anonymous, 1: the uploader's own
    timespec time;
    std::string name;
    std::string owner;
    const char* why;
  };
  std::optional<std::vector<Candidate>> candidates;
  size_t next = 0;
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
        // Each image on this device may still grow to a full session, so what it lacks is kept
        // free too: with 700 MB per session and an image of 200 MB, that is another 500 MB. An
        // image that cannot be examined counts as empty.
        reserved += blocks(settings_.maxMBytesPerSession * 1024 * 1024) - blocks(imageSize);
      }
    }
    long long size = sizeInKBytes_.load();
    bool diskFull = free <= reserved;
    if (!diskFull && size <= maxSizeInKBytes_) {
      // Half of the space above the reserve, up to the cap, is handed to reserve to spend without
      // asking the file system again. With 1000 free 4096-byte blocks above the reserve that is
      // 2048000 bytes.
      room_ = std::min(kRoomPerMeasurement, (free - reserved) * blockSize_ / 2);
      return deleted;
    }
    theLog.write(4, String::tmp + "freeSpace: free = " + free + ", reserved = " + reserved);
    if (size > maxSizeInKBytes_)
      theLog.write(4, String::tmp + "sizeInKBytes = " + size + ", maxSizeInKBytes = " + maxSizeInKBytes_);

    // The spool is listed once per call, and only when room is short; later rounds go on through
    // the same list.
    if (!candidates) {
      std::vector<std::string> names;
      if (!listDirectory(settings_.spoolDir, names)) throw Exception("can't open spoolDir");
      candidates.emplace();
      for (const auto& n : names) {
        std::string dir = settings_.spoolDir + "/" + n;
        SessionInfo info;
        if (isActive(n) || !Session::readInfo(dir, info)) continue;
        std::optional<std::string> o = info.hasOwner ? std::optional(info.owner) : sessionNames::ownerFromLegacyName(n);
        if (!o && isAnonymousOwner(n)) o = n.substr(0, n.find('-'));
        // The "?" only fills the log line, for a burned session whose owner cannot be told.
        Candidate c{0, {}, n, o.value_or("?"), nullptr};
        if (info.burns > 0) {
          c.why = "burned";
        } else if (o && isAnonymousOwner(*o)) {
          c.why = "anonymous";
        } else if (o && !owner.empty() && *o == owner) {
          c.rank = 1;
          c.why = "the uploader's own";
        } else {
          // Reached by unburned sessions of other named or unknown owners. With an empty owner, as
          // from writeFailed, only burned and anonymous sessions can go.
          continue;  // kept for its owner
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) continue;
        c.time = st.st_mtim;
        candidates->push_back(std::move(c));
      }
      // Oldest first; on equal times the first one read.
      std::stable_sort(candidates->begin(), candidates->end(), [](const Candidate& x, const Candidate& y) {
        // Rank beats age: a burned session of today goes before an unburned one of the uploader's
        // from last year.
        if (x.rank != y.rank) return x.rank < y.rank;
        if (x.time.tv_sec != y.time.tv_sec) return x.time.tv_sec < y.time.tv_sec;
        return x.time.tv_nsec < y.time.tv_nsec;
      });
    }
    // One that became active meanwhile is passed over.
    while (next < candidates->size() && isActive((*candidates)[next].name)) ++next;
    if (next == candidates->size()) {
      if (diskFull) throw Exception("out of disk space");
      // reserve has already added the refused KiB to the size, so they are taken off to show what
      // is really in use.
      throw Exception(fullMessage(size - pendingKiB, maxSizeInKBytes_));
    }
    // Moving on before the deletion means each candidate is tried once, which bounds the loop even
    // if its directory does not go away.
    const Candidate& victim = (*candidates)[next++];
    deleteSessionDir(settings_.spoolDir + "/" + victim.name);
    theLog.write(1, String::tmp + "freeSpace: removed session " + sessionNames::idOf(victim.name, victim.owner) +
                        " of " + victim.owner + " (" + victim.why + ") to make room");
    deleted = true;
  }
}

void Store::freeSpace(const std::string& owner) {
  MutexLock lock(mutex_);
  freeSpaceLocked(owner);
}

// The caller holds mutex_ and has made sure that the session is not active. The size is read first
// because it stands in the info file, which goes with the tree.
void Store::deleteSessionDir(const std::string& path) {
  SessionInfo info;
  if (Session::readInfo(path, info)) {
    --sessionsTotal_;
    long long size = sizeInKBytes_.load() - std::max(0, info.sizeInKBytes);
    sizeInKBytes_ = std::max(0LL, size);
  }
  theLog.write(3, String::tmp + "remove(" + path + ")");
  // The callback lets the deletion pause for a burning writer, as uploads do; no owner is shown as
  // held for it.
  removeTree(path, [this] { waitWhileBurning(""); });
  theLog.write(3, String::tmp + "remove(" + path + ")");
}

// Must come before the bytes are written. Returning means that they are accounted and that there
// was room; an exception leaves the size as it was.
void Store::reserve(long long kib, const std::string& owner) {
  // Each writer waits for the burners on its own; the lock covers the
  // accounting and the room-making, not the copying, so that clients
  // write in parallel (they write into different sessions, and only
  // inactive sessions are ever deleted).
  waitWhileBurning(owner);
  if (kib <= 0) return;
  MutexLock lock(mutex_);
  // Added before the test, so that the limit is compared with the size including this request.
  sizeInKBytes_ += kib;
  // The cheap path, with no look at the file system: with 2048000 bytes of room, a request of 1000
  // KiB passes and leaves 1024000.
  if (kib * 1024 < room_ && sizeInKBytes_.load() <= maxSizeInKBytes_) {
    room_ -= kib * 1024;
    return;
  }
  try {
    freeSpaceLocked(owner, kib);
  } catch (...) {
    // Nothing of it reaches the disk.
    sizeInKBytes_ = std::max(0LL, sizeInKBytes_.load() - kib);
    throw;
  }
}

String Store::spoolFullMessage() const { return fullMessage(sizeInKBytes_.load(), maxSizeInKBytes_); }

// Takes back KiB accounted earlier, not below zero. room_ stays as it is; freed disk space shows
// at the next measurement.
void Store::release(long long kib) {
  if (kib <= 0) return;
  MutexLock lock(mutex_);
  sizeInKBytes_ = std::max(0LL, sizeInKBytes_.load() - kib);
}

// The file's visible size stays what was written, as the blocks are allocated beyond its end. True
// tells the caller that blocks may be allocated and need trimming, which also holds after a full
// disk or quota.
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < allocatedTo) (void)!::ftruncate(fd, st.st_size);
}

// Returns only when the failed write is worth repeating; every other case throws.
void Store::writeFailed(int err) {
  switch (err) {
    case EBADF: throw Exception("bad file descriptor");
    case EFBIG: throw Exception("file to big");
    case EIO: throw Exception("hardware error");
    case ENOSPC:
    case EDQUOT: {
      // Retry only when room was really made, or this would spin.
      MutexLock lock(mutex_);
      // False means that the measurement found enough room and deleted nothing, although the write
      // was refused, as with a quota. Repeating it would fail the same way.
      if (!freeSpaceLocked("")) throw Exception("out of disk space");
      return;
    }
    default: throw Exception("unknown error");
  }
}

void Store::write(int fd, const char* data, size_t length, const std::string& owner) {
  // Part of a KiB is accounted as a whole one: 1 byte reserves 1 KiB, 1025 bytes reserve 2.
  reserve(static_cast<long long>((length + 1023) / 1024), owner);
  writeReserved(fd, data, length);
}

// The caller has reserved the bytes already. A short write goes on from where it stopped, so
// either all of length is written or an exception leaves the first part in the file.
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

// Expects at least length bytes in the pipe and writes at the file's current position. Like
// writeReserved it accounts for nothing itself.
void Store::spliceReserved(int pipeFd, int fd, size_t length) {
  while (length > 0) {
    ssize_t n = sys::retry([&] { return ::splice(pipeFd, nullptr, fd, nullptr, length, SPLICE_F_MOVE); });
    if (n > 0) {
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINVAL) {
      // A file that takes no splice: through memory, then.
      char buf[65536];
      // Takes no more than length, so that bytes in the pipe beyond this request stay there for
      // the next one.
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

// Replaced stores are kept: a status page may still be reading one.
constinit KeptAlive<Store> stores;

}  // namespace

// The reference stays usable when another store is installed, since replaced ones are kept; a
// caller that can do without a store asks storeExists first.
Store& store() {
  Store* s = stores.current();
  if (!s) throw Exception("no spool store");
  return *s;
}

bool storeExists() { return stores.current() != nullptr; }

void installStore(std::unique_ptr<Store> s) { stores.install(std::move(s)); }

void discardReplacedStores() { stores.discardReplaced(); }

// The new store is complete before it is installed: when the settings or the constructor throw,
// such as for a missing spool directory, the current store stays in place.
void rebuildStore(std::function<bool()> writersBurning) {
  Store::Settings settings = Store::Settings::fromConfig();
  settings.writersBurning = std::move(writersBurning);
  installStore(std::make_unique<Store>(std::move(settings)));
}
