/*
 * Maps MMC profile numbers and medium names to one constant table, and from it derives the writing
 * tool and the wording of a refusal. Names coming from profileName are later looked up again by
 * kindNamed, so a name made up for an unknown profile finds no entry and ends as not writable.
 */
#include "recording/MediumKinds.h"

#include <cstdio>
#include <cstring>

namespace {

// Profile numbers as MMC defines them; the names are ours. Two profiles
// share a name where the daemon treats them alike (the two DVD-RW
// recording modes, the two DVD-R DL ones, the two BD-R ones).
const MediumKind kKinds[] = {
    {0x08, "CD-ROM", WritingTool::kNone, false},       {0x09, "CD-R", WritingTool::kCdrecord, true},
    {0x0A, "CD-RW", WritingTool::kCdrecord, true},     {0x10, "DVD-ROM", WritingTool::kNone, false},
    {0x11, "DVD-R", WritingTool::kGrowisofs, true},    {0x12, "DVD-RAM", WritingTool::kNone, true},
    {0x13, "DVD-RW", WritingTool::kGrowisofs, true},   {0x14, "DVD-RW", WritingTool::kGrowisofs, true},
    {0x15, "DVD-R DL", WritingTool::kGrowisofs, true}, {0x16, "DVD-R DL", WritingTool::kGrowisofs, true},
    {0x1A, "DVD+RW", WritingTool::kGrowisofs, true},   {0x1B, "DVD+R", WritingTool::kGrowisofs, true},
    {0x2A, "DVD+RW DL", WritingTool::kNone, true},     {0x2B, "DVD+R DL", WritingTool::kGrowisofs, true},
    {0x40, "BD-ROM", WritingTool::kNone, false},       {0x41, "BD-R", WritingTool::kNone, true},
    {0x42, "BD-R", WritingTool::kNone, true},          {0x43, "BD-RE", WritingTool::kNone, true},
};

}  // namespace

const MediumKind* kindOfProfile(int profile) {
  for (const MediumKind& k : kKinds)
    if (k.profile == profile) return &k;
  // The pointers handed out point into the constant table, so callers never free them.
  return nullptr;
}

// The first entry with the name answers: "DVD-RW" always gives profile 0x13, never 0x14. Entries
// that share a name must therefore agree in tool and recordable.
const MediumKind* kindNamed(const char* name) {
  if (!name) return nullptr;
  for (const MediumKind& k : kKinds)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

std::string profileName(int profile) {
  if (const MediumKind* k = kindOfProfile(profile)) return k->name;
  char text[64];
  // Only the low 16 bits are shown; 0x50 gives "unknown medium (profile 50h)".
  std::snprintf(text, sizeof text, "unknown medium (profile %Xh)", static_cast<unsigned>(profile) & 0xFFFFu);
  return text;
}

WritingTool writingTool(const String& mediumType) {
  const MediumKind* k = kindNamed(mediumType.cString());
  return k ? k->tool : WritingTool::kNone;
}

std::string refusalReason(const String& mediumType) {
  std::string name = mediumType.isEmpty() ? "an unknown medium" : mediumType.str();
  const MediumKind* k = kindNamed(mediumType.cString());
  if (!k) return name + " cannot be written";
  // An empty text means writable, so this test has to come before the wordings below.
  if (k->tool != WritingTool::kNone) return "";
  if (!k->recordable) return "a pressed " + name + " cannot be written";
  return name + " media are not written by this server";
}
