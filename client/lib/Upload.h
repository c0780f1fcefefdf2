// Turning local folders and files into the uploads of one session.
//
// A folder given on the command line contributes its contents to the top
// of the disc, the way mkisofs takes a folder; a file goes to the top
// under its own name. Inside folders, entries go in name order, folders
// before their contents, each with its mode and modification time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.h"

namespace ardclient {

struct UploadItem {
  enum class Kind { Directory, File, Track };
  Kind kind = Kind::File;
  std::string local;   // path on this machine
  std::string remote;  // name in the session; for a track its file name
  std::string type;    // track type: "wav", "mp3", "ogg" or "iso"
  uint64_t size = 0;
  unsigned mode = 0;
  long long mtime = 0;
};

struct UploadPlan {
  std::vector<UploadItem> items;
  std::vector<std::string> notes;  // what was left out, and why
  uint64_t bytes() const;
  size_t count(UploadItem::Kind kind) const;
};

// With audio, .wav, .mp3 and .ogg files (any case) become audio tracks in
// the order given; a folder's other files are left out with a note, and a
// named file that is no audio file is an error. Throws LocalError for
// missing or unreadable paths and for two sources of one name.
UploadPlan planUpload(const std::vector<std::string>& paths, bool audio);

// One image track ("iso") of the file, burnt as it is. Throws LocalError
// for a missing, empty or unreadable file and for one whose size is no
// whole number of 2048-byte sectors (which no disc image has).
UploadPlan planImage(const std::string& path);

// The track type of a file name, or "" when it is no audio file.
std::string audioType(const std::string& name);

// Throws LocalError, before anything is sent, when a name cannot travel
// (a character the protocol cannot carry, a command line too long).
void checkSendable(const UploadPlan& plan);

// Throws LocalError when the server's greeting shows it cannot take the
// plan: more bytes than a session may hold, or tracks without audio CD
// support or without MP3 or Ogg decoding.
void checkServerTakes(const Greeting& greeting, const UploadPlan& plan);

struct UploadStatus {
  const UploadItem* item = nullptr;
  size_t index = 0;       // of item in the plan
  uint64_t itemSent = 0;  // bytes of this item sent
  uint64_t done = 0;      // bytes of the whole plan sent
  uint64_t total = 0;
};
using UploadObserver = std::function<void(const UploadStatus&)>;

// Sends the plan into the client's open session; the observer hears the
// start of every item and every piece sent.
void runUpload(Client& client, const UploadPlan& plan, const UploadObserver& observer = {});

}  // namespace ardclient
