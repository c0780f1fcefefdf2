// The commands that fill a session: sessions, uploads, tracks, links into
// the export area, listings and the user's projects.
//
// Upload commands announce a byte count that follows the command line on
// the same stream. Those bytes are always consumed, also when the command
// is refused before the transfer starts, so the client stays in step.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

#include "common/Directory.h"
#include "common/File.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "server/ExportArea.h"
#include "server/Server.h"
#include "store/AudioInfo.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

// A complete decimal number (optionally signed when allowed).
long long decimalArg(const std::string& text, bool allowSign) {
  const char* p = text.c_str();
  bool negative = false;
  // A sign counts only when allowSign is set, and at least one digit must follow: "-" alone is
  // refused just like an empty text.
  if (allowSign && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (!*p) throw Exception("error in command");
  long long value = 0;
  for (; *p; ++p) {
    // The limit is tested before multiplying, with room for a last digit of 9, so value * 10 + 9
    // cannot overflow. A few numbers just below the 64-bit maximum are refused as well.
    if (*p < '0' || *p > '9' || value > (0x7FFFFFFFFFFFFFFFLL - 9) / 10) throw Exception("error in command");
    value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// Reads an octal number digit by digit: "755" goes through 7 and 61 to 493. A leading "-" is
// accepted, a "+" is not.
int octalArg(const std::string& text) {
  const char* p = text.c_str();
  bool negative = *p == '-';
  if (negative) ++p;
  if (!*p) throw Exception("error in command");
  long value = 0;
  for (; *p; ++p) {
    // Testing value before the multiplication bounds the result at 0xFFFFFF * 8 + 7 = 134217727,
    // which fits the int returned.
    if (*p < '0' || *p > '7' || value > 0xFFFFFF) throw Exception("error in command");
    value = value * 8 + (*p - '0');
  }
  return static_cast<int>(negative ? -value : value);
}

// Runs the checks that precede a transfer; when one fails, the announced
// bytes are read and dropped before the error goes on.
template <typename Checks>
void beforeTransfer(InputStream& in, long long size, Checks&& checks) {
  // Catches everything, whatever its type, because bytes left unread would be taken for the next
  // command line. The original exception is passed on once they are gone.
  try {
    checks();
  } catch (...) {
    skipBytes(in, size);
    throw;
  }
}

bool isAudio(const std::string& type) {
  return strcasecmp(type.c_str(), "wav") == 0 || strcasecmp(type.c_str(), "mp3") == 0 ||
         strcasecmp(type.c_str(), "ogg") == 0;
}

// Types other than wav, mp3 and ogg pass without a test. Audio needs audioCDSupport, and mp3 and
// ogg each need their own decoding setting on top.
void requireAudioSupport(const std::string& type) {
  if (!isAudio(type)) return;
  if (!config().getActiveBoolean(key::audioCDSupport)) throw Exception("no audio CD support");
  if (strcasecmp(type.c_str(), "mp3") == 0 && !config().getActiveBoolean(key::MP3decoding))
    throw Exception("no MP3 decoding");
  if (strcasecmp(type.c_str(), "ogg") == 0 && !config().getActiveBoolean(key::oggDecoding))
    throw Exception("no ogg decoding");
}

std::string md5VerifyJar() {
  return withoutTrailingSlash(config().getActiveValue(key::binDir).str()) + "/MD5Verify.jar";
}

// Built afresh on each call, so it follows the configuration active at that moment. The jar is
// admitted as one exact file; the rest of binDir stays outside.
ExportArea exportArea() { return ExportArea(config().getActiveValue(key::exportDir).str(), {md5VerifyJar()}); }

Exception outside(const std::string& what) {
  return Exception(String::tmp + what + " lies outside the export directory");
}

// The user's project directory; a user name must not lead elsewhere.
std::string projectDir(const String& userId) {
  const std::string& u = userId.str();
  // The name becomes a single path component, so an empty name, "." and "..", which would lead to
  // projectsDir itself or its parent, are refused along with any "/".
  if (u.empty() || u == "." || u == ".." || u.find('/') != std::string::npos) throw Exception("invalid user name");
  return withoutTrailingSlash(config().getActiveValue(key::projectsDir).str()) + "/" + u;
}

std::string projectPath(const String& userId, const std::string& name) {
  std::string dir = projectDir(userId);
  char path[1024];
  int n = std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), name.c_str());
  // snprintf returns the length the full path needs, so a value of 1024 or more means it was cut.
  // Such a path is refused, since the shortened one would name a different file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) throw Exception(String::tmp + "Cannot open " + path);
  return path;
}

// The extension in all lower or all upper case ("a.mp3", "A.MP3"); a mixed
// spelling is no audio file to the listing.
bool hasExtension(const std::string& s, const char* lower, const char* upper) {
  size_t n = std::strlen(lower);
  // Must come before the view is built: for a name shorter than the extension the start pointer
  // would lie before the string.
  if (s.size() < n) return false;
  std::string_view tail(s.c_str() + s.size() - n, n);
  return tail == lower || tail == upper;
}

// " MP3 240" and the like; empty when the header cannot be read.
std::string audioSuffix(const std::string& path) {
  try {
    if (hasExtension(path, ".mp3", ".MP3")) {
      AudioInfo info = readMP3Info(path);
      // A negative sampleRate makes the length 0, whatever seconds holds.
      return " MP3 " + std::to_string(info.sampleRate < 0 ? 0 : info.seconds);
    }
    if (hasExtension(path, ".ogg", ".OGG")) return " OGG " + std::to_string(readOggInfo(path).seconds);
    if (hasExtension(path, ".wav", ".WAV")) return " WAV " + std::to_string(readWAVInfo(path).seconds);
  } catch (const Exception&) {
  }
  return "";
}

// One listing line: kind, size, encoded name, audio information (read
// from files only: a named pipe would never answer).
std::string listLine(const std::string& path, const std::string& name) {
  struct stat st {};
  // stat follows links, so a linked directory is listed as "d". When it fails, as for a dangling
  // link, the entry still gets a line with the kind "f" and size 0.
  bool ok = ::stat(path.c_str(), &st) == 0;
  bool dir = ok && S_ISDIR(st.st_mode);
  std::string line = dir ? "d " : "f ";
  line += std::to_string(ok ? static_cast<long long>(st.st_size) : 0LL);
  line += ' ';
  line += Server::encodeName(name.c_str()).str();
  if (ok && S_ISREG(st.st_mode)) line += audioSuffix(path);
  return line;
}

}  // namespace

// --- sessions ------------------------------------------------------------------

void Server::openOrCreateSession(bool create) {
  // Only a logged-in client can choose the session's ID. For others it is the connection number,
  // so connection 7 gets "0007", even if an argument was sent; that argument then serves as the
  // volume ID alone.
  bool loggedIn = this->loggedIn();
  bool hasId = argc >= 1;
  char number[16];
  std::snprintf(number, sizeof number, "%04d", connectionNo);
  String id = hasId && loggedIn ? String(args[0]) : String(number);
  String owner = sessionOwner();

  // The old session is let go first, as createSession may wait through the callback and would
  // otherwise do so with that session still held. If it throws, the connection is left without a
  // session.
  session.reset();
  auto wait = [this](Queue& queue, int allowedRank, int entry) {
    return waitForService(queue, allowedRank, entry) != 0;
  };
  session.reset(store().createSession(connectionNo, wait, owner, id, create).release());
  // The automatic session is removed only after its successor exists, and not when that successor
  // is the same session opened again.
  if (!autoSessionId.isEmpty() && !autoSessionId.equals(session->name())) removeAutoSession();
  // Remembers sessions whose ID the client did not choose, so that a later newSession or
  // openSession can remove them. One that a logged-in user named is not recorded here.
  if (!loggedIn || !hasId) autoSessionId = session->name();
  if (!create) {
    replyLine("HINT", "files %d", session->files());
    replyLine("HINT", "tracks %d", session->tracks());
  }
  // Options set before this command are dropped, so the volume ID has to be assigned after the
  // reset. A client sends its settings once the session is open.
  options.reset();
  sessionId = id;
  if (hasId) options.volumeID = id;
  replyOK("%s", "");
  sessionStartTime = std::time(nullptr);
}

void Server::cmdNewSession() { openOrCreateSession(true); }
void Server::cmdOpenSession() { openOrCreateSession(false); }

void Server::cmdCloseSession() {
  session.reset();
  replyOK("%s", "");
}

void Server::removeAutoSession() {
  if (autoSessionId.isEmpty()) return;
  try {
    // A failed removal is only logged, so it cannot spoil the command that caused it. The ID is
    // forgotten either way and the removal is not tried again.
    if (storeExists()) store().removeSession(autoSessionId.str());
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "removeAutoSession " + autoSessionId + ": " + e.message);
  }
  autoSessionId = String();
}

void Server::cmdGetSessionInfo() {
  if (argc != 1) throw Exception("in command getSessionInfo");
  Store::SessionInfo info = store().getSessionInfo(sessionOwner(), String(args[0]));
  replyLine("HINT", "files %d", info.files);
  replyLine("HINT", "tracks %d", info.tracks);
  replyOK("%s", "");
}

void Server::cmdListSessions() {
  String owner = sessionOwner();
  // "-l": counters and date before the id, which may hold blanks.
  bool details = argc >= 1 && args[0] == "-l";
  for (const std::string& id : store().listSessions(owner)) {
    if (!details) {
      replyLine("HINT", "%s", id.c_str());
      continue;
    }
    Store::SessionInfo info = store().getSessionInfo(owner, String(id));
    std::string infoFile = store().spoolDir() + "/" + store().locate(owner, String(id)) + "/" + Session::kInfoFile;
    struct stat st {};
    // The date shown is the last change of the session's info file; 0 stands for a file that
    // cannot be examined.
    long long mtime = ::stat(infoFile.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
    replyLine("HINT", "%d %d %d %lld %s", info.files, info.tracks, info.sizeInKBytes, mtime, id.c_str());
  }
  replyOK("%s", "");
}

// --- uploads ---------------------------------------------------------------------

void Server::putFileStart(const char* name, const char*) {
  requireSession();
  session->startFile(name);
}

// An upload in pieces is one putFileStart, a putFileContinue for each block and a closing
// putFileEnd. Only the first names the file; in between, the session keeps track of it, so all
// three must reach the same session.
void Server::putFileContinue(long long size) {
  beforeTransfer(inStream, size, [&] { requireSession(); });
  session->continueFile(inStream, size);
  replyOK("file continued");
}

void Server::putFileEnd(int mode, long long time) {
  requireSession();
  session->endFile(mode, time);
}

void Server::cmdPutFileStart() {
  checkPath(args[0].c_str());
  putFileStart(args[0].c_str(), argc >= 2 ? args[1].c_str() : nullptr);
  replyOK("file created");
}

void Server::cmdPutFileContinue() {
  long long size = byteCountArg(0);
  // Counts the announced size before the session is checked, so the total includes blocks that are
  // refused and dropped.
  countAnnounced(size);
  putFileContinue(size);
}

void Server::cmdPutFileEnd() {
  // Both numbers are parsed before the session is touched: a malformed mode or time is reported
  // without endFile having been called.
  int mode = octalArg(args[0]);
  long long time = decimalArg(args[1], true);
  putFileEnd(mode, time);
  replyOK("file closed");
}

void Server::cmdPutFile() {
  // The size has to be known first. If it is malformed the command ends here without skipping
  // anything, as there is no count to skip by.
  long long size = byteCountArg(1);
  countAnnounced(size);
  int mode = 0;
  long long time = 0;
  // Mode and time are parsed inside the checks, not above them, so that a bad number also gets the
  // announced bytes dropped. The lambda fills the outer variables by reference.
  beforeTransfer(inStream, size, [&] {
    requireSession();
    checkPath(args[0].c_str());
    mode = octalArg(args[2]);
    time = decimalArg(args[3], true);
  });
  session->putFile(inStream, args[0].c_str(), size, mode, time);
  replyOK("file stored");
}

void Server::cmdMkdir() {
  checkPath(args[0].c_str());
  // No bytes follow this command, so its arguments can be parsed directly and an error needs no
  // skipping.
  int mode = octalArg(args[1]);
  long long time = decimalArg(args[2], true);
  requireSession();
  session->makeDirectory(args[0].c_str(), mode, time);
  replyOK("directory created");
}

void Server::cmdRemove() {
  checkPath(args[0].c_str());
  requireSession();
  session->remove(args[0].c_str());
  replyOK("file removed");
}

void Server::cmdPutTrack() {
  const std::string type = args[0];
  long long size = byteCountArg(1);
  countAnnounced(size);
  beforeTransfer(inStream, size, [&] {
    requireSession();
    requireAudioSupport(type);
    // The type "continue" starts no new track, so its bytes go to storeTrack without a newTrack
    // before them. newTrack runs among the checks so that its failure, too, drops the announced
    // bytes.
    if (type != "continue") session->newTrack(type.c_str(), false);
  });
  session->storeTrack(inStream, size);
  replyOK("file stored");
}

void Server::cmdDropTrack() {
  session->dropTrack();
  replyOK("track dropped");
}

// --- links into the export area ----------------------------------------------------

void Server::cmdLinkFile() {
  checkPath(args[0].c_str());
  checkPath(args[1].c_str());
  requireSession();
  ExportArea area = exportArea();
  std::string source = area.join(args[0]);
  if (pathExists(source)) {
    // Anything but kInside is refused, including a path that stopped resolving since the test
    // above.
    if (area.locate(source) != ExportArea::Where::kInside) throw outside("The file " + args[0]);
    // What a linked directory holds is burned as well.
    std::string below = area.firstEscape(source);
    // The reply names the entry as seen from the client: for "music/" with an escaping link "a/b"
    // inside, it reports "music/a/b".
    if (!below.empty()) throw outside("The file " + withoutTrailingSlash(args[0]) + "/" + below);
  } else {
    size_t slash = args[0].find_last_of('/');
    std::string last = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
    // Only the last component counts, so "tools/MD5Verify.jar" also qualifies. A file of that name
    // in the export area is preferred, since this branch runs only when the requested path does
    // not exist there.
    if (last != "MD5Verify.jar") throw Exception(String::tmp + "The file " + args[0] + " does not exist on the server");
    source = md5VerifyJar();
    if (!pathExists(source)) throw Exception(String::tmp + "The file " + source + " does not exist on the server");
  }
  session->linkFile(source, args[1].c_str());
  replyOK("file linked");
}

void Server::cmdLinkTrack() {
  checkPath(args[0].c_str());
  requireSession();
  ExportArea area = exportArea();
  std::string source = area.join(args[0]);
  if (!pathExists(source)) throw Exception(String::tmp + "Track " + args[0] + " does not exist on the server");
  if (area.locate(source) != ExportArea::Where::kInside) throw outside("Track " + args[0]);
  // Judges the type the client states, not the file's extension.
  requireAudioSupport(args[1]);
  // Only a file makes a track; reading anything else could wait for ever.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Exception(String::tmp + "Cannot open track " + source + " on the server");
  session->linkTrack(source, args[1].c_str());
  replyOK("track linked");
}

void Server::cmdList() {
  checkPath(args[0].c_str());
  ExportArea area = exportArea();
  std::string dir = area.join(args[0]);
  // A missing directory is not refused here; it goes on to listDirectory and is answered with "not
  // a directory".
  if (area.locate(dir) == ExportArea::Where::kOutside) throw outside(args[0]);
  std::vector<std::string> names;
  if (!listDirectory(dir, names)) throw Exception("not a directory");
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    // Entries leading outside are left out without an error, while dangling links stay in the
    // listing as files of size 0.
    if (area.locate(path) == ExportArea::Where::kOutside) continue;
    replyLine("HINT", "%s", listLine(path, n).c_str());
  }
  replyOK("list done");
}

void Server::cmdStat() {
  checkPath(args[0].c_str());
  ExportArea area = exportArea();
  std::string path = area.join(args[0]);
  struct stat st {};
  // Tested before the area, so that a missing path gets this answer. locate would return kMissing
  // for it, which the next test reports as lying outside.
  if (::stat(path.c_str(), &st) != 0) throw Exception("does not exist");
  if (area.locate(path) != ExportArea::Where::kInside) throw outside(args[0]);
  // Repeats the path as the client sent it, whereas a listing shows bare entry names.
  replyLine("HINT", "%s", listLine(path, args[0]).c_str());
  replyOK("%s", "");
}

void Server::requireLinksInside() const {
  // Without an open session there are no links to check, so the call passes.
  if (!session) return;
  std::string link = exportArea().firstEscapingLink(session->path().str());
  if (link.empty()) return;
  // Named as the client named it: inside the data track, or the track.
  size_t slash = link.find('/');
  // Drops the track directory: "track001/a/b" becomes "a/b". A link that is itself a track, such
  // as "track002", has no slash and keeps its name.
  if (slash != std::string::npos && link.compare(0, 5, "track") == 0) link = link.substr(slash + 1);
  throw outside("The file " + link);
}

// --- projects ------------------------------------------------------------------------

void Server::closeProjectFile() { projectFile.reset(); }

void Server::cmdListProjects() {
  String owner = sessionOwner();
  std::string dir = projectDir(owner);
  std::optional<std::vector<std::string>> names = sys::directoryEntries(dir);
  if (!names) throw Exception(String::tmp + "Cannot open the directory " + dir);
  for (const auto& n : *names) {
    // Each project name is looked up as a session ID of the same owner: the counts and size come
    // from that session, the date below from the project file.
    Store::SessionInfo info = store().getSessionInfo(owner, String(n));
    struct stat st {};
    long long mtime = ::stat((dir + "/" + n).c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
    replyLine("HINT", "%s %d %d %d %lld", encodeName(n.c_str()).cString(), info.files, info.tracks, info.sizeInKBytes,
              mtime);
  }
  replyOK("%s", "");
}

// Opens the file that execute() then fills: recorded commands such as mkdir or add are written
// there as text and not carried out. The first command that is neither one of these nor list
// closes it.
void Server::cmdSaveProject() {
  requireLogin();
  checkPath(args[0].c_str());
  closeProjectFile();
  std::string path = projectPath(userId, args[0]);
  makeParentDirs(path);
  // Mode "w" empties an existing project of the same name. The "e" sets close-on-exec, so programs
  // the server starts do not inherit the open file.
  projectFile = sys::openStream(path, "we");
  if (!projectFile) throw Exception(String::tmp + "Cannot open " + path);
  theLog.printf3("project %s started", path.c_str());
  replyOK("%s", "");
}

void Server::cmdLoadProject() {
  requireLogin();
  checkPath(args[0].c_str());
  closeProjectFile();
  std::string path = projectPath(userId, args[0]);
  sys::File f = sys::openStream(path, "re");
  if (!f) throw Exception(String::tmp + "Cannot open " + path);
  char line[1024];
  // The stored commands are sent back as HINT lines and not executed here. fgets takes at most
  // 1023 characters at a time, so a longer line goes out in several pieces.
  while (std::fgets(line, sizeof line, f.get())) {
    line[std::strcspn(line, "\n")] = '\0';
    replyLine("HINT", "%s", line);
  }
  replyOK("%s", "");
}
