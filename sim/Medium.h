// Media of the lab: the kinds a drive can hold, their sizes and the
// identification the drive reports, and the layout of a disc's sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class MediumKind {
  CDROM,
  CDR,
  CDRW,
  DVDR,
  DVDRW,
  DVDPlusR,
  DVDPlusRW,
  DVDROM,
  DVDPlusRDL,
  DVDRDL,
  DVDRAM,
  BDR,
  BDRE,
};

// Fixed facts of one medium kind.
struct MediumType {
  MediumKind kind;
  const char* name;         // "CD-R", as ardsim and the daemon spell it
  int profile;              // MMC profile number dvd+rw-mediainfo reports
  const char* profileName;  // its text there ("DVD+R Double Layer")
  long capacity;            // 2048-byte blocks of a blank medium
  bool erasable;
  bool dvd;         // not a CD: a DVD or a BD
  bool recordable;  // false for a pressed disc
  int maxSpeed;     // highest write speed the medium is rated for
  int atipIndex;    // manufacturer index in the ATIP, -1 for none
  const char* manufacturer;
  const char* diskType;
  const char* diskSubType;
  long leadIn;  // ATIP start of lead-in (negative block address)
};

const MediumType& mediumType(MediumKind kind);
// The kind whose MMC profile number this is; nullopt for others.
std::optional<MediumKind> kindOfProfile(int profile);
// How wodim names a profile in its profile list ("DVD-RW sequential
// recording"); also for profiles no medium kind has (0x02).
const char* wodimProfileName(int profile);
// Looks a name up without regard to case; nullopt when unknown.
std::optional<MediumKind> parseMediumKind(std::string_view name);
// The names, separated by ", ", for messages.
std::string mediumKindNames();

// A track on a disc, in 2048-byte blocks (audio tracks count 2352-byte
// frames, one per block address).
struct Track {
  int session = 1;
  bool audio = false;
  long start = 0;
  long length = 0;
  long end() const { return start + length; }
};

// The blocks between the end of one session and the next writable address:
// lead-out, lead-in and pre-gap, bigger after the first session.
constexpr long kFirstSessionGap = 11400;
constexpr long kLaterSessionGap = 6900;
// The lead-in and lead-out a drive writes when it fixates a CD session:
// two and a half minutes for the first session, one and a half after it.
constexpr long kFirstSessionLead = 11250;
constexpr long kLaterSessionLead = 6750;

struct Disc {
  MediumKind kind = MediumKind::CDR;
  bool closed = false;     // no further session may be added
  bool formatted = false;  // DVD+RW formatted, DVD-RW in restricted overwrite
  long serial = 0;         // tells discs apart (audio files, archive)
  std::vector<Track> tracks;

  const MediumType& type() const { return mediumType(kind); }
  bool blank() const { return tracks.empty(); }
  int sessionCount() const;
  // Start of the last session's first track; 0 for a blank disc.
  long lastSessionStart() const;
  // First block after the last session (padding included).
  long end() const;
  // Where the next session starts.
  long nextWritable() const;
  long capacity() const { return type().capacity; }
  // "blank", "appendable" or "closed".
  std::string state() const;
  // Tracks of one session.
  std::vector<Track> sessionTracks(int session) const;
};

// Minutes, seconds and frames of a block address, as the TOC shows them
// (lead-in addresses wrap below zero like real ATIP values).
struct Msf {
  int m, s, f;
};
Msf blockToMsf(long block, bool absolute = true);

}  // namespace sim
