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

struct Source {
  TrackArg arg;
  Fd owned;
  int fd = -1;
  bool known = true;      // size known before writing
  uint64_t offset = 0;    // first byte of the track's data in the file
  uint64_t bytes = 0;     // data bytes to write
  long blocks = 0;        // blocks the data occupies
  long pad = 0;           // zero blocks after it
  std::unique_ptr<Drive> drive;  // the source drive of a disc copy, held locked

  long frameSize() const { return arg.audio ? kAudioFrameSize : kBlockSize; }
  long total() const { return blocks + pad; }
};

long blocksFor(uint64_t bytes, long unit) {
  return static_cast<long>((bytes + static_cast<uint64_t>(unit) - 1) / static_cast<uint64_t>(unit));
}

std::string progressLine(int track, uint64_t done, uint64_t total, bool known, int speed) {
  if (!known)
    return format("\rTrack %02d: %4llu MB written (fifo 100%%) [buf  99%%] %5.1fx.", track,
                  static_cast<unsigned long long>(done >> 20), static_cast<double>(speed));
  return format("\rTrack %02d: %4llu of %4llu MB written (fifo 100%%) [buf %3d%%] %5.1fx.", track,
                static_cast<unsigned long long>(done >> 20),
                static_cast<unsigned long long>(total >> 20), done >= total ? 100 : 99,
                static_cast<double>(speed));
}

}  // namespace

int Cdrecord::blank() {
  printHeader(true);
  if (!drive_->config().writer)
    cdrecordFail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  requireMedium();
  Disc& disc = drive_->disc();
  const MediumType& t = disc.type();
  FaultSetting fault = drive_->fault();
  const std::string& mode = opts_.blank;
  int type = mode == "all" || mode == "disc" || mode == "disk" ? 0
             : mode == "session"                               ? 6
             : mode == "unclose"                               ? 5
             : mode == "track" || mode == "trtail" || mode == "unreserve" ? 2
                                                                           : 1;
  if (!t.erasable || t.kind == MediumKind::DVDPlusRW) {
    printScsi(kCdrecordName, where_, cmdBlank(type), kSenseIncompatibleFormat,
              opts_.scsiVerbose > 0, true);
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
  outf("Speed set to %d KB/s\n", speed * (t.dvd ? 1385 : 176));
  outf("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n",
       static_cast<double>(speed), opts_.dummy ? "dummy" : "real");
  int grace = std::max(2, opts_.gracetime);
  outf("Last chance to quit, starting %s write in %4d seconds.", opts_.dummy ? "dummy" : "real",
       grace);
  for (int i = grace; --i >= 0;) {
    pace_.countdownSecond();
    outf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i);
  }
  out(" Operation starts.\n");
  const char* what = type == 0 ? "entire disk" : type == 6 ? "last session" : type == 5
                                                    ? "unclose last session"
                                                    : type == 2 ? "a track" : "PMA, TOC, pregap";
  outf("Blanking %s\n", what);
  drive_->strikeHangOrDie(fault.fault);
  double seconds = type == 0 ? static_cast<double>(t.capacity) / kCdBlocksPerSecond / speed
                             : 240.0 / speed;
  if (t.dvd) seconds /= 4;
  pace_.realTime(seconds);
  if (!opts_.dummy) {
    if (type == 0 || type == 1) {
      disc.tracks.clear();
      disc.formatted = false;
    } else if (type == 6 && !disc.tracks.empty()) {
      int last = disc.sessionCount();
      std::erase_if(disc.tracks, [&](const Track& tr) { return tr.session == last; });
    } else if (type == 2 && !disc.tracks.empty()) {
      disc.tracks.pop_back();
    }
    disc.closed = false;
    AtomicFile content(drive_->devFile(), !disc.blank());
    content.truncate(static_cast<uint64_t>(disc.end()) * kBlockSize);
    content.commit();
    drive_->save();
    drive_->pruneAudio();
  }
  // The times shown are a real drive's, whatever the lab's speed.
  outf("Blanking time: %8.3fs\n", seconds);
  return 0;
}

int Cdrecord::write() {
  if (!opts_.dao && !opts_.tao && !opts_.raw)
    errf("%s: No write mode specified.\n%s: Assuming -tao mode.\n"
         "%s: Future versions of wodim may have different drive dependent defaults.\n",
         kCdrecordName, kCdrecordName, kCdrecordName);
  bool audioDisc = opts_.tracks.front().audio;
  if (opts_.verbose > 0) outf("TOC Type: %d = %s\n", audioDisc ? 0 : 1, audioDisc ? "CD-DA" : "CD-ROM");

  // Track sources are opened before the drive, as cdrecord does.
  std::vector<Source> sources;
  bool stdinUsed = false;
  for (const TrackArg& arg : opts_.tracks) {
    Source s;
    s.arg = arg;
    if (arg.path == "-") {
      if (stdinUsed) cdrecordFail("Too many tracks from standard input.");
      stdinUsed = true;
      s.fd = 0;
      if (arg.audio) cdrecordFail("Audio tracks from standard input need a WAV file name.");
      s.known = arg.tsize >= 0;
      if (s.known) s.bytes = static_cast<uint64_t>(arg.tsize);
    } else {
      if (arg.isosize) {
        if (auto n = lab_.findDrive(arg.path)) {
          s.drive = std::make_unique<Drive>(lab_, *n);
          if (!s.drive->tryLock())
            cdrecordFail(format("Device or resource busy. Cannot open '%s'.", arg.path.c_str()));
          s.drive->settle(true);
          if (!s.drive->hasDisc() || s.drive->disc().blank())
            cdrecordFail(format("No medium found. Cannot open '%s'.", arg.path.c_str()));
        }
      }
      s.owned = openFd(arg.path, O_RDONLY);
      if (!s.owned)
        cdrecordFail(format("%s. Cannot open '%s'.", errorText(errno).c_str(), arg.path.c_str()));
      s.fd = s.owned.get();
      int64_t size = fileSize(arg.path);
      if (size < 0) size = 0;
      if (arg.isosize) {
        auto blocks = isoVolumeBlocks(s.fd, 0);
        if (!blocks || *blocks <= 0)
          cdrecordFail(format("Cannot get isosize for '%s': no ISO 9660 file system.", arg.path.c_str()));
        s.bytes = static_cast<uint64_t>(*blocks) * kBlockSize;
      } else if (arg.audio) {
        auto wav = readWavHeader(s.fd, static_cast<uint64_t>(size));
        if (!wav || !wav->cdAudio())
          cdrecordFail(format("Inappropriate audio coding in '%s'.", arg.path.c_str()));
        s.offset = wav->dataOffset;
        s.bytes = wav->dataSize;
      } else {
        s.bytes = arg.tsize >= 0 ? static_cast<uint64_t>(arg.tsize) : static_cast<uint64_t>(size);
      }
      if (s.bytes == 0) cdrecordFail(format("Track '%s' is empty.", arg.path.c_str()));
    }
    sources.push_back(std::move(s));
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    if (s.arg.audio && !s.arg.pad && s.bytes % kAudioFrameSize != 0)
      cdrecordFail(format("Bad audio track size %llu for track %02zu.\n"
                          "%s: Audio tracks must be at least %ld bytes and a multiple of %ld.\n"
                          "%s: See -pad option.",
                          static_cast<unsigned long long>(s.bytes), i + 1, kCdrecordName,
                          300 * kAudioFrameSize, kAudioFrameSize, kCdrecordName));
    s.blocks = blocksFor(s.bytes, s.frameSize());
    s.pad = blocksFor(static_cast<uint64_t>(s.arg.padsize), kBlockSize) +
            (s.arg.pad && !s.arg.audio ? kPadBlocks : 0);
  }

  if (opts_.waiti && stdinUsed) {
    out("Waiting for data on stdin...\n");
    waitReadable(0);
  }
  openDrive();
  printHeader(true);
  if (!drive_->config().writer)
    cdrecordFail("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
  requireMedium();
  Disc& disc = drive_->disc();
  const MediumType& type = disc.type();
  FaultSetting fault = drive_->fault();

  long needed = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    needed += s.total();
    if (!s.known) {
      outf("Track %02zu: data  unknown length\n", i + 1);
    } else if (s.arg.audio) {
      long secs100 = s.blocks * 100 / 75;
      outf("Track %02zu: audio %4llu MB (%02ld:%02ld.%02ld) no preemp%s\n", i + 1,
           static_cast<unsigned long long>(s.bytes >> 20), secs100 / 6000, secs100 / 100 % 60,
           secs100 % 100, s.arg.pad ? " pad" : "");
    } else {
      outf("Track %02zu: data  %4llu MB        \n", i + 1,
           static_cast<unsigned long long>(s.bytes >> 20));
    }
  }
  long start = disc.nextWritable();
  {
    long hundredths = needed * 100 / 75;
    Msf lout = blockToMsf(start + needed);
    outf("Total size:     %4ld MB (%02ld:%02ld.%02ld) = %ld sectors\n", needed * kBlockSize >> 20,
         hundredths / 6000, hundredths / 100 % 60, hundredths % 100, needed);
    outf("Lout start:     %4ld MB (%02d:%02d/%02d) = %ld sectors\n",
         (start + needed) * kBlockSize >> 20, lout.m, lout.s, lout.f, start + needed);
  }
  if (disc.closed || !type.recordable) {
    printScsi(kCdrecordName, where_,
              ScsiCommand{"read track info", {0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0x1C, 0}, 40},
              kSenseInvalidAddress, opts_.scsiVerbose > 0, true);
    cdrecordFail("Cannot get next writable address.");
  }
  out("Current Secsize: 2048\n");
  if (!type.dvd) printAtip();

  long total = disc.capacity();
  if (fault.fault == Fault::NoFit) {
    total = start + std::max(1L, needed * 3 / 4);
    drive_->faultFired();
  }
  long current = total - start;
  long remaining = current - needed;
  outf("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", total, current, remaining);
  bool overrun = needed > current;
  if (overrun && !opts_.overburn)
    errf("%s: WARNING: Data may not fit on current disk.\n"
         "%s: Notice: Use -overburn option to write more than the official disk capacity.\n"
         "%s: Notice: Most CD-writers do overburning only on SAO or RAW mode.\n",
         kCdrecordName, kCdrecordName, kCdrecordName);
  else if (overrun)
    errf("%s: Notice: Overburning active. Trying to write more than the official disk capacity.\n",
         kCdrecordName);
  if (fault.fault == Fault::LowSpeed) {
    drive_->faultFired();
    errf("%s: Write speed %d of writer not sufficient for this medium.\n", kCdrecordName,
         effectiveSpeed());
    cdrecordFail("Trying to use high speed medium on low speed writer.");
  }
  int speed = effectiveSpeed();
  outf("Speed set to %d KB/s\n", speed * (type.dvd ? 1385 : 176));
  const char* mode = opts_.dummy ? "dummy" : "real";
  outf("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n",
       static_cast<double>(speed), mode, opts_.dao || type.dvd ? "SAO" : "TAO",
       opts_.multi ? "multi" : "single");
  int grace = std::max(2, opts_.gracetime);
  outf("Last chance to quit, starting %s write in %4d seconds.", mode, grace);
  for (int i = grace; --i >= 0;) {
    pace_.countdownSecond();
    outf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i);
  }
  out(" Operation starts.\n");
  if (stdinUsed) out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
  if (opts_.burnfree()) out("BURN-Free is ON.\n");
  if (!type.dvd) out("Performing OPC...\n");

  // The new disc content is built aside; nothing changes before it is whole.
  AtomicFile content(drive_->devFile(), true);
  std::vector<std::unique_ptr<AtomicFile>> audioFiles;
  Disc updated = disc;
  int session = disc.sessionCount() + 1;
  long limit = opts_.overburn ? total + total / 50 : total;
  long trigger = needed > 0 ? needed / 2 : 256;
  long written = 0;  // blocks of this session so far
  long block = start;
  Pace pace = pace_;
  pace.start(speed * (type.dvd ? kDvdBlocksPerSecond : kCdBlocksPerSecond));
  std::vector<char> buf(kChunkBlocks * static_cast<size_t>(kAudioFrameSize));

  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    int trackNo = static_cast<int>(disc.tracks.size() + i + 1);
    int shown = static_cast<int>(i + 1);
    if (opts_.verbose > 0) outf("Starting new track at sector: %ld\n", block);
    std::unique_ptr<AtomicFile> audio;
    if (s.arg.audio) {
      std::string path = drive_->audioFile(updated, static_cast<size_t>(trackNo - 1));
      makeDirs(dirName(path));
      audio = std::make_unique<AtomicFile>(path, false);
    }
    outf("\rTrack %02d:    0 of %4llu MB written.", shown, static_cast<unsigned long long>(s.bytes >> 20));
    uint64_t done = 0;
    uint64_t lastMb = 0;
    size_t chunk = kChunkBlocks * static_cast<size_t>(s.frameSize());
    while (!s.known || done < s.bytes) {
      size_t want = s.known ? static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done)) : chunk;
      size_t got = s.fd == 0 ? readFull(0, buf.data(), want)
                             : preadFull(s.fd, buf.data(), want, s.offset + done);
      if (got == 0) break;
      long endBlock = start + written + blocksFor(done + got, s.frameSize());
      if (endBlock > limit) {
        out("\n");
        printScsi(kCdrecordName, where_, cmdWrite(block, 31), kSenseOutOfRange,
                  opts_.scsiVerbose > 0, true);
        errf("write track data: error after %llu bytes\n", static_cast<unsigned long long>(done));
        cdrecordFail("A write error occured.\nwodim: Please properly read the error message above.");
      }
      if (!opts_.dummy) {
        if (audio) audio->write(done, buf.data(), got);
        else content.write(static_cast<uint64_t>(start + written) * kBlockSize + done, buf.data(), got);
      }
      done += got;
      block = endBlock;
      long sessionBlocks = written + blocksFor(done, s.frameSize());
      pace.reached(static_cast<double>(sessionBlocks));
      if (sessionBlocks >= trigger && fault.fault != Fault::None) {
        if (fault.fault == Fault::WriteError) {
          drive_->faultFired();
          out("\n");
          printScsi(kCdrecordName, where_, cmdWrite(block, 31), kSenseWriteError,
                    opts_.scsiVerbose > 0, true);
          errf("write track data: error after %llu bytes\n", static_cast<unsigned long long>(done));
          cdrecordFail("A write error occured.\nwodim: Please properly read the error message above.");
        }
        drive_->strikeHangOrDie(fault.fault);
      }
      if ((done >> 20) != lastMb) {
        lastMb = done >> 20;
        out(progressLine(shown, done, s.bytes, s.known, speed));
      }
    }
    if (s.known && done < s.bytes) {
      out("\n");
      errf("%s: Input/output error. read error on input file\n"
           "write track data: error after %llu bytes\n",
           kCdrecordName, static_cast<unsigned long long>(done));
      cdrecordFail("A write error occured.\nwodim: Please properly read the error message above.");
    }
    if (done == 0) {
      out("\n");
      cdrecordFail(format("Track %02d: no data on input.", shown));
    }
    if (!s.known) {
      s.bytes = done;
      s.blocks = blocksFor(done, kBlockSize);
    }
    out("\n");  // the progress line ends; cdrecord prints it only when the MB count moves
    long trackStart = start + written;
    if (trackStart + s.blocks + s.pad > limit) {  // the padding runs off the medium
      long at = std::max(block, limit);
      printScsi(kCdrecordName, where_, cmdWrite(at, 31), kSenseOutOfRange, opts_.scsiVerbose > 0, true);
      errf("write track pad data: error after %ld bytes\n",
           std::max(0L, limit - trackStart - s.blocks) * kBlockSize);
      cdrecordFail("A write error occured.\nwodim: Please properly read the error message above.");
    }
    written += s.blocks + s.pad;
    block = start + written;
    if (audio) {
      audio->truncate(static_cast<uint64_t>(s.blocks) * kAudioFrameSize);
      audioFiles.push_back(std::move(audio));
    }
    updated.tracks.push_back(Track{session, s.arg.audio, trackStart, s.blocks + s.pad});
    outf("Track %02d: Total bytes read/written: %llu/%llu (%ld sectors).\n", shown,
         static_cast<unsigned long long>(done),
         static_cast<unsigned long long>(static_cast<uint64_t>(s.blocks) * s.frameSize()), s.blocks);
  }
  double writeTime = static_cast<double>(written) /
                     (speed * (type.dvd ? kDvdBlocksPerSecond : kCdBlocksPerSecond));
  outf("Writing  time:  %7.3fs\n", writeTime);
  outf("Average write speed %5.1fx.\n", static_cast<double>(speed));
  out("Min drive buffer fill was 100%\n");

  long lead = disc.blank() ? 11250 : 6750;
  double fixation = type.dvd ? 10.0 : lead / kCdBlocksPerSecond / speed * (type.erasable ? 2.2 : 1.4);
  if (!opts_.nofix) {
    out("Fixating...\n");
    pace_.realTime(fixation);
  }
  if (!opts_.dummy) {
    updated.closed = !opts_.multi && !opts_.nofix;
    if (type.kind == MediumKind::DVDPlusRW) updated.formatted = true;
    content.truncate(static_cast<uint64_t>(updated.end()) * kBlockSize);
    if (fault.fault == Fault::Corrupt) {
      drive_->faultFired();
      auto at = isoFirstFileByte(content.fd(), start, start, updated.end());
      uint64_t offset = at ? *at : static_cast<uint64_t>(start + written / 2) * kBlockSize;
      if (!audioFiles.empty() && !at) audioFiles.front()->flipByte(audioFiles.front()->size() / 2);
      else content.flipByte(offset);
    }
    for (auto& f : audioFiles) f->commit();
    content.commit();
    disc = updated;
    drive_->save();
  }
  if (!opts_.nofix) outf("Fixating time: %8.3fs\n", fixation);
  if (opts_.burnfree()) out("BURN-Free was never needed.\n");
  long puts = std::max(1L, written * kBlockSize / 65536);
  errf("%s: fifo had %ld puts and %ld gets.\n"
       "%s: fifo was 0 times empty and %ld times full, min fill was 100%%.\n",
       kCdrecordName, puts, puts, kCdrecordName, puts / 2);
  if (opts_.eject) drive_->openTray();
  return 0;
}

}  // namespace sim
