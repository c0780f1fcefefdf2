// What lies in the job's writer, found out before a job writes on it:
// cdrecord "-v -atip" gives the drive's current profile (and, for a CD,
// the ATIP that tells CD-RW from CD-R), dvd+rw-mediainfo the kind and
// state of a DVD or BD (it ends with ":-( non-DVD media mounted" for a CD).
// The findings go into the writer's medium info (type, erasable, blank for
// DVDs). A medium the daemon cannot write, or that this drive does not
// write, is refused by name with reply 901 and ejected, so that it is never
// written with the wrong tool.
//
// Free functions acting on the job's writer; they throw Exception when a
// tool fails (with the tool's own line) or tells nothing about the medium.
#pragma once

class Job;

namespace mediumcheck {

enum class MediainfoResult { kMedium, kNotDvd, kNoMedium };

// Runs dvd+rw-mediainfo on the job's writer; for kMedium the medium
// info's type and blank flag are set. In simulation mode with a medium
// asked for and no dvd+rw-mediainfo to run, the asked-for type is taken
// (kMedium). Throws the tool's failure ("dvd+rw-mediainfo: ...").
MediainfoResult runMediainfo(Job& job);

// Identifies the medium (see above); false when the drive holds none.
bool identify(Job& job);

// identify, then refuses what cannot be written here (901 lines: the
// type, then the reason and " -> eject"; the disc is ejected). True when
// the medium may be written.
bool acceptForWriting(Job& job);

}  // namespace mediumcheck
