/*
 * Holds the fixed properties of the medium kinds and works out a disc's layout from its list of
 * tracks. Kinds, profiles and names are translated into one another by scanning small constant
 * tables. The session queries trust the track list to be in session order, since they take the
 * last track's session number as the current one, and the next writable block follows from them.
 */
#include "Medium.h"

#include <algorithm>
#include <cctype>

namespace sim {

namespace {

// The order matters: lookups take the first match, mediumKindNames lists the names in this order,
// and mediumType falls back on the second entry, CD-R.
const MediumType kTypes[] = {
    {MediumKind::CDROM, "CD-ROM", 0x08, "CD-ROM", 0, false, false, false, 0, -1, "", "", "", 0},
    {MediumKind::CDR, "CD-R", 0x09, "CD-R", 359849, false, false, true, 48, 22, "Ritek Co.",
     "Short strategy type (Phthalocyanine or similar)", "Medium Type B, low Beta category (B-) (4)", -11634},
    {MediumKind::CDRW, "CD-RW", 0x0A, "CD-RW", 336225, true, false, true, 24, 3, "CMC Magnetics Corporation",
     "Phase change", "Medium Type A, high Beta category (A+) (3)", -11849},
    {MediumKind::DVDR, "DVD-R", 0x11, "DVD-R Sequential", 2298496, false, true, true, 16, -1, "", "", "", 0},
    {MediumKind::DVDRW, "DVD-RW", 0x14, "DVD-RW Sequential", 2298496, true, true, true, 6, -1, "", "", "", 0},
    {MediumKind::DVDPlusR, "DVD+R", 0x1B, "DVD+R", 2295104, false, true, true, 16, -1, "", "", "", 0},
    {MediumKind::DVDPlusRW, "DVD+RW", 0x1A, "DVD+RW", 2295104, true, true, true, 8, -1, "", "", "", 0},
    {MediumKind::DVDROM, "DVD-ROM", 0x10, "DVD-ROM", 0, false, true, false, 0, -1, "", "", "", 0},
    {MediumKind::DVDPlusRDL, "DVD+R DL", 0x2B, "DVD+R Double Layer", 4173824, false, true, true, 8, -1, "", "", "", 0},
    {MediumKind::DVDRDL, "DVD-R DL", 0x15, "DVD-R Dual Layer Sequential", 4171712, false, true, true, 8, -1, "", "", "",
     0},
    {MediumKind::DVDRAM, "DVD-RAM", 0x12, "DVD-RAM", 2236704, true, true, true, 5, -1, "", "", "", 0},
    {MediumKind::BDR, "BD-R", 0x41, "BD-R SRM", 12219392, false, true, true, 6, -1, "", "", "", 0},
    {MediumKind::BDRE, "BD-RE", 0x43, "BD-RE", 11826176, true, true, true, 2, -1, "", "", "", 0},
};

// Kept apart from kTypes because it also names profiles that no medium kind there has, such as
// 0x13 and 0x40.
struct WodimProfile {
  int profile;
  const char* name;
};

// As wodim 1.1.11 prints them in its profile list (checkdrive transcript).
const WodimProfile kWodimProfiles[] = {
    {0x02, "Removable disk"},
    {0x08, "CD-ROM"},
    {0x09, "CD-R"},
    {0x0A, "CD-RW"},
    {0x10, "DVD-ROM"},
    {0x11, "DVD-R sequential recording"},
    {0x12, "DVD-RAM"},
    {0x13, "DVD-RW restricted overwrite"},
    {0x14, "DVD-RW sequential recording"},
    {0x15, "DVD-R/DL sequential recording"},
    {0x16, "DVD-R/DL layer jump recording"},
    {0x1A, "DVD+RW"},
    {0x1B, "DVD+R"},
    {0x2B, "DVD+R/DL"},
    {0x40, "BD-ROM"},
    {0x41, "BD-R sequential recording"},
    {0x42, "BD-R random recording"},
    {0x43, "BD-RE"},
};

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, which keeps std::equal within b. The casts are needed because
  // toupper is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

const MediumType& mediumType(MediumKind kind) {
  for (const MediumType& t : kTypes)
    if (t.kind == kind) return t;
  return kTypes[1];
}

// Each kind has one profile in the table, so a second one such as 0x16 gives nullopt.
std::optional<MediumKind> kindOfProfile(int profile) {
  for (const MediumType& t : kTypes)
    if (t.profile == profile) return t.kind;
  return std::nullopt;
}

const char* wodimProfileName(int profile) {
  for (const WodimProfile& p : kWodimProfiles)
    if (p.profile == profile) return p.name;
  return "Reserved/Unknown";
}

std::optional<MediumKind> parseMediumKind(std::string_view name) {
  for (const MediumType& t : kTypes)
    if (equalsNoCase(name, t.name)) return t.kind;
  return std::nullopt;
}

std::string mediumKindNames() {
  std::string names;
  for (const MediumType& t : kTypes) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return names;
}

// This is the last track's session number, which equals the count when sessions are numbered from
// 1 without gaps.
int Disc::sessionCount() const { return tracks.empty() ? 0 : tracks.back().session; }

long Disc::lastSessionStart() const {
  if (tracks.empty()) return 0;
  int last = tracks.back().session;
  for (const Track& t : tracks)
    if (t.session == last) return t.start;
  return 0;
}

// Takes the largest end of all tracks, so it does not depend on their order.
long Disc::end() const {
  long e = 0;
  for (const Track& t : tracks) e = std::max(e, t.end());
  return e;
}

// The gap after the last session depends on whether that session is the first. The closed flag is
// not looked at here, so a closed disc gets a block number too.
long Disc::nextWritable() const {
  if (tracks.empty()) return 0;
  return end() + (sessionCount() == 1 ? kFirstSessionGap : kLaterSessionGap);
}

std::string Disc::state() const {
  // Checked before the closed flag, so a disc without tracks is blank either way.
  if (tracks.empty()) return "blank";
  return closed ? "closed" : "appendable";
}

std::vector<Track> Disc::sessionTracks(int session) const {
  std::vector<Track> result;
  for (const Track& t : tracks)
    if (t.session == session) result.push_back(t);
  return result;
}

// At 75 frames a second, an absolute address adds the 150 frames (two seconds) before block 0, so
// block 0 becomes 00:02:00. Block -11634 gives -11484, wraps to 438516 and becomes 97:26:66.
Msf blockToMsf(long block, bool absolute) {
  long frames = absolute ? block + 150 : block;
  if (frames < 0) frames += 450000;  // lead-in addresses count down from 100 minutes
  return Msf{static_cast<int>(frames / 4500), static_cast<int>(frames / 75 % 60), static_cast<int>(frames % 75)};
}

}  // namespace sim
