// cdrdao-dummy: "cdrdao copy" (cdrdao 1.2.4) between two lab drives. Reads
// the first session of the source disc and writes it, disc at once, onto the
// blank CD in the recorder.
#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "AtomicFile.h"
#include "Drive.h"
#include "Iso.h"
#include "KeyValue.h"
#include "Lab.h"
#include "Pace.h"
#include "Sys.h"

namespace sim {
namespace {

const char* const kBanner = "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n";

// Ends the program from any depth: main() prints the text as it stands and returns the status. The
// text therefore brings its own "ERROR:" prefixes and final newline.
struct Exit {
  std::string text;
  int status;
};

// For messages of one "ERROR:" prefix with status 1. Where the output needs a warning or several
// prefixed lines, the code throws Exit directly.
[[noreturn]] void fail(const std::string& message) { throw Exit{"ERROR: " + message + "\n", 1}; }

std::string usage() {
  return "\nUsage: cdrdao <command> [options] [toc-file]\n"
         "command:\n"
         "  copy       - copies CD\n"
         "\n Try 'cdrdao <command> -h' to get a list of available options\n\n";
}

struct Options {
  bool onTheFly = false, simulate = false, noWait = false, eject = false, multi = false;
  int speed = 0;
  std::string sourceDevice, device = "/dev/cdrecorder";
  std::string sourceDriver = "generic-mmc", driver = "generic-mmc";
};

// Only the part before a colon counts, so "generic-mmc:0x10" is looked up as "generic-mmc".
// Without a colon find() returns npos and substr() keeps the whole name.
bool knownDriver(const std::string& id) {
  std::string name = id.substr(0, id.find(':'));
  for (const char* known : {"generic-mmc", "generic-mmc-raw", "cdd2600", "plextor", "plextor-scan", "ricoh-mp6200",
                            "sony-cdu920", "sony-cdu948", "taiyo-yuden", "teac-cdr55", "toshiba", "yamaha-cdr10x"})
    if (name == known) return true;
  return false;
}

// Tests the beginning of the id, so the raw driver is recognised with options after a colon too.
// The other accepted drivers are shown under the generic name.
std::string driverName(const std::string& id) {
  return id.rfind("generic-mmc-raw", 0) == 0 ? "Generic SCSI-3/MMC (raw writing) - Version 2.0"
                                             : "Generic SCSI-3/MMC - Version 2.0";
}

// Starts at index 1 because args[0] is the command itself. Options without effect here are still
// accepted, and those with a value must consume it, or the value would be taken for the next
// option and rejected.
Options parse(const std::vector<std::string>& args) {
  Options o;
  // Advances the caller's index, so the loop goes on behind the value. With "copy --speed 8" the
  // index moves from 1 to 2, and the loop ends at 3.
  auto value = [&](size_t& i) -> std::string {
    if (i + 1 >= args.size()) fail("Missing argument after: " + args[i]);
    return args[++i];
  };
  // By the time of the message value() has moved i to the value, so args[i - 1] is the option's
  // name. The range check comes before the cast to int.
  auto number = [&](size_t& i) {
    std::string v = value(i);
    auto n = parseLong(v);
    if (!n || *n < 0 || *n > 1000) fail("Illegal value for option " + args[i - 1] + ": " + v);
    return static_cast<int>(*n);
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--on-the-fly")
      o.onTheFly = true;
    else if (a == "--simulate")
      o.simulate = true;
    else if (a == "-n")
      o.noWait = true;
    else if (a == "--eject")
      o.eject = true;
    else if (a == "--multi")
      o.multi = true;
    else if (a == "--speed")
      o.speed = number(i);
    else if (a == "-v" || a == "--buffers" || a == "--rspeed")
      number(i);
    else if (a == "--source-device")
      o.sourceDevice = value(i);
    else if (a == "--device")
      o.device = value(i);
    else if (a == "--source-driver")
      o.sourceDriver = value(i);
    else if (a == "--driver")
      o.driver = value(i);
    else if (a == "--force" || a == "--keepimage" || a == "--overburn" || a == "--with-cddb" || a == "--tao-source") {
    } else if (a == "--datafile" || a == "--read-subchan" || a == "--tao-source-adjust") {
      value(i);
    } else {
      fail("Illegal option: " + a);
    }
  }
  // Checked after the loop, so the defaults and whichever spelling came last are judged, the
  // source driver first.
  for (const std::string* id : {&o.sourceDriver, &o.driver})
    if (!knownDriver(*id)) fail(*id + ": Illegal driver ID, available drivers:\ngeneric-mmc\ngeneric-mmc-raw");
  return o;
}

// Opens a drive and waits for it to settle, or throws Exit with the whole error text. The source
// flag changes only the wording.
std::unique_ptr<Drive> setup(const Lab& lab, const std::string& device, bool source) {
  OpenedDrive opened = openDevice(lab, device);
  if (!opened.drive) {
    // ENOTTY would read as an inappropriate ioctl; ENODEV makes the message say that there is no
    // such device.
    int e = opened.error == ENOTTY ? ENODEV : opened.error;
    throw Exit{format("ERROR: Unable to open SCSI device %s: %s.\n"
                      "ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. "
                      "--device 0,6,0, --device ATA:0,0,0 or --device /dev/cdrom\n"
                      "ERROR: Cannot setup %sdevice %s.\n",
                      device.c_str(), errorText(e).c_str(), source ? "source " : "", device.c_str()),
               1};
  }
  std::unique_ptr<Drive> drive = std::move(opened.drive);
  drive->settle(true);
  if (drive->fault().fault == Fault::NotReady) {
    // Reported before the throw, since nothing after it would run, and a fault set to strike once
    // has to learn that it struck.
    drive->faultFired();
    throw Exit{format("WARNING: Unit not ready, still trying...\nERROR: Cannot setup %sdevice %s.\n",
                      source ? "source " : "", device.c_str()),
               1};
  }
  return drive;
}

void printDrive(const std::string& device, const Drive& d, const std::string& driver) {
  const DriveConfig& c = d.config();
  errf("%s: %-8s %-16s Rev: %-4s\nUsing driver: %s (options 0x0000)\n\n", device.c_str(), c.vendor.c_str(),
       c.model.c_str(), c.revision.c_str(), driverName(driver).c_str());
}

std::string msf(long block) {
  Msf m = blockToMsf(block, false);
  return format("%02d:%02d:%02d", m.m, m.s, m.f);
}

// "cdrdao scanbus": every drive by its device file, vendor, model and
// revision, as cdrdao 1.2.4 lists them on Linux (the older ones named
// bus,id,lun addresses, cdrdao/scanbus-two-drives-cdrdao121-siduction.txt).
int scanbus() {
  Lab lab = Lab::fromEnvironment();
  // No lab means no drives: the list is empty and the status still 0.
  if (!lab.exists()) return 0;
  for (int n = 0; n < lab.driveCount(); ++n) {
    DriveConfig c = lab.config(n);
    errf("%s : %s , %s , %s\n", lab.devFile(n).c_str(), c.vendor.c_str(), c.model.c_str(), c.revision.c_str());
  }
  return 0;
}

// Blocks moved per step.
constexpr long kChunkBlocks = 32;
// cdrdao waits ten seconds before it writes, unless -n.
constexpr double kWarningSeconds = 10;
// Flushing the cache fixates the session: its lead-in and lead-out at the
// write speed, and a drive is that much slower than writing them.
constexpr double kFlushFactor = 1.4;

// One copy run: the two drives and what is copied.
struct Copy {
  const Options& options;
  std::unique_ptr<Drive> target;
  std::unique_ptr<Drive> source;
  std::vector<Track> tracks;  // the source's first session
  long length = 0;            // its blocks
  int speed = 0;
  FaultSetting fault;
};

// Opens both drives (the recorder first, as cdrdao does) and checks their
// media; fails with cdrdao's messages.
void openDrives(Copy& c, const Lab& lab) {
  const Options& o = c.options;
  // Without a lab both stay empty, the comparison is skipped, and setup() reports the device that
  // cannot be opened.
  auto src = lab.exists() ? lab.findDrive(o.sourceDevice) : std::nullopt;
  auto dst = lab.exists() ? lab.findDrive(o.device) : std::nullopt;
  // Compares drive numbers, not the texts given, so two spellings of one drive are caught, and
  // before either is opened.
  if (src && dst && *src == *dst) fail("Two different device are required for on-the-fly copying.");
  c.target = setup(lab, o.device, false);
  c.source = setup(lab, o.sourceDevice, true);
  printDrive(o.sourceDevice, *c.source, o.sourceDriver);
  printDrive(o.device, *c.target, o.driver);

  // The order of these checks matters: disc() is asked only after hasDisc(), on either drive. It
  // also decides which message appears when several things are wrong, with the source coming
  // before the recorder.
  if (!c.source->hasDisc()) fail("Cannot get disk information from source device.");
  if (c.source->disc().blank()) fail("Medium in source device is empty.");
  if (!c.target->config().writer) fail(format("Device %s is not a CD recorder.", o.device.c_str()));
  if (!c.target->hasDisc()) fail("Cannot get disk information from recorder device.");
  const Disc& disc = c.target->disc();
  if (disc.type().dvd || !disc.type().recordable) fail("Inserted medium is not a CD-R or CD-RW.");
  if (!disc.blank()) fail("Inserted disk is not empty and not appendable.");
  // Taken once; checkRoom(), copyTrack() and commit() act on this copy, so they agree on one fault
  // for the whole run.
  c.fault = c.target->fault();
}

void checkRoom(Copy& c) {
  // Relies on openDrives() having refused an empty source, because front() and back() need at
  // least one track.
  c.tracks = c.source->disc().sessionTracks(1);
  // Measured from the start of the first track to the end of the last, so a gap between tracks
  // counts as well.
  c.length = c.tracks.back().end() - c.tracks.front().start;
  long capacity = c.target->disc().capacity();
  if (c.fault.fault == Fault::NoFit) {
    // The medium turns out a quarter too small.
    capacity = std::max(1L, c.length * 3 / 4);
    c.target->faultFired();
  }
  // An exact fit is accepted. With the injected fault a source of 300000 blocks meets a capacity
  // of 225000 and is refused.
  if (c.length > capacity)
    fail(format("Length of source (%ld blocks) exceeds capacity of recorder medium (%ld blocks).", c.length, capacity));
}

void printToc(const std::vector<Track>& tracks) {
  err("Track   Mode    Flags  Start                Length\n"
      "------------------------------------------------------------\n");
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    errf("%2zu      %-5s   %d      %s(%6ld)     %s(%6ld)\n", i + 1, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4,
         msf(t.start).c_str(), t.start, msf(t.length).c_str(), t.length);
  }
  // The lead-out begins where the last track ends and is listed with that track's mode and flags.
  long lout = tracks.back().end();
  errf("Leadout %-5s   %d      %s(%6ld)\n\n", tracks.back().audio ? "AUDIO" : "DATA", tracks.back().audio ? 0 : 4,
       msf(lout).c_str(), lout);
}

// The copy in progress: the recorder's new content built aside, and how
// far it has come.
struct Writing {
  // Starts from the recorder's present disc, so kind and other properties carry over, and drops
  // its tracks for copyTrack() to add anew. Pace is copied and its clock started here, so the
  // object must be made after the countdown and not before.
  Writing(const Copy& c, const Pace& lab) : content(c.target->devFile(), false), updated(c.target->disc()), pace(lab) {
    updated.tracks.clear();
    // totalMb first sums up bytes and is turned into units of 1048576 bytes only at the end, so
    // the tracks are not rounded one by one.
    for (const Track& t : c.tracks) totalMb += t.length * (t.audio ? kAudioFrameSize : kBlockSize);
    totalMb >>= 20;
    pace.start(c.speed * kCdBlocksPerSecond);
  }

  AtomicFile content;
  std::vector<std::unique_ptr<AtomicFile>> audio;
  Disc updated;  // the recorder's disc as it will be
  Pace pace;
  long totalMb = 0;
  long done = 0;  // blocks copied
  long doneBytes = 0;
  // Starts at -1 so that the first chunk prints a line, even for 0 MB.
  long lastMb = -1;
  // Sized for audio frames, the larger of the two frame sizes, so a chunk of either kind fits.
  std::vector<char> buffer = std::vector<char>(kChunkBlocks * kAudioFrameSize);
};

// One track of the master, track index i, with its progress lines.
void copyTrack(const Copy& c, size_t i, const Fd& in, Writing& w) {
  const Track& t = c.tracks[i];
  const Disc& master = c.source->disc();
  errf("Writing track %02zu (mode %s)...\n", i + 1, t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");
  std::unique_ptr<AtomicFile> pcm;
  Fd pcmIn;
  long frame = t.audio ? kAudioFrameSize : kBlockSize;
  if (t.audio) {
    std::string path = c.target->audioFile(w.updated, i);
    makeDirs(dirName(path));
    pcm = std::make_unique<AtomicFile>(path, false);
    // Session 1 comes first, so its tracks are the master's first tracks.
    pcmIn = openFd(c.source->audioFile(master, i), O_RDONLY);
  }
  for (long b = 0; b < t.length; b += kChunkBlocks) {
    // The last chunk may be short: a track of 100 blocks moves as 32, 32, 32 and 4.
    size_t n = static_cast<size_t>(std::min(kChunkBlocks, t.length - b) * frame);
    // An audio track has a file of its own and is read from offset 0 of it, while data tracks
    // share one file and are read at their place on the disc. An audio file that cannot be opened
    // reads as 0 bytes.
    size_t got = t.audio ? (pcmIn ? preadFull(pcmIn.get(), w.buffer.data(), n, static_cast<uint64_t>(b * frame)) : 0)
                         : preadFull(in.get(), w.buffer.data(), n, static_cast<uint64_t>((t.start + b) * frame));
    // Fills what a short read left open with zeros; the buffer is reused and would otherwise still
    // hold the previous chunk. A missing audio file thus becomes silence.
    std::fill(w.buffer.begin() + static_cast<long>(got), w.buffer.begin() + static_cast<long>(n), 0);
    // A simulation differs only in what it writes: reading, pace, progress and faults stay the
    // same.
    if (!c.options.simulate) {
      if (pcm)
        pcm->write(static_cast<uint64_t>(b * frame), w.buffer.data(), n);
      else
        w.content.write(static_cast<uint64_t>((t.start + b) * frame), w.buffer.data(), n);
    }
    w.done += static_cast<long>(n / static_cast<size_t>(frame));
    w.doneBytes += static_cast<long>(n);
    w.pace.reached(static_cast<double>(w.done));
    // An injected fault strikes half-way.
    if (w.done >= c.length / 2 && c.fault.fault != Fault::None) {
      if (c.fault.fault == Fault::WriteError) {
        c.target->faultFired();
        throw Exit{
            "ERROR: Write data failed.\nERROR: Writing failed - buffer under run?\n"
            "ERROR: On-the-fly CD copying failed.\n",
            1};
      }
      c.target->strikeHangOrDie(c.fault.fault);
      c.target->strikeHangIn(Fault::HangCopy);
    }
    // Prints when another full megabyte is reached, not for each chunk. The carriage return lets
    // the next line overwrite this one.
    if (w.doneBytes >> 20 != w.lastMb) {
      w.lastMb = w.doneBytes >> 20;
      errf("Wrote %ld of %ld MB (Buffer 100%%).\r", w.lastMb, w.totalMb);
    }
  }
  // Kept open until commit(), so the audio files of a copy that fails on a later track are not
  // committed either.
  if (pcm) w.audio.push_back(std::move(pcm));
  w.updated.tracks.push_back(Track{1, t.audio, t.start, t.length});
}

// The recorder's disc takes its new state (nothing with --simulate).
void commit(Copy& c, Writing& w) {
  const Options& o = c.options;
  // With --multi the disc stays open for a further session.
  w.updated.closed = !o.multi;
  // The length covers the disc up to the end of its last track, including audio tracks, whose
  // samples lie in their own files.
  w.content.truncate(static_cast<uint64_t>(w.updated.end()) * kBlockSize);
  if (c.fault.fault == Fault::Corrupt) {
    c.target->faultFired();
    // The first file's first byte, so that a verification meets it.
    auto at = isoFirstFileByte(w.content.fd(), 0, 0, w.updated.end());
    // When no file is found, a byte in the middle is flipped instead: block 500 of 1000.
    w.content.flipByte(at ? *at : static_cast<uint64_t>(w.updated.end() / 2) * kBlockSize);
  }
  // Content goes first and the disc's record last, so a failure in between leaves no saved record
  // of tracks whose files are not in place.
  for (auto& f : w.audio) f->commit();
  w.content.commit();
  c.target->disc() = w.updated;
  c.target->save();
  if (o.eject) c.target->openTray();
}

// The steps build on each other: openDrives() fills in the drives and the fault, checkRoom() the
// tracks and length, and the speed must be set before Writing is made, which starts its pace from
// it. Nothing on the recorder's disc is replaced before commit().
int copy(const Options& o) {
  if (o.sourceDevice.empty()) fail("Please specify a source device with option '--source-device'.");
  Lab lab = Lab::fromEnvironment();
  // The lab may be missing; speed 0 only stands in until openDrives() reports the error.
  Pace pace(lab.exists() ? lab.settings().speed : 0);
  // Copy keeps a reference to the options, so they must outlive it. In main() the temporary from
  // parse() lasts until copy() has returned.
  Copy c{o};
  openDrives(c, lab);
  checkRoom(c);
  const Disc& disc = c.target->disc();
  // The slowest of request, drive and medium wins, and never less than 1. No --speed, or 0, counts
  // as 1000 and so sets no limit: a drive of 48 with a medium of 52 gives 48.
  c.speed = std::max(
      1, std::min({o.speed > 0 ? o.speed : 1000, c.target->config().writeSpeed(disc.kind), disc.type().maxSpeed}));
  errf("Starting on-the-fly CD copy %sat speed %d...\n", o.simulate ? "simulation " : "", c.speed);
  printToc(c.tracks);
  err("PQ sub-channel reading (data track) is supported, data format is BCD.\n"
      "Raw R-W sub-channel reading (cooked), data format is BCD.\n");
  if (!o.noWait) pace.realTime(kWarningSeconds);
  err("Turning BURN-Proof on\n");

  Writing w(c, pace);
  Fd in = openFd(c.source->devFile(), O_RDONLY);
  if (!in) fail("Cannot open source device data.");
  for (size_t i = 0; i < c.tracks.size(); ++i) copyTrack(c, i, in, w);
  // Ends the line that the progress messages kept overwriting.
  errf("Wrote %ld of %ld MB (Buffer 100%%).\n", w.totalMb, w.totalMb);
  errf("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.\n", w.done);
  err("Flushing cache...\n");
  pace.realTime(kFirstSessionLead / kCdBlocksPerSecond / c.speed * kFlushFactor);
  // A simulation stops short of this, so its files stay uncommitted and --eject has no effect.
  if (!o.simulate) commit(c, w);
  err(o.simulate ? "Simulation finished successfully.\n" : "Writing finished successfully.\n");
  err("On-the-fly CD copying finished successfully.\n");
  return 0;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  using namespace sim;
  err(kBanner);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    err(usage());
    return 1;
  }
  try {
    // Handled before parse(), so words after scanbus are ignored.
    if (args[0] == "scanbus") return scanbus();
    if (args[0] != "copy") {
      err(usage());
      fail("Illegal command: " + args[0]);
    }
    return copy(parse(args));
  } catch (const Exit& e) {
    err(e.text);
    return e.status;
  } catch (const std::exception& e) {
    errf("ERROR: %s\n", e.what());
    return 1;
  }
}
