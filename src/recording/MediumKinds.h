// The kinds of media a drive can hold, as the daemon names them, and how
// (whether) the daemon writes each. The names are those of the medium
// info's type (MediumInfo::mediumType), the client's "medium" option and
// the replies: "CD-R", "DVD+R DL", "BD-RE", ... Every MMC profile that
// dvd+rw-mediainfo or cdrecord reports maps to one of them; a profile
// this table does not know maps to "unknown medium (profile XXh)".
//
// Plain data and pure functions; any thread.
#pragma once

#include <string>

#include "core/String.h"

// The program that writes a medium of a kind.
enum class WritingTool {
  kCdrecord,   // CD-R, CD-RW
  kGrowisofs,  // the recordable DVD kinds
  kNone,       // pressed discs, DVD-RAM, Blu-ray, unknown media
};

struct MediumKind {
  int profile;       // MMC profile number
  const char* name;  // the daemon's name of the kind
  WritingTool tool;
  bool recordable;  // false for pressed discs
};

// The kind of an MMC profile number; nullptr for a number outside the table.
const MediumKind* kindOfProfile(int profile);
// The kind of a name as above (exact spelling); nullptr when unknown.
const MediumKind* kindNamed(const char* name);
// The name for a profile number: the table's, else "unknown medium
// (profile XXh)".
std::string profileName(int profile);
// The program for a medium type: kNone for every name the table does not
// know, so an unrecognised medium is never written with some tool.
WritingTool writingTool(const String& mediumType);
// Why a medium of this type is not written ("a pressed DVD-ROM cannot be
// written", ...); empty when the daemon writes it.
std::string refusalReason(const String& mediumType);
