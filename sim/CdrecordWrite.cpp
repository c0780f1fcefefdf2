// Blanking and writing of the lab's cdrecord. The data really goes onto
// the virtual disc: read from the tracks (standard input, files, WAV
// audio, another drive with -isosize), placed at the next writable address,
// and committed with the disc's new state only when the write succeeded.
#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "AtomicFile.h"
#include "Cdrecord.h"
#include "Iso.h"
#include "Sys.h"
#include "Wav.h"

namespace sim {

namespace {

// Blocks moved per step: small enough for smooth progress and pacing.
constexpr size_t kChunkBlocks = 32;
// Padding of a data track given -pad.
constexpr long kPadBlocks = 15;
// What single speed moves, in KB/s, as wodim's "Speed set to" reports it.
constexpr int kCdKilobytesPerSecond = 176;
// At speed 4 a DVD is reported with 5540 KB/s and a CD with 704 KB/s.
constexpr int kDvdKilobytesPerSecond = 1385;
// A minimal blank (PMA, TOC, pregap) takes four minutes at single speed; a
// DVD blanks four times as fast as a CD.
constexpr double kMinimalBlankSeconds = 240.0;
constexpr double kDvdBlankSpeedup = 4;
// A drive fixates slower than it writes: this many times the time the lead
// blocks would take at the write speed, on a write-once and on a
// rewritable CD; a DVD takes a fixed time.
constexpr double kFixationFactorWriteOnce = 1.4;
constexpr double kFixationFactorRewritable = 2.2;
constexpr double kDvdFixationSeconds = 10.0;
// wodim's fifo moves 64 KiB per put.
constexpr long kFifoPutBytes = 65536;

// cdrecordFail puts the program name before the first line only, so the second line carries its
// own.
const char* const kWriteError = "A write error occured.\nwodim: Please properly read the error message above.";

// Rounds up to whole blocks: with a unit of 2048, 0 bytes need 0 blocks, 2048 need 1 and 2049 need
// 2. unit must be positive.
long blocksFor(uint64_t bytes, long unit) {
  return static_cast<long>((bytes + static_cast<uint64_t>(unit) - 1) / static_cast<uint64_t>(unit));
}

// The leading carriage return lets each line overwrite the one before. Sizes are cut to whole MB,
// so 3000000 bytes show as 2, and the buffer shows 99% until the last byte is done.
std::string progressLine(int track, uint64_t done, uint64_t total, bool known, int speed) {
  if (!known)
    return format("\rTrack %02d: %4llu MB written (fifo 100%%) [buf  99%%] %5.1fx.", track,
                  static_cast<unsigned long long>(done >> 20), static_cast<double>(speed));
  return format("\rTrack %02d: %4llu of %4llu MB written (fifo 100%%) [buf %3d%%] %5.1fx.", track,
                static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20),
                done >= total ? 100 : 99, static_cast<double>(speed));
}

// The MMC blank type of wodim's blank= word (1: the minimal blank).
int blankType(const std::string& mode) {
  if (mode == "all" || mode == "disc" || mode == "disk") return 0;
  if (mode == "session") return 6;
  if (mode == "unclose") return 5;
  if (mode == "track" || mode == "trtail" || mode == "unreserve") return 2;
  // The parser has already checked the word, so only "fast" and "minimal" get this far.
  return 1;
}

const char* blankedPart(int type) {
  switch (type) {
    case 0: return "entire disk";
    case 6: return "last session";
    case 5: return "unclose last session";
    case 2: return "a track";
    default: return "PMA, TOC, pregap";
  }
}

}  // namespace

// One track of the command line, opened and measured before the drive is.
struct Cdrecord::Source {
  TrackArg arg;
  // Empty for standard input, where fd is simply 0. For a file, fd is the descriptor held here, so
  // the Source has to outlive the reading.
  Fd owned;
  int fd = -1;
  bool known = true;             // size known before writing
  uint64_t offset = 0;           // first byte of the track's data in the file
  uint64_t bytes = 0;            // data bytes to write
  long blocks = 0;               // blocks the data occupies
  long pad = 0;                  // zero blocks after it
  std::unique_ptr<Drive> drive;  // the source drive of a disc copy, held locked

  // Blocks are counted in the track's own unit, 2352 bytes for audio and 2048 for data, so both
  // kinds add up as disc sectors.
  long frameSize() const { return arg.audio ? kAudioFrameSize : kBlockSize; }
  // While the size is unknown, blocks is 0 and this returns the padding alone; writeTrack fills in
  // blocks once the input has ended.
  long total() const { return blocks + pad; }
};

// A write in progress: the new disc content, built aside so that nothing
// changes before it is whole, and how far the session has come.
struct Cdrecord::Burn {
  Burn(const std::string& devFile, const Disc& disc, const Pace& pace)
      : content(devFile, true), updated(disc), pace(pace) {}

  AtomicFile content;
  std::vector<std::unique_ptr<AtomicFile>> audioFiles;
  Disc updated;  // the disc as it will be
  FaultSetting fault;
  int session = 0;   // the number of the session written
  long start = 0;    // its first block
  long limit = 0;    // no block at or beyond it is written
  long trigger = 0;  // session blocks after which an injected fault strikes
  long written = 0;  // blocks of the session so far
  long block = 0;    // the block reached
  int speed = 0;
  Pace pace;
  // Sized for the larger audio frame, so one buffer holds a step of either kind: 32 frames are
  // 75264 bytes, 32 data blocks 65536.
  std::vector<char> buffer = std::vector<char>(kChunkBlocks * static_cast<size_t>(kAudioFrameSize));
};

// After this returns the drive writes and disc() may be used. With blank= and tracks in one
// command it runs once for each, so the header is printed twice.
void Cdrecord::requireWriterWithMedium() {
  printHeader(true);
  if (!drive_->config().writer)
    cdrecordFail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  requireMedium();
}

void Cdrecord::countdown(const char* mode) {
  // gracetime=0 or 1 still counts down two seconds.
  int grace = std::max(2, opts_.gracetime);
  outf("Last chance to quit, starting %s write in %4d seconds.", mode, grace);
  for (int i = grace; --i >= 0;) {
    pace_.countdownSecond();
    // The backspaces step over the 13 characters of "%4d seconds." so that the new number replaces
    // the old one in place.
    outf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i);
  }
  out(" Operation starts.\n");
}

// Returns 0 or throws. Each refusal comes before the countdown, so a disc that cannot be blanked
// is left as it was.
int Cdrecord::blank() {
  requireWriterWithMedium();
  Disc& disc = drive_->disc();
  const MediumType& t = disc.type();
  FaultSetting fault = drive_->fault();
  int type = blankType(opts_.blank);
  // DVD+RW is refused although it counts as erasable; it gets the same sense as a write-once
  // medium plus one more line.
  if (!t.erasable || t.kind == MediumKind::DVDPlusRW) {
    printScsi(kCdrecordName, where_, cmdBlank(type), kSenseIncompatibleFormat, opts_.scsiVerbose > 0, true);
    if (t.kind == MediumKind::DVDPlusRW) err("wodim: Some drives do not support all blank types.\n");
    cdrecordFail("Cannot blank disk, aborting.");
  }
  if (!t.dvd) {
    out("Current Secsize: 2048\n");
    printAtip();
  }
  if (fault.fault == Fault::LowSpeed) {
    drive_->faultFired();
    cdrecordFail("Trying to use high speed medium on low speed writer.");
  }
  int speed = effectiveSpeed();
  outf("Speed set to %d KB/s\n", speed * (t.dvd ? kDvdKilobytesPerSecond : kCdKilobytesPerSecond));
  outf("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n", static_cast<double>(speed),
       opts_.dummy ? "dummy" : "real");
  countdown(opts_.dummy ? "dummy" : "real");
  outf("Blanking %s\n", blankedPart(type));
  // The faults strike before applyBlank, so a run that ends here has not changed the disc.
  drive_->strikeHangOrDie(fault.fault);
  drive_->strikeHangIn(Fault::HangBlank);
  // A full blank passes over the whole capacity: 360000 blocks at 75 a second and speed 4 take
  // 1200 seconds. A minimal blank at speed 4 takes 60 seconds on a CD, and the division below
  // makes that 15 on a DVD.
  double seconds = type == 0 ? static_cast<double>(t.capacity) / kCdBlocksPerSecond / speed
                             : kMinimalBlankSeconds / speed;
  if (t.dvd) seconds /= kDvdBlankSpeedup;
  pace_.realTime(seconds);
  // A dummy run prints and waits like a real one but leaves the disc alone.
  if (!opts_.dummy) applyBlank(type);
  // The times shown are a real drive's, whatever the lab's speed.
  outf("Blanking time: %8.3fs\n", seconds);
  return 0;
}

void Cdrecord::applyBlank(int type) {
  Disc& disc = drive_->disc();
  // Full and minimal blanks leave the same empty disc and differ only in the time taken. Type 5
  // matches none of these branches and only reopens the disc.
  if (type == 0 || type == 1) {
    disc.tracks.clear();
    disc.formatted = false;
  } else if (type == 6 && !disc.tracks.empty()) {
    // The session number is taken before anything is erased, because removing tracks would change
    // the count while they are being compared.
    int last = disc.sessionCount();
    std::erase_if(disc.tracks, [&](const Track& tr) { return tr.session == last; });
  } else if (type == 2 && !disc.tracks.empty()) {
    disc.tracks.pop_back();
  }
  disc.closed = false;
  // The track list is already changed here, so blank() and end() describe the disc after the
  // blank. The data file is replaced before the state is saved; if that throws, the saved state
  // still lists the old tracks.
  AtomicFile content(drive_->devFile(), !disc.blank());
  content.truncate(static_cast<uint64_t>(disc.end()) * kBlockSize);
  content.commit();
  drive_->save();
  drive_->pruneAudio();
}

int Cdrecord::write() {
  // The mode affects only the messages; the data takes the same path for each of them.
  if (!opts_.dao && !opts_.tao && !opts_.raw)
    errf(
        "%s: No write mode specified.\n%s: Assuming -tao mode.\n"
        "%s: Future versions of wodim may have different drive dependent defaults.\n",
        kCdrecordName, kCdrecordName, kCdrecordName);
  // front() needs at least one track, which run ensures before it calls write.
  bool audioDisc = opts_.tracks.front().audio;
  if (opts_.verbose > 0) outf("TOC Type: %d = %s\n", audioDisc ? 0 : 1, audioDisc ? "CD-DA" : "CD-ROM");

  bool stdinUsed = false;
  // Tracks are opened before the drive, so an unreadable file or a bad WAV ends the run without
  // the drive being locked, unless blank= has already opened it.
  std::vector<Source> sources = openTracks(stdinUsed);
  // Waiting here rather than after openDrive leaves the drive unlocked for the process that feeds
  // the pipe, again unless blank= came first.
  if (opts_.waiti && stdinUsed) {
    out("Waiting for data on stdin...\n");
    waitReadable(0);
  }
  openDrive();
  requireWriterWithMedium();
  Disc& disc = drive_->disc();
  const MediumType& type = disc.type();
  FaultSetting fault = drive_->fault();
  long needed = printTracks(sources);
  // The session begins here, and every block number of the burn is counted from this value.
  long start = disc.nextWritable();
  long total = checkRoom(start, needed, fault);
  if (fault.fault == Fault::LowSpeed) {
    drive_->faultFired();
    errf("%s: Write speed %d of writer not sufficient for this medium.\n", kCdrecordName, effectiveSpeed());
    cdrecordFail("Trying to use high speed medium on low speed writer.");
  }
  int speed = effectiveSpeed();
  outf("Speed set to %d KB/s\n", speed * (type.dvd ? kDvdKilobytesPerSecond : kCdKilobytesPerSecond));
  const char* mode = opts_.dummy ? "dummy" : "real";
  outf("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n", static_cast<double>(speed), mode,
       opts_.dao || type.dvd ? "SAO" : "TAO", opts_.multi ? "multi" : "single");
  countdown(mode);
  if (stdinUsed) out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
  if (opts_.burnfree()) out("BURN-Free is ON.\n");
  if (!type.dvd) out("Performing OPC...\n");

  Burn burn(drive_->devFile(), disc, pace_);
  burn.fault = fault;
  burn.speed = speed;
  burn.start = burn.block = start;
  burn.session = disc.sessionCount() + 1;
  // -overburn lets the drive go 2% beyond the official capacity.
  burn.limit = opts_.overburn ? total + total / 50 : total;
  // An injected fault strikes half-way (at block 256 when the size is unknown).
  burn.trigger = needed > 0 ? needed / 2 : 256;
  // Blocks per second at the chosen speed: a CD at speed 4 moves 300. The pace and the writing
  // time printed below both use it, so the two agree.
  double blocksPerSecond = burn.speed * (type.dvd ? kDvdBlocksPerSecond : kCdBlocksPerSecond);
  burn.pace.start(blocksPerSecond);
  // The first number counts from the tracks already on the disc, the second from 1: on a disc with
  // two tracks the first new one is track 3, shown as 01. disc.tracks does not grow during the
  // loop, because writeTrack adds to burn.updated; otherwise numbers would be skipped.
  for (size_t i = 0; i < sources.size(); ++i)
    writeTrack(sources[i], static_cast<int>(disc.tracks.size() + i + 1), static_cast<int>(i + 1), burn);
  outf("Writing  time:  %7.3fs\n", static_cast<double>(burn.written) / blocksPerSecond);
  outf("Average write speed %5.1fx.\n", static_cast<double>(burn.speed));
  out("Min drive buffer fill was 100%\n");
  // The first step that changes the drive's disc. An exception before it discards the burn and
  // keeps the old content and state.
  fixate(burn);
  if (opts_.burnfree()) out("BURN-Free was never needed.\n");
  // 1000 blocks are 2048000 bytes, or 31 puts of 64 KiB. A very small burn still reports one.
  long puts = std::max(1L, burn.written * kBlockSize / kFifoPutBytes);
  errf(
      "%s: fifo had %ld puts and %ld gets.\n"
      "%s: fifo was 0 times empty and %ld times full, min fill was 100%%.\n",
      kCdrecordName, puts, puts, kCdrecordName, puts / 2);
  // run returns straight after write, so -eject has to be handled here. A failed burn throws
  // earlier and leaves the tray shut.
  if (opts_.eject) drive_->openTray();
  return 0;
}

std::vector<Cdrecord::Source> Cdrecord::openTracks(bool& stdinUsed) {
  std::vector<Source> sources;
  for (const TrackArg& arg : opts_.tracks) {
    Source s;
    s.arg = arg;
    if (arg.path == "-") {
      // Standard input can be read through only once, so a second "-" has nothing left to read.
      if (stdinUsed) cdrecordFail("Too many tracks from standard input.");
      stdinUsed = true;
      s.fd = 0;
      if (arg.audio) cdrecordFail("Audio tracks from standard input need a WAV file name.");
      // Without tsize= the length stays unknown and bytes stays 0 until writeTrack has counted the
      // input.
      s.known = arg.tsize >= 0;
      if (s.known) s.bytes = static_cast<uint64_t>(arg.tsize);
    } else {
      openTrackFile(s);
    }
    sources.push_back(std::move(s));
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    // Audio has to fill whole frames unless -pad allows the last one to be filled up.
    if (s.arg.audio && !s.arg.pad && s.bytes % kAudioFrameSize != 0)
      cdrecordFail(
          format("Bad audio track size %llu for track %02zu.\n"
                 "%s: Audio tracks must be at least %ld bytes and a multiple of %ld.\n"
                 "%s: See -pad option.",
                 static_cast<unsigned long long>(s.bytes), i + 1, kCdrecordName, 300 * kAudioFrameSize, kAudioFrameSize,
                 kCdrecordName));
    // Rounding up makes room for a partial frame: 5000 bytes of padded audio take 3 frames, and
    // writeTrack extends the file to their 7056 bytes.
    s.blocks = blocksFor(s.bytes, s.frameSize());
    // padsize is counted in data blocks for audio as well. -pad adds its 15 blocks to data tracks
    // only, so padsize=10s with -pad gives 25.
    s.pad = blocksFor(static_cast<uint64_t>(s.arg.padsize), kBlockSize) + (s.arg.pad && !s.arg.audio ? kPadBlocks : 0);
  }
  return sources;
}

void Cdrecord::openTrackFile(Source& s) {
  const TrackArg& arg = s.arg;
  if (arg.isosize) {
    // When the path names a lab drive, it is locked and checked for a written disc first. s.drive
    // keeps the lock as long as the Source lives, which covers the whole copy.
    if (auto n = lab_.findDrive(arg.path)) {
      s.drive = std::make_unique<Drive>(lab_, *n);
      if (!s.drive->tryLock()) cdrecordFail(format("Device or resource busy. Cannot open '%s'.", arg.path.c_str()));
      s.drive->settle(true);
      if (!s.drive->hasDisc() || s.drive->disc().blank())
        cdrecordFail(format("No medium found. Cannot open '%s'.", arg.path.c_str()));
    }
  }
  s.owned = openFd(arg.path, O_RDONLY);
  if (!s.owned) cdrecordFail(format("%s. Cannot open '%s'.", errorText(errno).c_str(), arg.path.c_str()));
  s.fd = s.owned.get();
  int64_t size = fileSize(arg.path);
  // A negative size would turn into a huge number in the unsigned casts below; as 0 it ends in the
  // check for an empty track.
  if (size < 0) size = 0;
  if (arg.isosize) {
    // The length comes from the ISO file system itself, so anything behind it on the source is not
    // copied: 1000 volume blocks give 2048000 bytes.
    auto blocks = isoVolumeBlocks(s.fd, 0);
    if (!blocks || *blocks <= 0)
      cdrecordFail(format("Cannot get isosize for '%s': no ISO 9660 file system.", arg.path.c_str()));
    s.bytes = static_cast<uint64_t>(*blocks) * kBlockSize;
  } else if (arg.audio) {
    auto wav = readWavHeader(s.fd, static_cast<uint64_t>(size));
    if (!wav || !wav->cdAudio()) cdrecordFail(format("Inappropriate audio coding in '%s'.", arg.path.c_str()));
    // Only the sample data is burned; the offset makes copyTrackData skip the header in front of
    // it.
    s.offset = wav->dataOffset;
    s.bytes = wav->dataSize;
  } else {
    // tsize= overrides the file's length. A smaller value cuts the track short, a larger one ends
    // in writeTrack's read error when the file runs out.
    s.bytes = arg.tsize >= 0 ? static_cast<uint64_t>(arg.tsize) : static_cast<uint64_t>(size);
  }
  if (s.bytes == 0) cdrecordFail(format("Track '%s' is empty.", arg.path.c_str()));
}

long Cdrecord::printTracks(const std::vector<Source>& sources) {
  long needed = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    // A track of unknown length adds only its padding, so the sum can be 0 even though data will
    // follow.
    needed += s.total();
    if (!s.known) {
      outf("Track %02zu: data  unknown length\n", i + 1);
    } else if (s.arg.audio) {
      // 75 frames a second.
      long secs100 = s.blocks * 100 / 75;
      // 13500 blocks make 18000 hundredths of a second, printed as 03:00.00.
      outf("Track %02zu: audio %4llu MB (%02ld:%02ld.%02ld) no preemp%s\n", i + 1,
           static_cast<unsigned long long>(s.bytes >> 20), secs100 / 6000, secs100 / 100 % 60, secs100 % 100,
           s.arg.pad ? " pad" : "");
    } else {
      outf("Track %02zu: data  %4llu MB        \n", i + 1, static_cast<unsigned long long>(s.bytes >> 20));
    }
  }
  return needed;
}

long Cdrecord::checkRoom(long start, long needed, const FaultSetting& fault) {
  const Disc& disc = drive_->disc();
  const MediumType& type = disc.type();
  long hundredths = needed * 100 / 75;
  Msf lout = blockToMsf(start + needed);
  outf("Total size:     %4ld MB (%02ld:%02ld.%02ld) = %ld sectors\n", needed * kBlockSize >> 20, hundredths / 6000,
       hundredths / 100 % 60, hundredths % 100, needed);
  outf("Lout start:     %4ld MB (%02d:%02d/%02d) = %ld sectors\n", (start + needed) * kBlockSize >> 20, lout.m, lout.s,
       lout.f, start + needed);
  // Checked after the size lines, so a refused disc still shows how much was asked for.
  if (disc.closed || !type.recordable) {
    printScsi(kCdrecordName, where_, ScsiCommand{"read track info", {0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0x1C, 0}, 40},
              kSenseInvalidAddress, opts_.scsiVerbose > 0, true);
    cdrecordFail("Cannot get next writable address.");
  }
  out("Current Secsize: 2048\n");
  if (!type.dvd) printAtip();

  long total = disc.capacity();
  if (fault.fault == Fault::NoFit) {
    // The medium turns out a quarter too small for the session.
    total = start + std::max(1L, needed * 3 / 4);
    drive_->faultFired();
  }
  // If the NoFit fault strikes with start 1000 and 800 blocks needed, total becomes 1600, current
  // 600 and remaining -200.
  long current = total - start;
  long remaining = current - needed;
  outf("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", total, current, remaining);
  // Too little room only brings a warning. The burn goes on and fails once it would pass the limit
  // that write derives from the returned total.
  bool overrun = needed > current;
  if (overrun && !opts_.overburn)
    errf(
        "%s: WARNING: Data may not fit on current disk.\n"
        "%s: Notice: Use -overburn option to write more than the official disk capacity.\n"
        "%s: Notice: Most CD-writers do overburning only on SAO or RAW mode.\n",
        kCdrecordName, kCdrecordName, kCdrecordName);
  else if (overrun)
    errf("%s: Notice: Overburning active. Trying to write more than the official disk capacity.\n", kCdrecordName);
  return total;
}

void Cdrecord::writeTrack(Source& s, int trackNo, int shown, Burn& burn) {
  if (opts_.verbose > 0) outf("Starting new track at sector: %ld\n", burn.block);
  std::unique_ptr<AtomicFile> audio;
  if (s.arg.audio) {
    // trackNo - 1 is the index this track gets in burn.updated.tracks when it is appended below,
    // so tracks have to be written in order.
    std::string path = drive_->audioFile(burn.updated, static_cast<size_t>(trackNo - 1));
    makeDirs(dirName(path));
    audio = std::make_unique<AtomicFile>(path, false);
  }
  outf("\rTrack %02d:    0 of %4llu MB written.", shown, static_cast<unsigned long long>(s.bytes >> 20));
  uint64_t done = copyTrackData(s, shown, audio.get(), burn);
  // The input ended before the announced length, for instance because tsize= is larger than the
  // file.
  if (s.known && done < s.bytes) {
    out("\n");
    errf(
        "%s: Input/output error. read error on input file\n"
        "write track data: error after %llu bytes\n",
        kCdrecordName, static_cast<unsigned long long>(done));
    cdrecordFail(kWriteError);
  }
  // Meets empty standard input, and tsize=0 on it; files without data were refused in
  // openTrackFile.
  if (done == 0) {
    out("\n");
    cdrecordFail(format("Track %02d: no data on input.", shown));
  }
  if (!s.known) {
    // From here on s.total() is valid for this track too. kBlockSize is the right unit because
    // standard input never carries audio.
    s.bytes = done;
    s.blocks = blocksFor(done, kBlockSize);
  }
  out("\n");  // the progress line ends; cdrecord prints it only when the MB count moves
  // burn.written still ends at the previous track, as copyTrackData moves only burn.block.
  long trackStart = burn.start + burn.written;
  if (trackStart + s.total() > burn.limit) {  // the padding runs off the medium
    long at = std::max(burn.block, burn.limit);
    printScsi(kCdrecordName, where_, cmdWrite(at, 31), kSenseOutOfRange, opts_.scsiVerbose > 0, true);
    // With the track at 900, 90 data blocks, 15 of padding and a limit of 1000, 10 padding blocks
    // fit, so 20480 bytes are reported.
    errf("write track pad data: error after %ld bytes\n",
         std::max(0L, burn.limit - trackStart - s.blocks) * kBlockSize);
    cdrecordFail(kWriteError);
  }
  // Moves on only when the whole track fits, and steps over the padding, so the next track starts
  // behind it.
  burn.written += s.total();
  burn.block = burn.start + burn.written;
  if (audio) {
    // Extends the samples to whole frames, which fills up a last frame that -pad allowed to be
    // partial.
    audio->truncate(static_cast<uint64_t>(s.blocks) * kAudioFrameSize);
    burn.audioFiles.push_back(std::move(audio));
  }
  burn.updated.tracks.push_back(Track{burn.session, s.arg.audio, trackStart, s.total()});
  outf("Track %02d: Total bytes read/written: %llu/%llu (%ld sectors).\n", shown, static_cast<unsigned long long>(done),
       static_cast<unsigned long long>(static_cast<uint64_t>(s.blocks) * s.frameSize()), s.blocks);
}

// Returns the bytes actually read. A count below s.bytes is not an error here; writeTrack decides
// what it means.
uint64_t Cdrecord::copyTrackData(const Source& s, int shown, AtomicFile* audio, Burn& burn) {
  uint64_t done = 0;
  uint64_t lastMb = 0;
  size_t chunk = kChunkBlocks * static_cast<size_t>(s.frameSize());
  while (!s.known || done < s.bytes) {
    // The last step takes only what is left: 70000 bytes of data are read as 65536 and then 4464.
    size_t want = s.known ? static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done)) : chunk;
    // Standard input is read in sequence, files by position behind the WAV header if there is one.
    size_t got = s.fd == 0 ? readFull(0, burn.buffer.data(), want)
                           : preadFull(s.fd, burn.buffer.data(), want, s.offset + done);
    if (got == 0) break;
    long endBlock = burn.start + burn.written + blocksFor(done + got, s.frameSize());
    // Checked before the write, so a step that would cross the limit is refused whole: with 992
    // blocks written from 0 and a limit of 1000, the next 32 are not stored and the error counts
    // 992 blocks.
    if (endBlock > burn.limit) trackDataFailed(burn.block, kSenseOutOfRange, done);
    if (!opts_.dummy) {
      // Samples go to the track's own file from its first byte, data to its place in the disc
      // image. An audio track thus takes up blocks on the disc without its samples being in the
      // image.
      if (audio)
        audio->write(done, burn.buffer.data(), got);
      else
        burn.content.write(static_cast<uint64_t>(burn.start + burn.written) * kBlockSize + done, burn.buffer.data(),
                           got);
    }
    done += got;
    burn.block = endBlock;
    // Counted over the session, not the track, because the pace is started only once and the fault
    // trigger refers to the whole session.
    long sessionBlocks = burn.written + blocksFor(done, s.frameSize());
    burn.pace.reached(static_cast<double>(sessionBlocks));
    // True again for each later step, and also for a fault meant for another moment such as
    // Corrupt, so strikeHangOrDie has to return for those.
    if (sessionBlocks >= burn.trigger && burn.fault.fault != Fault::None) {
      if (burn.fault.fault == Fault::WriteError) {
        drive_->faultFired();
        trackDataFailed(burn.block, kSenseWriteError, done);
      }
      drive_->strikeHangOrDie(burn.fault.fault);
    }
    // A data step is 64 KiB, so this prints about once every 16 steps.
    if ((done >> 20) != lastMb) {
      lastMb = done >> 20;
      out(progressLine(shown, done, s.bytes, s.known, burn.speed));
    }
  }
  return done;
}

void Cdrecord::trackDataFailed(long block, const Sense& sense, uint64_t done) {
  // Ends the progress line, which has no newline of its own, before the error lines.
  out("\n");
  printScsi(kCdrecordName, where_, cmdWrite(block, 31), sense, opts_.scsiVerbose > 0, true);
  errf("write track data: error after %llu bytes\n", static_cast<unsigned long long>(done));
  cdrecordFail(kWriteError);
}

void Cdrecord::fixate(Burn& burn) {
  Disc& disc = drive_->disc();
  const MediumType& type = disc.type();
  // Asks the disc as it was before this session, so it has to be read before the new state is
  // assigned below.
  long lead = disc.blank() ? kFirstSessionLead : kLaterSessionLead;
  // A lead of 4500 blocks at 75 a second and speed 4 lasts 15 seconds, which makes 21 on a
  // write-once CD and 33 on a rewritable one.
  double fixation = type.dvd ? kDvdFixationSeconds
                             : lead / kCdBlocksPerSecond / burn.speed *
                                   (type.erasable ? kFixationFactorRewritable : kFixationFactorWriteOnce);
  if (!opts_.nofix) {
    out("Fixating...\n");
    // Strikes before anything is committed, so a run that hangs here leaves the old disc in place.
    drive_->strikeHangIn(Fault::HangFixate);
    pace_.realTime(fixation);
  }
  if (!opts_.dummy) {
    Disc& updated = burn.updated;
    // A closed disc is refused by checkRoom next time; -multi and -nofix both keep it open for
    // another session.
    updated.closed = !opts_.multi && !opts_.nofix;
    if (type.kind == MediumKind::DVDPlusRW) updated.formatted = true;
    // Brings the image to the end of the last track, which includes the padding that copyTrackData
    // never writes.
    burn.content.truncate(static_cast<uint64_t>(updated.end()) * kBlockSize);
    if (burn.fault.fault == Fault::Corrupt) {
      drive_->faultFired();
      // The first file's first byte, so that a verification meets it.
      auto at = isoFirstFileByte(burn.content.fd(), burn.start, burn.start, updated.end());
      // If no file is found in an ISO file system, the damage goes to the middle of the session
      // instead.
      uint64_t offset = at ? *at : static_cast<uint64_t>(burn.start + burn.written / 2) * kBlockSize;
      // Without such a file but with audio tracks, the byte is flipped in the first audio file,
      // since the image does not hold its samples.
      if (!burn.audioFiles.empty() && !at)
        burn.audioFiles.front()->flipByte(burn.audioFiles.front()->size() / 2);
      else
        burn.content.flipByte(offset);
    }
    // Audio files first, then the image, then the state, so the saved state does not list a track
    // before its data is in place.
    for (auto& f : burn.audioFiles) f->commit();
    burn.content.commit();
    // disc refers to the drive's own disc, so this assignment is what save() then records.
    disc = updated;
    drive_->save();
  }
  if (!opts_.nofix) outf("Fixating time: %8.3fs\n", fixation);
}

}  // namespace sim
