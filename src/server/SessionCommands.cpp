// Commands with which a client looks after its kept sessions: remove one,
// list what one holds, and ask for a report of each copy a job made.
// Clients that do not send them see nothing of them.
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "server/Server.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

namespace fs = std::filesystem;

// A CD-audio WAV track: 44 bytes of header, then 176400 bytes a second.
constexpr long long kWavHeader = 44;
constexpr long long kAudioBytesPerSecond = 176400;

std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

long long sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The directory name of owner's session id; throws "no session " + id
// when there is none.
std::string sessionName(const String& owner, const std::string& id) {
  std::string name = store().locate(owner, String(id));
  if (!isDirectory(store().spoolDir() + "/" + name) || store().ownerOf(name) != owner.str())
    throw Exception(String::tmp + "no session " + id.c_str());
  return name;
}

}  // namespace

void Server::cmdRemoveSession() {
  store().removeSession(sessionName(sessionOwner(), args[0]));
  theLog.write(2, String::tmp + "session " + args[0].c_str() + " of " + userId + " removed by its owner");
  replyOK("session removed");
}

// Data track entries as "d 0 PATH", "f SIZE PATH" and "l SIZE PATH" (a
// linked file), PATH relative to the data track and encoded as names
// are; other tracks as "a SIZE NAME SECONDS" (audio), "i SIZE NAME"
// (image) and "r SIZE NAME" (raw).
void Server::cmdListSession() {
  std::string dir = store().spoolDir() + "/" + sessionName(sessionOwner(), args[0]);
  for (const std::string& track : sortedEntries(dir)) {
    if (track == Session::kInfoFile || track.rfind("track", 0) != 0) continue;
    std::string path = dir + "/" + track;
    if (isDirectory(path)) {
      // Depth first, in name order, a folder before its contents; a linked
      // folder is one entry, never followed.
      std::vector<std::string> pending;
      std::vector<std::string> top = sortedEntries(path);
      pending.assign(top.rbegin(), top.rend());
      while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string full = path + "/" + rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        String name = encodeName(rel.c_str());
        if (S_ISDIR(st.st_mode)) {
          replyLine("HINT", "d 0 %s", name.cString());
          std::vector<std::string> names = sortedEntries(full);
          for (auto n = names.rbegin(); n != names.rend(); ++n) pending.push_back(rel + "/" + *n);
        } else if (S_ISLNK(st.st_mode)) {
          replyLine("HINT", "l %lld %s", sizeOf(full), name.cString());
        } else {
          replyLine("HINT", "f %lld %s", static_cast<long long>(st.st_size), name.cString());
        }
      }
      continue;
    }
    long long size = sizeOf(path);
    if (track.ends_with(".wav"))
      replyLine("HINT", "a %lld %s %lld", size, track.c_str(),
                size > kWavHeader ? (size - kWavHeader) / kAudioBytesPerSecond : 0);
    else
      replyLine("HINT", "%c %lld %s", track.ends_with(".iso") ? 'i' : 'r', size, track.c_str());
  }
  replyOK("%s", "");
}

void Server::cmdSetReportJob() { setFlag(&Options::reportJob); }
