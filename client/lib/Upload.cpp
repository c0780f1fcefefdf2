/*
 * Plans an upload from local paths, checks the plan and sends it. planUpload walks the paths with
 * a Walker and planImage makes a plan of one image; both look at file metadata and leave the
 * contents alone. checkSendable and checkServerTakes then test the finished plan without sending.
 * runUpload does not call them itself, so they have to run before it. It works through the items
 * in plan order, which is why a folder has to stand before its contents.
 */
#include "Upload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Directory.h"

namespace ardclient {
namespace {

// Collects one plan over all the paths of a call. ancestors holds the device and inode of the
// folders between the starting folder and the current one, not of every folder seen: a folder
// reached through two separate links is walked twice, but a link back up is not followed.
struct Walker {
  bool audio;
  UploadPlan plan;
  std::map<std::string, std::string> sources;  // remote name -> local path
  std::set<std::pair<dev_t, ino_t>> ancestors;

  // Reserves a name on the disc. It covers all the paths given: a/x.txt and b/x.txt both want
  // x.txt and are refused. Folders are not merged either, so two given folders that each hold a
  // subfolder "sub" collide.
  void claim(const std::string& remote, const std::string& local) {
    auto [it, fresh] = sources.emplace(remote, local);
    if (!fresh) throw LocalError(it->second + " and " + local + " would both be stored as " + remote);
  }

  // named is true for a file given on the command line and false for one found in a folder; it
  // decides whether a file that is no audio file is an error or a note.
  void addFile(const std::string& local, const std::string& remote, const struct stat& st, bool named) {
    UploadItem item;
    item.local = local;
    item.size = static_cast<uint64_t>(st.st_size);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    item.mode = st.st_mode & 07777;
    item.mtime = st.st_mtime;
    if (audio) {
      item.type = audioType(local);
      if (item.type.empty()) {
        if (named) throw LocalError(local + " is no audio file (.wav, .mp3 or .ogg)");
        plan.notes.push_back(local + ": left out, no audio file");
        return;
      }
      // Tracks skip claim(): they are sent without names, so equal names, or the same file given
      // twice, make separate tracks.
      item.kind = UploadItem::Kind::Track;
      size_t slash = local.find_last_of('/');
      item.remote = slash == std::string::npos ? local : local.substr(slash + 1);
      plan.items.push_back(std::move(item));
      return;
    }
    claim(remote, local);
    item.kind = UploadItem::Kind::File;
    item.remote = remote;
    plan.items.push_back(std::move(item));
  }

  // Adds the entries of a folder below the prefix ("" for the top).
  void addContents(const std::string& dir, const std::string& prefix) {
    std::optional<std::vector<std::string>> found = sys::directoryEntries(dir);
    if (!found) throw LocalError("cannot read the folder " + dir + ": " + std::strerror(errno));
    std::vector<std::string> names = std::move(*found);
    // Byte order, not number order: "10.wav" comes before "2.wav", and with audio this is the
    // order of the tracks.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string local = dir + (dir.back() == '/' ? "" : "/") + name;
      std::string remote = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      // stat follows links, so a link is stored as what it points to. A dangling link or an entry
      // that has vanished costs a note, whereas a path named by the user is an error in
      // planUpload.
      if (::stat(local.c_str(), &st) != 0) {
        plan.notes.push_back(local + ": left out, " + std::strerror(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        addFolder(local, remote, st);
      } else if (S_ISREG(st.st_mode)) {
        addFile(local, remote, st, false);
      } else {
        plan.notes.push_back(local + ": left out, not a regular file");
      }
    }
  }

  void addFolder(const std::string& local, const std::string& remote, const struct stat& st) {
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (ancestors.count(id)) {
      plan.notes.push_back(local + ": left out, a link back to a folder above it");
      return;
    }
    // An empty remote marks a folder given on the command line: its contents go to the top and it
    // gets no item itself, so its mode and time are not sent. With audio no folder gets an item.
    if (!remote.empty() && !audio) {
      claim(remote, local);
      UploadItem item;
      item.kind = UploadItem::Kind::Directory;
      item.local = local;
      item.remote = remote;
      item.mode = st.st_mode & 07777;
      item.mtime = st.st_mtime;
      plan.items.push_back(std::move(item));
    }
    ancestors.insert(id);
    addContents(local, remote);
    // Removed again on the way up, so that a sibling linking to the same folder is not taken for a
    // loop.
    ancestors.erase(id);
  }
};

}  // namespace

// Folders add nothing, as addFolder leaves their size at 0.
uint64_t UploadPlan::bytes() const {
  uint64_t sum = 0;
  for (const UploadItem& item : items) sum += item.size;
  return sum;
}

size_t UploadPlan::count(UploadItem::Kind kind) const {
  return static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [&](const UploadItem& i) { return i.kind == kind; }));
}

// Judges by the extension alone: "Song.MP3" gives "mp3". The last dot must come after the last
// slash, so "live.wav/notes" has no type.
std::string audioType(const std::string& name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "wav" || ext == "mp3" || ext == "ogg" ? ext : "";
}

// One Walker serves all paths, so name clashes between them are found too. The first unusable path
// throws and no plan is returned.
UploadPlan planUpload(const std::vector<std::string>& paths, bool audio) {
  Walker w{audio, {}, {}, {}};
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw LocalError("cannot use " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      w.addFolder(path, "", st);
    } else if (S_ISREG(st.st_mode)) {
      std::string trimmed = path;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      size_t slash = trimmed.find_last_of('/');
      w.addFile(path, slash == std::string::npos ? trimmed : trimmed.substr(slash + 1), st, true);
    } else {
      throw LocalError(path + " is neither a folder nor a regular file");
    }
  }
  return std::move(w.plan);
}

UploadPlan planImage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw LocalError("cannot use " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw LocalError(path + " is not a regular file");
  if (::access(path.c_str(), R_OK) != 0) throw LocalError("cannot read " + path + ": " + std::strerror(errno));
  // Needs its own test, because 0 is a multiple of 2048 and would pass the next one. There, 4096
  // bytes are two sectors, while 5000 leave a rest of 904 and are refused.
  if (st.st_size == 0) throw LocalError(path + " is empty");
  if (st.st_size % 2048 != 0)
    throw LocalError(path + " is no disc image: its size (" + std::to_string(st.st_size) +
                     " bytes) is no whole number of 2048-byte sectors");
  UploadItem item;
  item.kind = UploadItem::Kind::Track;
  item.local = path;
  size_t slash = path.find_last_of('/');
  item.remote = slash == std::string::npos ? path : path.substr(slash + 1);
  item.type = "iso";
  item.size = static_cast<uint64_t>(st.st_size);
  item.mode = st.st_mode & 07777;
  item.mtime = st.st_mtime;
  UploadPlan plan;
  plan.items.push_back(item);
  return plan;
}

// Builds each command line only to see whether Client::commandLine throws, and discards the
// result. All items are tried, so the message can name the first bad one and count the others:
// three bad names give "(and 2 more)".
void checkSendable(const UploadPlan& plan) {
  std::string first;
  size_t bad = 0;
  for (const UploadItem& item : plan.items) {
    if (item.kind == UploadItem::Kind::Track) continue;  // tracks travel without their names
    std::string mode = "7777", mtime = std::to_string(item.mtime);
    try {
      // The line the upload will send for this item, with the mode at its longest.
      if (item.kind == UploadItem::Kind::Directory)
        Client::commandLine({"mkdir", item.remote, mode, mtime});
      else if (item.size <= Client::kPieceSize)
        Client::commandLine({"putFile", item.remote, std::to_string(item.size), mode, mtime});
      else
        Client::commandLine({"putFileStart", item.remote});
    } catch (const LocalError& e) {
      if (bad++ == 0) first = item.local + ": " + e.what();
    }
  }
  if (bad == 0) return;
  throw LocalError("cannot upload " + first +
                   (bad > 1 ? " (and " + std::to_string(bad - 1) + " more)" : std::string()) + "; nothing was sent");
}

void checkServerTakes(const Greeting& greeting, const UploadPlan& plan) {
  bool mp3 = false, ogg = false, any = false;
  for (const UploadItem& item : plan.items) {
    // An image needs no audio support, so it is passed over here, but its bytes still count
    // towards the limit below.
    if (item.kind != UploadItem::Kind::Track || item.type == "iso") continue;
    any = true;
    mp3 = mp3 || item.type == "mp3";
    ogg = ogg || item.type == "ogg";
  }
  auto most = greeting.number("maxMBTransferPerProject");
  // A missing or negative limit means no size check. The size in the message is rounded up: with a
  // limit of 700 MB, one byte over 734003200 is reported as 701 MB, not as a puzzling 700.
  if (most && *most >= 0 && plan.bytes() > static_cast<uint64_t>(*most) << 20)
    throw LocalError("the upload holds " + std::to_string((plan.bytes() + (1 << 20) - 1) >> 20) +
                     " MB; the server takes at most " + std::to_string(*most) + " MB per session");
  if (any && !greeting.has("audioCDSupport")) throw LocalError("the server does not write audio CDs");
  if (mp3 && !greeting.has("mp3")) throw LocalError("the server does not decode MP3 files");
  if (ogg && !greeting.has("ogg")) throw LocalError("the server does not decode Ogg Vorbis files");
}

// The status given to the observer points into plan, which must stay unchanged during the upload.
// An exception from the client or a file ends the upload at that item.
void runUpload(Client& client, const UploadPlan& plan, const UploadObserver& observer) {
  UploadStatus status;
  status.total = plan.bytes();
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const UploadItem& item = plan.items[i];
    status.item = &item;
    status.index = i;
    status.itemSent = 0;
    if (observer) observer(status);
    // sent counts from the start of the item, so it is added to the total before the item and not
    // to done. After a 10-byte item, 3 bytes of the next make done 13.
    uint64_t before = status.done;
    auto progress = [&](uint64_t sent) {
      status.itemSent = sent;
      status.done = before + sent;
      if (observer) observer(status);
    };
    switch (item.kind) {
      case UploadItem::Kind::Directory: client.mkdir(item.remote, item.mode, item.mtime); break;
      case UploadItem::Kind::File: {
        FileSource source(item.local);
        client.putFile(item.remote, source, item.mode, item.mtime, progress);
        break;
      }
      case UploadItem::Kind::Track: {
        FileSource source(item.local);
        client.putTrack(item.type, source, progress);
        break;
      }
    }
    // Sets the total from the planned size, whatever the last progress call reported. The observer
    // sees this value with the next item; after the last item it is not called again.
    status.done = before + item.size;
  }
}

}  // namespace ardclient
