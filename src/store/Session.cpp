#include "store/Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Directory.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "store/AudioToWAV.h"
#include "store/SessionNames.h"

namespace {

// Copies go through a buffer of this size: large enough that a fast client
// is not slowed by system calls.
constexpr size_t kChunk = 256 * 1024;

// Copies of at least this many bytes have their blocks allocated ahead
// (smaller ones lose more to the extra call than they win), a window at a
// time: for a file that grows piece by piece beyond the piece, so that
// most pieces find their blocks ready, and given back when it closes. A
// killed daemon leaves at most one window allocated beyond a file's end.
constexpr long long kPreallocateFrom = 256 * 1024;

constexpr long long kPage = 4096;
constexpr long long kPreallocateWindow = 8LL << 20;

// After an audio upload, how long a decoder that has shown nothing yet may
// take to either start or give up.
constexpr int kSettleMs = 1000;

long long kib(long long bytes) { return bytes <= 0 ? 0 : (bytes + 1023) / 1024; }

bool isAudioType(const char* type) {
  return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 || strcasecmp(type, "ogg") == 0;
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names and values in the info file: one line each, whatever bytes they
// hold, and nothing the line syntax would read otherwise.
bool infoNeedsEscape(unsigned char c) { return c <= ' ' || c == '%' || c == '=' || c == '#' || c == 0x7F; }

std::string escapeName(const std::string& name) { return sessionNames::percentEncode(name, infoNeedsEscape); }
std::string unescapeName(const std::string& text) { return sessionNames::percentDecode(text); }

// A name of the info file that stays inside the session directory.
bool isInsideName(const std::string& name) { return !name.empty() && name[0] != '/' && !namesParent(name); }

// The size of a regular file (not through a link); -1 when there is none.
long long regularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

void setTimes(int fd, const char* path, long long time) {
  timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
  if (fd >= 0) {
    ::futimens(fd, times);
  } else {
    ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

// Pieces are accounted in whole KiB each as they come; the file they make
// holds ceil(size / 1024). When an append to a file ends, however it ends,
// what its pieces were accounted beyond the KiB the file gained goes back
// (all of them when the file was deleted meanwhile).
class Session::Settle {
 public:
  Settle(Session& session, int fd)
      : session_(session), fd_(fd), before_(sizeNow()), accounted_(session.sizeInKBytes_) {}
  ~Settle() {
    long long gained = kib(sizeNow()) - kib(before_);
    long long charged = session_.sizeInKBytes_ - accounted_;
    if (charged > gained) session_.giveBack(charged - gained);
  }
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;

 private:
  long long sizeNow() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) return 0;
    return static_cast<long long>(st.st_size);
  }
  Session& session_;
  int fd_;
  long long before_;
  long long accounted_;
};

Session::Session(Store& store, int connectionNo, std::string name, std::string path, std::string owner)
    : store_(store),
      connectionNo_(connectionNo),
      name_(std::move(name)),
      path_(withoutTrailingSlash(std::move(path))),
      owner_(std::move(owner)) {
  if (!isDirectory(path_)) {
    makeParentDirs(path_ + "/");
    std::string info = path_ + "/" + kInfoFile;
    sys::Fd fd(sys::openFile(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd) {
      // Not left behind without its info file (a full disk, a limit).
      ::rmdir(path_.c_str());
      throw Exception("internal error: Cannot create infofile.");
    }
    fd.reset();
    // The owner is on record from the start: the name alone may not tell.
    if (!owner_.empty()) saveInfo();
  } else {
    Store::SessionInfo info;
    if (!readInfo(path_, info)) throw Exception("internal error: Cannot read sessionInfo.");
    files_ = info.files;
    tracks_ = info.tracks;
    sizeInKBytes_ = info.sizeInKBytes;
    burns_ = info.burns;
    theLog.printf3("read previous session: files=%d, tracks=%d, size_KB=%d", files_, tracks_, sizeInKBytes_);
    // Uploads go on in the newest track: a data track started anew here
    // would come after the one the burn takes.
    std::vector<String> paths = trackPaths();
    if (!paths.empty()) currentTrack_ = paths.back().str();
  }
}

Session::~Session() {
  try {
    if (audio_) closeAudioTrack();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "Session::~Session: " + e.message);
  }
  closeOpenFile();
  saveInfo(true);
  store_.unregister(*this, connectionNo_);
  if (store_.settings().removeSessions) {
    try {
      store_.removeSession(name_);
    } catch (const Exception& e) {
      theLog.write(3, String::tmp + "Session::~Session: " + e.message);
    }
  }
}

// --- the info file -----------------------------------------------------------

bool Session::isSessionDir(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/" + kInfoFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Session::readInfo(const std::string& dir, Store::SessionInfo& info) {
  auto text = readWholeFile(dir + "/" + kInfoFile);
  if (!text) return false;
  info = {};
  long long grown = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    size_t k = line.find_first_not_of(" \t");
    if (k == std::string::npos || line[k] == '#') continue;
    size_t keyEnd = line.find_first_of(" \t=", k);
    if (keyEnd == std::string::npos) continue;
    std::string key = line.substr(k, keyEnd - k);
    size_t v = line.find_first_not_of(" \t=", keyEnd);
    long value = v == std::string::npos ? 0 : std::strtol(line.c_str() + v, nullptr, 10);
    int number = static_cast<int>(std::max<long>(std::min<long>(value, 0x7FFFFFFF), -0x7FFFFFFF));
    if (strcasecmp(key.c_str(), "growing") == 0 && v != std::string::npos) {
      // "growing=<size then> <name>": the bytes it has gained since count.
      char* end = nullptr;
      long long then = std::strtoll(line.c_str() + v, &end, 10);
      if (end == line.c_str() + v || *end != ' ') continue;
      std::string name = unescapeName(end + 1);
      long long now = isInsideName(name) ? regularFileSize(dir + "/" + name) : -1;
      if (now > then) grown += kib(now - std::max(0LL, then));
    } else if (strcasecmp(key.c_str(), "sizeInKBytes") == 0) {
      info.sizeInKBytes = number;
    } else if (strcasecmp(key.c_str(), "files") == 0) {
      info.files = number;
    } else if (strcasecmp(key.c_str(), "tracks") == 0) {
      info.tracks = number;
    } else if (strcasecmp(key.c_str(), "burned") == 0) {
      info.burns = number;
    } else if (strcasecmp(key.c_str(), "owner") == 0 && v != std::string::npos) {
      info.hasOwner = true;
      info.owner = unescapeName(line.substr(v, line.find_last_not_of(" \t\r") + 1 - v));
    }
  }
  info.sizeInKBytes = static_cast<int>(std::min<long long>(0x7FFFFFFF, info.sizeInKBytes + grown));
  return true;
}

void Session::saveInfo(bool closing) {
  char counters[128];
  std::snprintf(counters, sizeof counters, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", sizeInKBytes_, files_, tracks_);
  std::string text = counters;
  if (!owner_.empty()) text += "owner=" + escapeName(owner_) + "\n";
  if (burns_ > 0) text += "burned=" + std::to_string(burns_) + "\n";
  growing_.clear();
  if (!closing) {
    auto grows = [&](const std::string& path, long long size) {
      if (path.compare(0, path_.size() + 1, path_ + "/") != 0) return;
      text += "growing=" + std::to_string(size) + " " + escapeName(path.substr(path_.size() + 1)) + "\n";
      growing_.push_back(path);
    };
    struct stat st {};
    if (openFile_ && ::fstat(openFile_.get(), &st) == 0) grows(openFilePath_, st.st_size);
    // A track about to be stored, or a file track being filled (not the
    // data track's directory or a linked track).
    if (!currentTrack_.empty() && currentTrack_ != openFilePath_) {
      if (::lstat(currentTrack_.c_str(), &st) != 0) {
        grows(currentTrack_, 0);
      } else if (S_ISREG(st.st_mode)) {
        grows(currentTrack_, st.st_size);
      }
    }
  }
  // Written aside and renamed, so a crash never leaves half a file.
  std::string info = path_ + "/" + kInfoFile;
  std::string temp = info + ".new";
  sys::Fd fd(sys::openFile(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!fd) return;
  bool ok = sys::writeAll(fd.get(), text.data(), text.size());
  fd.reset();
  if (!ok || ::rename(temp.c_str(), info.c_str()) != 0) ::unlink(temp.c_str());
}

bool Session::recordOwner(const std::string& dir, const std::string& owner) {
  std::string info = dir + "/" + kInfoFile;
  auto text = readWholeFile(info);
  if (!text) return false;
  if (!text->empty() && text->back() != '\n') *text += '\n';
  *text += "owner=" + escapeName(owner) + "\n";
  // The directory's time says how long the session has been left alone.
  struct stat st {};
  bool timed = ::stat(dir.c_str(), &st) == 0;
  bool ok = replaceFile(info, *text, 0600);
  if (timed) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return ok;
}

void Session::markBurned() {
  ++burns_;
  saveInfo();
}

void Session::forgetGrowing(const std::string& path) {
  for (const auto& g : growing_) {
    if (g == path || g.compare(0, path.size() + 1, path + "/") == 0) {
      saveInfo();
      return;
    }
  }
}

// --- names -------------------------------------------------------------------

std::string Session::cleanName(const char* name, bool allowEmpty) const {
  std::string clean;
  const char* p = name;
  while (*p) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p && *p != '/') ++p;
    std::string part(start, static_cast<size_t>(p - start));
    if (part.empty() || part == ".") continue;
    if (part == "..") throw Exception("file name contains /../");
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  if (clean.empty() && !allowEmpty) throw Exception("invalid file name");
  return clean;
}

void Session::checkLinks(const std::string& track, const std::string& name, bool includeLast) const {
  size_t pos = 0;
  for (;;) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos && !includeLast) return;
    std::string prefix = slash == std::string::npos ? name : name.substr(0, slash);
    if (prefix.empty()) return;
    struct stat st {};
    if (::lstat((track + "/" + prefix).c_str(), &st) != 0) return;  // nothing further exists
    if (S_ISLNK(st.st_mode)) throw Exception("file name contains link");
    if (slash == std::string::npos) return;
    pos = slash + 1;
  }
}

// --- tracks ------------------------------------------------------------------

void Session::newTrack(const char* type, bool linkOnly) {
  if (audio_) {
    try {
      closeAudioTrack();
    } catch (const Exception& e) {
      throw Exception(String::tmp + "previous track: " + e.message);
    }
  }
  const char* ext = "";
  if (strcasecmp(type, "image") == 0 || strcasecmp(type, "iso") == 0) {
    ext = ".iso";
  } else if (isAudioType(type)) {
    ext = ".wav";
  }
  std::unique_ptr<AudioToWAV> converter;
  if (!linkOnly) converter = makeConverter(type, store_.settings().decoders);
  // Numbers stay unique even when the info file is behind the directory.
  std::string track;
  int number = tracks_;
  for (;;) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "track%03d%s", ++number, ext);
    track = path_ + "/" + buf;
    struct stat st {};
    if (::lstat(track.c_str(), &st) != 0) break;
  }
  tracks_ = number;
  currentTrack_ = track;
  audio_ = std::move(converter);
  saveInfo();
}

std::string Session::dataTrack() {
  struct stat st {};
  if (!currentTrack_.empty() && ::lstat(currentTrack_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return currentTrack_;
  newTrack("dir", false);
  if (::mkdir(currentTrack_.c_str(), 0700) != 0) {
    // Mostly a directory removed under the running daemon: say which.
    theLog.write(1, String::tmp + "session " + name_ + ": cannot make its track " + currentTrack_ + ": " +
                        sys::errorText(errno));
    throw Exception("cannot open file");
  }
  return currentTrack_;
}

void Session::storeTrack(InputStream& in, long long size) { storeUpload(in, size, true); }

void Session::storeUpload(InputStream& in, long long size, bool settle) {
  // A linked or finished audio track takes no raw bytes.
  if (currentTrack_.empty() || (!audio_ && endsWith(currentTrack_, ".wav"))) {
    skipBytes(in, size);
    throw Exception("cannot store track");
  }
  sys::Fd fd(sys::openFile(currentTrack_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  if (!fd || ::lseek(fd.get(), 0, SEEK_END) < 0) {
    skipBytes(in, size);
    throw Exception("cannot store track");
  }
  Settle settled(*this, fd.get());
  if (!audio_) {
    copyStream(in, fd.get(), size);
    return;
  }
  audio_->setInput(&in);
  audio_->addInput(size);
  try {
    for (auto piece = audio_->read(); !piece.empty(); piece = audio_->read()) copy(fd.get(), piece.data, piece.size);
    if (settle && audio_->total() == 0 && !audio_->ended()) audio_->settle(kSettleMs);
    audio_->setInput(nullptr);
  } catch (...) {
    audio_->discardInput();
    audio_->setInput(nullptr);
    dropBrokenTrack(fd.get());
    throw;
  }
}

void Session::dropBrokenTrack(int fd) {
  // What the decoder makes of the bytes it has stays a playable track;
  // nothing decoded, no track.
  try {
    audio_->closeInput();
    for (auto piece = audio_->read(); !piece.empty(); piece = audio_->read()) copy(fd, piece.data, piece.size);
  } catch (const Exception&) {
  }
  try {
    audio_->finish(fd);
  } catch (const Exception&) {
    discard(currentTrack_);
    if (tracks_ > 0) --tracks_;
    currentTrack_.clear();
  }
  audio_.reset();
  saveInfo();
}

void Session::dropTrack() {
  if (currentTrack_.empty() || isDirectory(currentTrack_)) return;
  audio_.reset();
  discard(currentTrack_);
  forgetGrowing(currentTrack_);
  if (tracks_ > 0) --tracks_;
  currentTrack_.clear();
  saveInfo();
}

void Session::closeAudioTrack() {
  theLog.channel("audioToWAV", "%s", "Session::closeAudioTrack()");
  if (!audio_) {
    theLog.write(3, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  audio_->closeInput();
  sys::Fd fd(sys::openFile(currentTrack_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  if (!fd || ::lseek(fd.get(), 0, SEEK_END) < 0) {
    audio_.reset();
    throw Exception("cannot store track");
  }
  Settle settled(*this, fd.get());
  try {
    for (auto piece = audio_->read(); !piece.empty(); piece = audio_->read()) copy(fd.get(), piece.data, piece.size);
    audio_->finish(fd.get());
  } catch (const Exception& e) {
    std::string track = baseName(currentTrack_);
    dropBrokenTrack(fd.get());
    throw Exception(String::tmp + e.message + " (" + track + ")");
  }
  audio_.reset();
  saveInfo();
  theLog.channel("audioToWAV", "%s", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const std::string& exportPath, const char* type) {
  bool linkable = !isAudioType(type);
  if (strcasecmp(type, "wav") == 0) {
    try {
      linkable = isCDAudio(readWAVInfo(exportPath));
    } catch (const Exception&) {
      linkable = false;
    }
  }
  if (linkable) {
    newTrack(type, true);
    if (::symlink(exportPath.c_str(), currentTrack_.c_str()) != 0)
      throw Exception(String::tmp + "Cannot link track " + exportPath);
    return;
  }
  sys::Fd fd(sys::openFile(exportPath.c_str(), O_RDONLY));
  if (!fd) throw Exception(String::tmp + "Cannot open track " + exportPath + " on the server");
  newTrack(type, false);
  struct stat st {};
  long long size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  InputStream in(fd.get());
  storeUpload(in, size, false);
  // The whole file is there: end the track now, so a file that does not
  // decode is reported by this command.
  closeAudioTrack();
}

// --- the data track -------------------------------------------------------------

void Session::closeOpenFile() {
  if (openFile_ && openFileAllocated_ > 0) Store::trimPreallocation(openFile_.get(), openFileAllocated_);
  openFileAllocated_ = 0;
  openFile_.reset();
}

void Session::startFile(const char* name) {
  if (openFile_) endFile(-1, 0);
  std::string clean = cleanName(name, false);
  std::string track = dataTrack();
  checkLinks(track, clean, false);
  std::string file = track + "/" + clean;
  makeParentDirs(file);
  discard(file);
  forgetGrowing(file);
  sys::Fd fd(sys::openFile(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (!fd) {
    theLog.write(3, String::tmp + "Session::putFileStart: fopen " + file + ": " + sys::errorText(errno));
    throw Exception("cannot open file");
  }
  openFile_ = std::move(fd);
  openFilePath_ = file;
  ++files_;
  saveInfo();
}

void Session::continueFile(InputStream& in, long long size) {
  if (!openFile_) {
    skipBytes(in, size);
    theLog.write(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  Settle settled(*this, openFile_.get());
  copyStream(in, openFile_.get(), size, &openFileAllocated_);
}

void Session::appendToFile(const char* data, size_t length) {
  if (!openFile_) throw Exception("no open file");
  Settle settled(*this, openFile_.get());
  copy(openFile_.get(), data, length);
}

bool Session::linkOpenFile(int from) {
  struct stat st {};
  if (!openFile_ || ::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) throw Exception("cannot open file");
  long long size = static_cast<long long>(st.st_size);
  reserve(size);
  long long k = kib(size);
  store_.reserve(k, owner_);
  sizeInKBytes_ += static_cast<int>(k);
  closeOpenFile();
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", from);
  if (::unlink(openFilePath_.c_str()) == 0 &&
      ::linkat(AT_FDCWD, self, AT_FDCWD, openFilePath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // The name is the local file's: no mode or time of ours may reach it.
    openFilePath_.clear();
    saveInfo();
    return true;
  }
  sys::Fd fd(sys::openFile(openFilePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (!fd) {
    giveBack(k);
    throw Exception("cannot open file");
  }
  openFile_ = std::move(fd);
  Settle settled(*this, openFile_.get());
  if (buffer_.empty()) buffer_.resize(kChunk);
  for (long long done = 0; done < size;) {
    ssize_t n = sys::retry([&] {
      return ::pread(from, buffer_.data(), static_cast<size_t>(std::min<long long>(size - done, kChunk)), done);
    });
    if (n <= 0) break;  // shorter now: what is there
    store_.writeReserved(openFile_.get(), buffer_.data(), static_cast<size_t>(n));
    done += n;
  }
  return false;
}

void Session::endFile(int mode, long long time) {
  finishFile(mode, time);
  saveInfo();
}

void Session::finishFile(int mode, long long time) {
  int fd = openFile_.get();
  if (mode >= 0 && !openFilePath_.empty()) {
    struct stat st {};
    bool regular = fd >= 0 || (::lstat(openFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (regular) {
      // Permission bits only: no set-id bits from clients.
      if (fd >= 0) {
        ::fchmod(fd, static_cast<mode_t>(mode) & 0777);
      } else {
        ::chmod(openFilePath_.c_str(), static_cast<mode_t>(mode) & 0777);
      }
      setTimes(fd, openFilePath_.c_str(), time);
    }
  }
  closeOpenFile();
}

void Session::putFile(InputStream& in, const char* name, long long size, int mode, long long time) {
  try {
    startFile(name);
  } catch (...) {
    skipBytes(in, size);
    throw;
  }
  try {
    Settle settled(*this, openFile_.get());
    copyStream(in, openFile_.get(), size);
  } catch (...) {
    closeOpenFile();
    // A file sent in one piece that the store refused (a full disk, a
    // limit) is not kept in part: half of it would be burned as if it
    // were the file, and hold the room a full disk needs. What a client
    // sent before its stream ended stays, as it always has.
    if (!streamEnded_) {
      discard(openFilePath_);
      forgetGrowing(openFilePath_);
    }
    saveInfo();
    throw;
  }
  // The info file written when the file was started is right as it is:
  // the file's bytes were accounted in one piece, as its size counts them.
  finishFile(mode, time);
}

void Session::makeDirectory(const char* name, int, long long time) {
  std::string clean = cleanName(name, true);
  std::string track = dataTrack();
  checkLinks(track, clean, true);
  std::string dir = clean.empty() ? track : track + "/" + clean;
  makeParentDirs(dir + "/");
  if (!isDirectory(dir)) throw Exception("cannot create directory");
  setTimes(-1, dir.c_str(), time);
}

void Session::remove(const char* name) {
  std::string clean = cleanName(name, false);
  std::string track = dataTrack();
  checkLinks(track, clean, false);
  std::string target = track + "/" + clean;
  if (openFile_ && (openFilePath_ == target || openFilePath_.compare(0, target.size() + 1, target + "/") == 0))
    closeOpenFile();
  bool removed = discard(target);
  forgetGrowing(target);
  if (!removed) throw Exception(String::tmp + "cannot remove " + clean);
}

void Session::linkFile(const std::string& exportPath, const char* name) {
  std::string clean = cleanName(name, false);
  std::string track = dataTrack();
  checkLinks(track, clean, false);
  std::string target = track + "/" + clean;
  makeParentDirs(target);
  discard(target);
  forgetGrowing(target);
  if (::symlink(exportPath.c_str(), target.c_str()) != 0) throw Exception(String::tmp + "Cannot link " + clean);
  ++links_;
}

// --- accounted copies --------------------------------------------------------------

void Session::reserve(long long bytes) const { checkRoom(store_, sizeInKBytes_, bytes); }

void Session::checkRoom(const Store& store, long long sessionKiB, long long bytes) {
  long long limit = store.settings().maxMBytesPerSession * 1024;
  if (sessionKiB + kib(bytes) > limit) throw Exception("session to big");
  // Deleting other sessions cannot make room for more than the whole spool.
  if (kib(bytes) > store.maxSizeInKBytes()) throw Exception(store.spoolFullMessage());
}

void Session::copy(int fd, const char* data, size_t length) {
  reserve(static_cast<long long>(length));
  if (fd < 0) throw Exception("Session::copy: fd == -1");
  long long k = kib(static_cast<long long>(length));
  store_.reserve(k, owner_);
  sizeInKBytes_ += static_cast<int>(k);
  store_.writeReserved(fd, data, length);
}

void Session::giveBack(long long kibs) {
  kibs = std::min<long long>(kibs, sizeInKBytes_);
  if (kibs <= 0) return;
  sizeInKBytes_ -= static_cast<int>(kibs);
  store_.release(kibs);
}

bool Session::discard(const std::string& path) {
  long long held = 0;
  walkTree(path, [&](const std::string&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) held += kib(static_cast<long long>(st.st_size));
  });
  bool removed = removeTree(path);
  giveBack(held);
  return removed;
}

void Session::copyStream(InputStream& in, int fd, long long size, long long* allocatedTo) {
  streamEnded_ = false;
  long long left = size;
  long long done = 0;
  // Where the bytes go in the file (-1: no allocating ahead), and up to
  // where its blocks are allocated.
  long long offset = -1;
  long long allocated = allocatedTo ? *allocatedTo : 0;
  bool preallocated = false;
  // Accounted as one whole: ceil(size / 1024) KiB however the network
  // split the bytes.
  auto charge = [&](long long n) {
    long long k = kib(done + n) - kib(done);
    store_.reserve(k, owner_);
    sizeInKBytes_ += static_cast<int>(k);
    if (offset >= 0 && offset + done + n > allocated) {
      long long from = std::max(allocated, offset + done);
      long long to = allocatedTo ? from + kPreallocateWindow : std::min(offset + size, from + kPreallocateWindow);
      if (store_.preallocate(fd, from, to - from)) {
        preallocated = true;
        allocated = to;
      } else {
        offset = -1;
      }
    }
    done += n;
  };
  try {
    reserve(size);
    if (fd < 0) throw Exception("Session::copy2: fd == -1");
    long long position = left > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (size >= kPreallocateFrom) offset = position;
    if (buffer_.empty() && left > 0) buffer_.resize(kChunk);
    // Through a pipe into the file where the system allows it (no copy
    // through memory), else through the buffer: what the stream holds
    // already, then straight from its descriptor.
    if (left > 0 && !spliceStream(in, fd, position, left, charge)) {
      while (left > 0) {
        ssize_t n = in.read(buffer_.data(), static_cast<size_t>(std::min<long long>(left, kChunk)));
        if (n <= 0) {
          left = 0;
          streamEnded_ = true;
          throw Exception("unexpected end of inStream");
        }
        left -= n;
        charge(n);
        store_.writeReserved(fd, buffer_.data(), static_cast<size_t>(n));
      }
    }
  } catch (...) {
    // An open file gives its blocks back when it closes.
    if (allocatedTo) {
      *allocatedTo = allocated;
    } else if (preallocated) {
      Store::trimPreallocation(fd, allocated);
    }
    if (left > 0 && skipBytes(in, left)) streamEnded_ = true;
    throw;
  }
  if (allocatedTo) *allocatedTo = allocated;
}

bool Session::spliceStream(InputStream& in, int to, long long position, long long& left,
                           const std::function<void(long long)>& charge) {
  if (!pipe_[0].valid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe_[0].reset(fds[0]);
    pipe_[1].reset(fds[1]);
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kChunk * 4));
    pipeCapacity_ = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (pipeCapacity_ <= 0) pipeCapacity_ = 65536;
    // A full pipe must say so rather than wait for a reader: the reader
    // is this thread.
    sys::setNonBlocking(fds[1], true);
  }
  const long long capacity = pipeCapacity_;
  long long pending = 0;  // bytes in the pipe, not yet in the file
  // Moves pending bytes into the file: all of them, or (while more are on
  // their way) those up to the last page boundary of the file, so that
  // the writes start on whole pages (file systems with large folios write
  // misaligned ones in small pieces, at twice the cost).
  auto flush = [&](bool all) {
    long long n = pending;
    if (!all && position >= 0) n = std::max(0LL, ((position + pending) & ~(kPage - 1)) - position);
    if (n <= 0) return;
    store_.spliceReserved(pipe_[0].get(), to, static_cast<size_t>(n));
    pending -= n;
    if (position >= 0) position += n;
  };
  try {
    // What the stream holds already goes first, through the pipe as well.
    while (left > 0 && in.hasBuffered()) {
      ssize_t n = in.read(buffer_.data(), static_cast<size_t>(std::min<long long>(left, kChunk)));
      left -= n;
      charge(n);
      for (const char* p = buffer_.data(); n > 0;) {
        ssize_t w = sys::retry([&] { return ::write(pipe_[1].get(), p, static_cast<size_t>(n)); });
        if (w < 0 && errno == EAGAIN && pending > 0) {
          flush(true);
          continue;
        }
        if (w <= 0) throw Exception("unknown error");
        p += w;
        n -= w;
        pending += w;
      }
    }
    bool first = true;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min(left, std::max(capacity - pending, kPage)));
      ssize_t n = sys::retry(
          [&] { return ::splice(in.fd(), nullptr, pipe_[1].get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE); });
      if (n < 0 && errno == EAGAIN) {
        if (pending > 0) {
          flush(true);  // the pipe may be full
        } else {
          // Some streams (Unix sockets) take the pipe's mode for their
          // own and say when they have nothing yet: wait for them.
          pollfd p{in.fd(), POLLIN, 0};
          sys::retry([&] { return ::poll(&p, 1, -1); });
        }
        continue;
      }
      if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
        // A stream that takes no splice: the caller reads it.
        flush(true);
        return false;
      }
      first = false;
      if (n <= 0) {
        left = 0;
        streamEnded_ = true;
        flush(true);
        throw Exception("unexpected end of inStream");
      }
      left -= n;
      charge(n);
      pending += n;
      flush(left == 0);
    }
    flush(true);
  } catch (...) {
    // Whatever is still in the pipe must not reach the next file.
    pipe_[0].reset();
    pipe_[1].reset();
    throw;
  }
  return true;
}

// --- burning ---------------------------------------------------------------------

void Session::prepareForBurn() {
  if (audio_) closeAudioTrack();
  trackIndex_ = 0;
}

std::vector<String> Session::trackPaths() const {
  std::vector<std::pair<int, std::string>> found;
  for (const std::string& name : sys::entriesOf(path_)) {
    int number = 0;
    if (std::sscanf(name.c_str(), "track%d", &number) == 1 && number > 0) found.emplace_back(number, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<String> paths;
  for (size_t i = 0; i < found.size() && found[i].first == static_cast<int>(paths.size()) + 1; ++i)
    paths.push_back(String(path_ + "/" + found[i].second));
  return paths;
}

String Session::nextTrack() {
  std::vector<std::string> names = sys::entriesOf(path_);
  int wanted = trackIndex_ + 1;
  for (const auto& n : names) {
    int number = 0;
    if (std::sscanf(n.c_str(), "track%d", &number) == 1 && number == wanted) {
      trackIndex_ = wanted;
      return String(path_ + "/" + n);
    }
  }
  return String();
}
