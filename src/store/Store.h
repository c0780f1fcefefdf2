// The spool store: the one directory on the server's disk that holds every
// session (one subdirectory each, marked by its info file), the limit on
// open sessions with the queue of clients waiting for one, the running
// total of the spool's size, and the guarantee of free space before data is
// written. Every byte of session data reaches the disk through write().
//
// Each session belongs to one owner (see store/SessionNames.h for the
// directory names): opening, listing and the counters of a session all go
// by the same owner.
//
// The size total follows the disk: a session gives back what it overwrites
// or removes, a failed reservation is taken back. Making room deletes, oldest
// first, sessions that were burned and anonymous leftovers, then the
// uploading owner's own inactive sessions; a session of another owner that
// was never burned stays, and the upload fails with "spool area full: N of M
// MB in use" when it is the spool's limit that is reached ("out of disk
// space" when it is the disk). Every deletion is logged with the session's
// id and owner.
//
// Threads: every connection thread uses the store. One mutex serialises
// registration, the accounting of writes, freeSpace and deletions; the
// bytes themselves are copied outside it, each connection into its own
// session. The counters and the table of open sessions are readable at
// any time without waiting (status pages). The slot wait of createSession
// runs outside the mutex.
//
// Free space is measured (statfs) when the last measurement no longer
// vouches for the next write: it grants half the room above the reserve,
// at most kRoomPerMeasurement bytes, to the writes that follow it. A write
// that finds the disk full all the same measures again at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "core/Mutex.h"
#include "core/String.h"
#include "queues/Queue.h"
#include "store/AudioToWAV.h"

class Session;

class Store {
 public:
  static constexpr int kMaxHoldSeconds = 30;

  // What the store takes from the configuration, read once when it is
  // built (the store is rebuilt after every reload).
  struct Settings {
    std::string spoolDir;
    int maxOpenSessions = 3;
    long long maxMBytesInSpoolDir = 4000;
    long long maxMBytesPerSession = 800;
    long long reservedMBytes = 10;
    bool imageOnTheFly = true;
    bool removeSessions = false;
    std::vector<std::string> imageFiles;  // one per writer
    DecoderPaths decoders;
    // The account names, to tell the owners of old session directories.
    std::vector<std::string> accounts;
    // True while some writer is writing: spool writes and deletions wait
    // meanwhile, so as not to starve it of the disk. Empty: never wait.
    std::function<bool()> writersBurning;
    // The longest a spool write waits for a writer in one go.
    int maxHoldSeconds = kMaxHoldSeconds;

    static Settings fromConfig();
  };

  struct SessionInfo {
    int files = 0;
    int tracks = 0;
    int sizeInKBytes = 0;
    bool hasOwner = false;  // directories made before owners were recorded have none
    std::string owner;
    int burns = 0;  // discs written from the session
  };

  // Scans the spool directory, sets up the image files (unless images go
  // on the fly) and the limits, and records the owner of every old session
  // directory whose owner can be told. Throws "spoolDir does not exist",
  // "can't create imageFile", "can't stat imageFile", "can't stat spoolDir".
  explicit Store(Settings settings);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Directory name of a new session of owner (sessionNames::dirName).
  static std::string sessionDirName(const String& owner, const String& id);
  // The directory of owner's session id: an old directory of the owner's
  // where there is one, else the new name. Throws "session name too long".
  std::string locate(const String& owner, const String& id) const;
  // The owner of a session directory; nothing when it cannot be told.
  std::optional<std::string> ownerOf(const std::string& name) const;

  // Waits until entry's rank in queue is at most allowedRank; true when
  // the wait was cancelled.
  using WaitForSlot = std::function<bool(Queue& queue, int allowedRank, int entry)>;

  // Queues the connection for a session slot (HINT "rank N" lines while it
  // waits), then opens the session: a new one replaces an old directory of
  // that name, an opened one keeps it. Throws "Waiting for session
  // cancelled.", "The session ID is already active.", "Cannot get session
  // directory." (also when the name is another owner's), "session name too
  // long", "too many users at the same time"; the connection leaves the
  // queue again on any failure.
  // wait is the connection's own wait (it answers the client meanwhile).
  std::unique_ptr<Session> createSession(int connectionNo, const WaitForSlot& wait, const String& owner,
                                         const String& id, bool isNew);
  // The registration step alone, for a caller that already holds a slot
  // (its connection number is in sessionQueue within the limit).
  std::unique_ptr<Session> openSlot(int connectionNo, const String& owner, const String& id, bool isNew);
  // Called by a closing session: frees its slot and queue entry.
  void unregister(const Session& session, int connectionNo);

  bool isActive(const std::string& name) const;
  // Throws "Cannot remove an active session."; a name that is not a
  // plain directory name is refused ("invalid session name").
  void removeSession(const std::string& name);
  // The session ids of owner (at most 100). Throws "can't open spoolDir".
  std::vector<std::string> listSessions(const String& owner) const;
  // The counters of owner's session; zeros when owner has none of that id.
  SessionInfo getSessionInfo(const String& owner, const String& id) const;

  // Writes all length bytes to fd, after waiting for burning writers and
  // making room (for owner: its own inactive sessions may go too). Adds
  // ceil(length / 1024) KiB to the spool size (also when the write then
  // fails: the caller gives back what did not reach the disk). Throws "bad
  // file descriptor", "file to big", "hardware error", "out of disk space",
  // "spool area full: N of M MB in use", "unknown error".
  void write(int fd, const char* data, size_t length, const std::string& owner = "");
  // The two steps of write apart, for callers that account a stream of
  // pieces as a whole: reserve waits for burners, adds kib to the spool
  // size and makes room (nothing is added when that fails); the others
  // then write bytes already reserved (from memory, or length bytes
  // waiting in a pipe). Same errors.
  void reserve(long long kib, const std::string& owner = "");
  // Takes kib off the spool size (not below 0): bytes that left the disk.
  void release(long long kib);
  // "spool area full: N of M MB in use", with the sizes now.
  String spoolFullMessage() const;
  void writeReserved(int fd, const char* data, size_t length);
  void spliceReserved(int pipeFd, int fd, size_t length);
  // Allocates the disk blocks for length bytes appended at offset of fd
  // ahead of the writes, where the spool's file system writes into
  // allocated blocks faster than it allocates on the way (ext4). The
  // file's size stays; blocks the writes do not fill must be given back
  // with trimPreallocation. False when nothing was allocated.
  bool preallocate(int fd, long long offset, long long length);
  // Gives back the blocks beyond the end of fd's data, allocated up to
  // allocatedTo.
  static void trimPreallocation(int fd, long long allocatedTo);
  // Deletes sessions as described above until the free blocks exceed the
  // reserve and the size is within the limit; throws "out of disk space",
  // "spool area full: N of M MB in use".
  void freeSpace(const std::string& owner = "");

  Queue& sessionQueue() { return sessionQueue_; }
  const Settings& settings() const { return settings_; }
  const std::string& spoolDir() const { return settings_.spoolDir; }
  int maxOpenSessions() const { return settings_.maxOpenSessions; }

  // For the status page.
  int sessionsTotal() const { return sessionsTotal_.load(); }
  int sizeInKBytes() const { return clampInt(sizeInKBytes_.load()); }
  int maxSizeInKBytes() const { return clampInt(maxSizeInKBytes_); }
  int activeCount() const { return activeCount_.load(); }
  int blockSize() const { return static_cast<int>(blockSize_); }

  static constexpr long long kRoomPerMeasurement = 32LL << 20;

 private:
  static int clampInt(long long v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v); }
  // Throws the message for a failed write, or returns when room was made
  // for a retry.
  void writeFailed(int err);
  // pendingKiB: the part of the size that is being asked for (not in use
  // yet, for the message).
  bool freeSpaceLocked(const std::string& owner, long long pendingKiB = 0) REQUIRES(mutex_);
  void deleteSessionDir(const std::string& path) REQUIRES(mutex_);
  // Something at a session's name that is no session (no info file: a
  // start cut short, a full disk, a hand): an empty directory is removed,
  // anything else renamed to "_lost_NAME" (a name no session has), and
  // logged; throws "Cannot get session directory." when it cannot be.
  // A spool directory removed under the running daemon is made again, its
  // counts set to nothing, and logged.
  void remakeMissingSpool() REQUIRES(mutex_);
  void clearLeftover(const std::string& name, const std::string& path, const struct stat& st) REQUIRES(mutex_);
  long long blocks(long long bytes) const;
  // Gives old directories whose owner can be told an owner record.
  void recordOldOwners(const std::vector<std::string>& names);
  // Waits while writersBurning says so, at most kMaxHoldSeconds; the wait
  // is shown as a held upload of owner (empty: a deletion) beside the
  // writer (queues/JobRegistry.h, holdUpload).
  void waitWhileBurning(const std::string& owner) const;

  Settings settings_;
  mutable Mutex mutex_;  // guards registration, writes and deletions
  std::atomic<int> activeCount_{0};
  std::atomic<int> sessionsTotal_{0};
  Queue sessionQueue_;
  long long blockSize_ = 4096;
  long long reservedBlocks_ = 0;
  long long maxSizeInKBytes_ = 0;
  std::atomic<long long> sizeInKBytes_{0};
  std::vector<bool> imageOnSpoolDevice_;
  long long room_ GUARDED_BY(mutex_) = 0;  // bytes the last measurement still vouches for
  std::atomic<bool> preallocation_{false};

  mutable Mutex activeMutex_;  // a short lock
  std::vector<const Session*> active_ GUARDED_BY(activeMutex_);
};

// The process-wide store. store() throws "no spool store" before the first
// rebuildStore().
Store& store();
bool storeExists();
// Builds the store from the current configuration (writersBurning as in
// Settings) and makes it the process-wide one (at start-up and after every
// reload, when no session is open). Throws what the constructor throws;
// the previous store stays then.
void rebuildStore(std::function<bool()> writersBurning = {});
// Makes store the process-wide one (rebuildStore and tests).
void installStore(std::unique_ptr<Store> store);
// Frees the stores that earlier installs replaced. Only for a caller that
// knows no thread can still be reading one (a harness between inputs).
void discardReplacedStores();
