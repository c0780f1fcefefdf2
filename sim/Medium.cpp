#include "Medium.h"

#include <algorithm>
#include <cctype>

namespace sim {

namespace {

const MediumType kTypes[] = {
    {MediumKind::CDROM, "CD-ROM", 0x08, "CD-ROM", 0, false, false, false, 0, -1, "", "", "", 0},
    {MediumKind::CDR, "CD-R", 0x09, "CD-R", 359849, false, false, true, 48, 22, "Ritek Co.",
     "Short strategy type (Phthalocyanine or similar)",
     "Medium Type B, low Beta category (B-) (4)", -11634},
    {MediumKind::CDRW, "CD-RW", 0x0A, "CD-RW", 336225, true, false, true, 24, 3,
     "CMC Magnetics Corporation", "Phase change",
     "Medium Type A, high Beta category (A+) (3)", -11849},
    {MediumKind::DVDR, "DVD-R", 0x11, "DVD-R Sequential", 2298496, false, true, true, 16, -1,
     "", "", "", 0},
    {MediumKind::DVDRW, "DVD-RW", 0x14, "DVD-RW Sequential", 2298496, true, true, true, 6, -1,
     "", "", "", 0},
    {MediumKind::DVDPlusR, "DVD+R", 0x1B, "DVD+R", 2295104, false, true, true, 16, -1, "", "",
     "", 0},
    {MediumKind::DVDPlusRW, "DVD+RW", 0x1A, "DVD+RW", 2295104, true, true, true, 8, -1, "", "",
     "", 0},
};

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

const MediumType& mediumType(MediumKind kind) {
  for (const MediumType& t : kTypes)
    if (t.kind == kind) return t;
  return kTypes[1];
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

int Disc::sessionCount() const { return tracks.empty() ? 0 : tracks.back().session; }

long Disc::lastSessionStart() const {
  if (tracks.empty()) return 0;
  int last = tracks.back().session;
  for (const Track& t : tracks)
    if (t.session == last) return t.start;
  return 0;
}

long Disc::end() const {
  long e = 0;
  for (const Track& t : tracks) e = std::max(e, t.end());
  return e;
}

long Disc::nextWritable() const {
  if (tracks.empty()) return 0;
  return end() + (sessionCount() == 1 ? kFirstSessionGap : kLaterSessionGap);
}

std::string Disc::state() const {
  if (tracks.empty()) return "blank";
  return closed ? "closed" : "appendable";
}

std::vector<Track> Disc::sessionTracks(int session) const {
  std::vector<Track> result;
  for (const Track& t : tracks)
    if (t.session == session) result.push_back(t);
  return result;
}

Msf blockToMsf(long block, bool absolute) {
  long frames = absolute ? block + 150 : block;
  if (frames < 0) frames += 450000;  // lead-in addresses count down from 100 minutes
  return Msf{static_cast<int>(frames / 4500), static_cast<int>(frames / 75 % 60),
             static_cast<int>(frames % 75)};
}

}  // namespace sim
