// cdrdao-dummy: "cdrdao copy" (cdrdao 1.2.4) between two lab drives. Reads
// the first session of the source disc and writes it, disc at once, onto the
// blank CD in the recorder.
#include <algorithm>
#include <csignal>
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

struct Exit {
  std::string text;
  int status;
};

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

bool knownDriver(const std::string& id) {
  std::string name = id.substr(0, id.find(':'));
  for (const char* known : {"generic-mmc", "generic-mmc-raw", "cdd2600", "plextor", "plextor-scan",
                            "ricoh-mp6200", "sony-cdu920", "sony-cdu948", "taiyo-yuden",
                            "teac-cdr55", "toshiba", "yamaha-cdr10x"})
    if (name == known) return true;
  return false;
}

std::string driverName(const std::string& id) {
  return id.rfind("generic-mmc-raw", 0) == 0 ? "Generic SCSI-3/MMC (raw writing) - Version 2.0"
                                             : "Generic SCSI-3/MMC - Version 2.0";
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  auto value = [&](size_t& i) -> std::string {
    if (i + 1 >= args.size()) fail("Missing argument after: " + args[i]);
    return args[++i];
  };
  auto number = [&](size_t& i) {
    std::string v = value(i);
    auto n = parseLong(v);
    if (!n || *n < 0 || *n > 1000) fail("Illegal value for option " + args[i - 1] + ": " + v);
    return static_cast<int>(*n);
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--on-the-fly") o.onTheFly = true;
    else if (a == "--simulate") o.simulate = true;
    else if (a == "-n") o.noWait = true;
    else if (a == "--eject") o.eject = true;
    else if (a == "--multi") o.multi = true;
    else if (a == "--speed") o.speed = number(i);
    else if (a == "-v" || a == "--buffers" || a == "--rspeed") number(i);
    else if (a == "--source-device") o.sourceDevice = value(i);
    else if (a == "--device") o.device = value(i);
    else if (a == "--source-driver") o.sourceDriver = value(i);
    else if (a == "--driver") o.driver = value(i);
    else if (a == "--force" || a == "--keepimage" || a == "--overburn" || a == "--with-cddb" ||
             a == "--tao-source") {
    } else if (a == "--datafile" || a == "--read-subchan" || a == "--tao-source-adjust") {
      value(i);
    } else {
      fail("Illegal option: " + a);
    }
  }
  for (const std::string* id : {&o.sourceDriver, &o.driver})
    if (!knownDriver(*id)) fail(*id + ": Illegal driver ID, available drivers:\ngeneric-mmc\ngeneric-mmc-raw");
  return o;
}

std::unique_ptr<Drive> setup(const Lab& lab, const std::string& device, bool source) {
  OpenedDrive opened = openDevice(lab, device);
  if (!opened.drive) {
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
    drive->faultFired();
    throw Exit{format("WARNING: Unit not ready, still trying...\nERROR: Cannot setup %sdevice %s.\n",
                      source ? "source " : "", device.c_str()),
               1};
  }
  return drive;
}

void printDrive(const std::string& device, const Drive& d, const std::string& driver) {
  const DriveConfig& c = d.config();
  errf("%s: %-8s %-16s Rev: %-4s\nUsing driver: %s (options 0x0000)\n\n", device.c_str(),
       c.vendor.c_str(), c.model.c_str(), c.revision.c_str(), driverName(driver).c_str());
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
  if (!lab.exists()) return 0;
  for (int n = 0; n < lab.driveCount(); ++n) {
    DriveConfig c = lab.config(n);
    errf("%s : %s , %s , %s\n", lab.devFile(n).c_str(), c.vendor.c_str(), c.model.c_str(), c.revision.c_str());
  }
  return 0;
}

int copy(const Options& o) {
  if (o.sourceDevice.empty()) fail("Please specify a source device with option '--source-device'.");
  Lab lab = Lab::fromEnvironment();
  Pace pace(lab.exists() ? lab.settings().speed : 0);
  auto src = lab.exists() ? lab.findDrive(o.sourceDevice) : std::nullopt;
  auto dst = lab.exists() ? lab.findDrive(o.device) : std::nullopt;
  if (src && dst && *src == *dst) fail("Two different device are required for on-the-fly copying.");
  std::unique_ptr<Drive> target = setup(lab, o.device, false);
  std::unique_ptr<Drive> source = setup(lab, o.sourceDevice, true);
  printDrive(o.sourceDevice, *source, o.sourceDriver);
  printDrive(o.device, *target, o.driver);

  if (!source->hasDisc()) fail("Cannot get disk information from source device.");
  if (source->disc().blank()) fail("Medium in source device is empty.");
  if (!target->config().writer) fail(format("Device %s is not a CD recorder.", o.device.c_str()));
  if (!target->hasDisc()) fail("Cannot get disk information from recorder device.");
  Disc& disc = target->disc();
  if (disc.type().dvd || !disc.type().recordable) fail("Inserted medium is not a CD-R or CD-RW.");
  if (!disc.blank()) fail("Inserted disk is not empty and not appendable.");
  FaultSetting fault = target->fault();

  const Disc& master = source->disc();
  std::vector<Track> tracks = master.sessionTracks(1);
  long length = tracks.back().end() - tracks.front().start;
  long capacity = disc.capacity();
  if (fault.fault == Fault::NoFit) {
    capacity = std::max(1L, length * 3 / 4);
    target->faultFired();
  }
  if (length > capacity)
    fail(format("Length of source (%ld blocks) exceeds capacity of recorder medium (%ld blocks).",
                length, capacity));

  int speed = std::max(1, std::min({o.speed > 0 ? o.speed : 1000,
                                    target->config().writeSpeed(disc.kind), disc.type().maxSpeed}));
  errf("Starting on-the-fly CD copy %sat speed %d...\n", o.simulate ? "simulation " : "", speed);
  err("Track   Mode    Flags  Start                Length\n"
      "------------------------------------------------------------\n");
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    errf("%2zu      %-5s   %d      %s(%6ld)     %s(%6ld)\n", i + 1, t.audio ? "AUDIO" : "DATA",
         t.audio ? 0 : 4, msf(t.start).c_str(), t.start, msf(t.length).c_str(), t.length);
  }
  long lout = tracks.back().end();
  errf("Leadout %-5s   %d      %s(%6ld)\n\n", tracks.back().audio ? "AUDIO" : "DATA",
       tracks.back().audio ? 0 : 4, msf(lout).c_str(), lout);
  err("PQ sub-channel reading (data track) is supported, data format is BCD.\n"
      "Raw R-W sub-channel reading (cooked), data format is BCD.\n");
  if (!o.noWait) pace.realTime(10);
  err("Turning BURN-Proof on\n");

  AtomicFile content(target->devFile(), false);
  Fd in = openFd(source->devFile(), O_RDONLY);
  if (!in) fail("Cannot open source device data.");
  std::vector<std::unique_ptr<AtomicFile>> audio;
  Disc updated = disc;
  updated.tracks.clear();
  long totalMb = 0;
  for (const Track& t : tracks) totalMb += t.length * (t.audio ? kAudioFrameSize : kBlockSize);
  totalMb >>= 20;
  Pace run = pace;
  run.start(speed * kCdBlocksPerSecond);
  long done = 0;
  long doneBytes = 0;
  long lastMb = -1;
  std::vector<char> buf(32 * kAudioFrameSize);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    errf("Writing track %02zu (mode %s)...\n", i + 1, t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");
    std::unique_ptr<AtomicFile> pcm;
    Fd pcmIn;
    long frame = t.audio ? kAudioFrameSize : kBlockSize;
    if (t.audio) {
      std::string path = target->audioFile(updated, i);
      makeDirs(dirName(path));
      pcm = std::make_unique<AtomicFile>(path, false);
      // Session 1 comes first, so its tracks are the master's first tracks.
      pcmIn = openFd(source->audioFile(master, i), O_RDONLY);
    }
    for (long b = 0; b < t.length; b += 32) {
      size_t n = static_cast<size_t>(std::min(32L, t.length - b) * frame);
      size_t got = t.audio ? (pcmIn ? preadFull(pcmIn.get(), buf.data(), n, static_cast<uint64_t>(b * frame)) : 0)
                           : preadFull(in.get(), buf.data(), n, static_cast<uint64_t>((t.start + b) * frame));
      std::fill(buf.begin() + static_cast<long>(got), buf.begin() + static_cast<long>(n), 0);
      if (!o.simulate) {
        if (pcm) pcm->write(static_cast<uint64_t>(b * frame), buf.data(), n);
        else content.write(static_cast<uint64_t>((t.start + b) * frame), buf.data(), n);
      }
      done += static_cast<long>(n / static_cast<size_t>(frame));
      doneBytes += static_cast<long>(n);
      run.reached(static_cast<double>(done));
      if (done >= length / 2 && fault.fault != Fault::None) {
        if (fault.fault == Fault::WriteError) {
          target->faultFired();
          throw Exit{"ERROR: Write data failed.\nERROR: Writing failed - buffer under run?\n"
                     "ERROR: On-the-fly CD copying failed.\n", 1};
        }
        if (fault.fault == Fault::Hang) {
          target->faultFired();
          sleepForever();
        }
        if (fault.fault == Fault::Die) {
          target->faultFired();
          ::kill(::getpid(), SIGKILL);
          sleepForever();
        }
      }
      if (doneBytes >> 20 != lastMb) {
        lastMb = doneBytes >> 20;
        errf("Wrote %ld of %ld MB (Buffer 100%%).\r", lastMb, totalMb);
      }
    }
    if (pcm) audio.push_back(std::move(pcm));
    updated.tracks.push_back(Track{1, t.audio, t.start, t.length});
  }
  errf("Wrote %ld of %ld MB (Buffer 100%%).\n", totalMb, totalMb);
  errf("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.\n", done);
  err("Flushing cache...\n");
  pace.realTime(11250 / kCdBlocksPerSecond / speed * 1.4);
  if (!o.simulate) {
    updated.closed = !o.multi;
    content.truncate(static_cast<uint64_t>(updated.end()) * kBlockSize);
    if (fault.fault == Fault::Corrupt) {
      target->faultFired();
      auto at = isoFirstFileByte(content.fd(), 0, 0, updated.end());
      uint64_t offset = at ? *at : static_cast<uint64_t>(updated.end() / 2) * kBlockSize;
      unsigned char b = 0;
      preadFull(content.fd(), &b, 1, offset);
      b ^= 0xFF;
      content.write(offset, &b, 1);
    }
    for (auto& f : audio) f->commit();
    content.commit();
    disc = updated;
    target->save();
    if (o.eject) target->openTray();
  }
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
