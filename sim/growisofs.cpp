// growisofs-dummy: growisofs 7.1 for the lab's DVD media. Runs mkisofs
// (the program named by MKISOFS) and puts its image on the virtual disc,
// writes an image file, or overwrites the medium (=/dev/zero).
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "Drive.h"
#include "Iso.h"
#include "Lab.h"
#include "Pace.h"
#include "Sys.h"

namespace sim {
namespace {

// Parses a growisofs command line, checks the drive and the disc in it, and puts an image on that
// disc. parse() sorts the arguments into the program's own options and those passed on to mkisofs;
// run() does the checks, prints the command it stands for and hands over to fillZeros() or
// writeImage(). Both write the drive's device file first and save the disc record after it, so a
// run that fails earlier saves no new record. Failures travel as a GrowExit, with message and exit
// status, up to main().
const char* const kProgram = "growisofs";
const char* const kPlusMinus = "\xC2\xB1";  // the ± of growisofs's messages
// growisofs ends with the error number of a failed write, and with
// FATAL_START(errno) = 128 | errno when it cannot begin at all.
constexpr int kFailed = 1;
constexpr int kUsage = 150;
// An errno below 128 stays readable in the low seven bits: EMEDIUMTYPE, 124 on Linux, gives 252.
constexpr int fatalStart(int e) { return 128 | e; }
// 32 blocks of 2048 bytes, 65536 in all: the read size of writeImage() and the smallest step of
// fillZeros().
constexpr size_t kChunk = 32 * 2048;

// Carries the end of the run to main(), which prints the text as it is and returns the status.
struct GrowExit {
  std::string text;
  int status;
};

// Throws instead of calling exit(), so that the destructors of the drive, the child and the open
// files run on the way to main().
[[noreturn]] void fail(const std::string& line, int status = kFailed) { throw GrowExit{line + "\n", status}; }

[[noreturn]] void openFailed(const std::string& path, int e) {
  fail(format(":-( unable to open64(\"%s\",O_RDONLY): %s", path.c_str(), errorText(e).c_str()), 128 | e);
}

struct Options {
  // Stays 0 until -Z or -M is seen, which run() takes as "no device given".
  char mode = 0;  // 'Z' new disc, 'M' add a session
  std::string device;
  std::string image;
  // Kept apart from the name, because "-Z /dev/dvd=" asks for an image too, though with an empty
  // path.
  bool hasImage = false;
  bool dryRun = false, dvdCompat = false, notray = false;
  double speed = 0;
  std::vector<std::string> mkisofs;
};

// The version and help flags are only noted here and answered by main() afterwards, so a bad
// argument anywhere on the line still ends in its own error. What is not recognised goes to
// mkisofs in the order given.
Options parse(const std::vector<std::string>& args, bool& version, bool& help) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The device may be glued to the option, but only when it starts with "/"; other words that
    // begin with -Z or -M fall through to mkisofs.
    if (a == "-Z" || a == "-M" || ((a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) && a.size() > 2 && a[2] == '/')) {
      if (o.mode) fail(format("%s: previous \"session\" device is already specified", kProgram), kUsage);
      o.mode = a[1];
      std::string value = a.size() > 2 ? a.substr(2) : std::string();
      if (value.empty()) {
        if (i + 1 >= args.size()) fail(format("%s: -%c requires an argument", kProgram, o.mode), kUsage);
        value = args[++i];
      }
      // Only the first "=" separates: "/dev/dvd=a=b.iso" gives the device "/dev/dvd" and the image
      // "a=b.iso".
      size_t eq = value.find('=');
      o.device = value.substr(0, eq);
      if (eq != std::string::npos) {
        if (o.mode == 'M') fail(format("%s: -M cannot be used with an image (%s)", kProgram, value.c_str()), kUsage);
        o.hasImage = true;
        o.image = value.substr(eq + 1);
      }
    } else if (a == "-dry-run") {
      o.dryRun = true;
    } else if (a == "-dvd-compat") {
      o.dvdCompat = true;
    } else if (a == "-overburn") {
    } else if (a.rfind("-use-the-force-luke", 0) == 0) {
      // The option's name has 19 characters, so the list starts at 20, behind the "=". Words other
      // than "notray" are accepted and ignored.
      std::string list = a.size() > 19 && a[19] == '=' ? a.substr(20) : std::string();
      size_t pos = 0;
      while (pos <= list.size() && !list.empty()) {
        size_t comma = list.find(',', pos);
        std::string word = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (word == "notray") o.notray = true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (a.rfind("-speed=", 0) == 0) {
      char* end = nullptr;
      double v = std::strtod(a.c_str() + 7, &end);
      // Rejects an empty value, trailing text as in "-speed=4x", and through !(v > 0) also a NaN,
      // which a plain v <= 0 would let pass.
      if (a.size() == 7 || *end != '\0' || !(v > 0) || v > 100)
        fail(format(":-( %s: insane speed factor.", a.c_str()), kUsage);
      o.speed = v;
    } else if (a == "-version" || a == "--version") {
      version = true;
    } else if (a == "-help" || a == "--help" || a == "-h") {
      help = true;
    } else if (a == "-o" || a.rfind("-output", 0) == 0) {
      // writeImage() reads the image from the child's output, so an output file would leave it
      // nothing to read.
      fail(format("%s: -o[utput] option is not permitted.", kProgram), kUsage);
    } else {
      // Counts for both sides: it closes the disc as -dvd-compat does and is still passed to
      // mkisofs.
      if (a == "-dvd-video") o.dvdCompat = true;
      o.mkisofs.push_back(a);
    }
  }
  return o;
}

// The speed must be above 0, which run() ensures. With 138500000 of 277000000 bytes done at speed
// 1 the line shows 50.0% and 138500000 / 1385000 = 100 seconds, printed as 1:40.
std::string progressLine(uint64_t done, uint64_t total, double speed) {
  double percent = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  // The min() keeps the unsigned subtraction from wrapping when more was written than announced.
  double left = static_cast<double>(total - std::min(done, total)) / (speed * 1385000.0);
  int secs = static_cast<int>(left);
  return format("%11llu/%llu (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%\n",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent, speed,
                secs / 60, secs % 60, 100.0, 99.8);
}

// One burn from start to end. run() is the only entry; it fills pace_ and drive_ before the
// private methods use them.
class Growisofs {
 public:
  explicit Growisofs(Options o) : o_(std::move(o)), lab_(Lab::fromEnvironment()), pace_(0) {}

  int run() {
    // The argument checks come before the drive is opened, so a wrong command line leaves the
    // drive alone.
    if (!o_.mode)
      fail(format("%s: previous \"session\" device is not specified, do use -M or -Z option", kProgram), kUsage);
    if (o_.hasImage && !o_.mkisofs.empty())
      fail(format("%s: no genisoimage options are permitted with =, aborting...", kProgram));
    if (!o_.hasImage && o_.mkisofs.empty()) fail(format("%s: no genisoimage options specified, aborting...", kProgram));
    if (lab_.exists()) pace_ = Pace(lab_.settings().speed);
    OpenedDrive opened = openDevice(lab_, o_.device);
    if (opened.error == ENOTTY)
      fail(format(":-( %s: unable to proceed with recording: %s", o_.device.c_str(), errorText(ENOTTY).c_str()));
    if (!opened.drive) openFailed(o_.device, opened.error);
    drive_ = std::move(opened.drive);
    drive_->settle(true);
    // Read once and handed on, so the later steps all act on the same setting, even after
    // faultFired().
    FaultSetting fault = drive_->fault();
    if (fault.fault == Fault::NotReady) {
      drive_->faultFired();
      // The drive is not asked again between the two waits; the run then ends with EAGAIN, 128 |
      // 11 = 139.
      for (int i = 0; i < 2; ++i) {
        err(":-! the LUN is still in process of becoming ready, retrying in 5 secs...\n");
        pace_.realTime(5);
      }
      openFailed(o_.device, EAGAIN);
    }
    if (!drive_->hasDisc()) openFailed(o_.device, ENOMEDIUM);
    if (!drive_->config().writer)
      fail(format(":-( %s: unable to proceed with recording: %s", o_.device.c_str(), errorText(EOPNOTSUPP).c_str()));
    Disc& disc = drive_->disc();
    const MediumType& type = disc.type();
    if (!type.dvd || !type.recordable || !drive_->config().writes(type.kind))
      fail(format(":-( %s: mounted media doesn't appear to be [supported] DVD%sRW, DVD%sR or Blu-ray Disc",
                  o_.device.c_str(), kPlusMinus, kPlusMinus),
           fatalStart(EMEDIUMTYPE));
    // True for media rewritten in place. It decides below whether a closed disc may still be used,
    // whether -Z drops the old content and which closing messages appear. A DVD-RW in sequential
    // mode is not among them, though it is erasable.
    bool overwrite = type.kind == MediumKind::DVDPlusRW || (type.kind == MediumKind::DVDRW && disc.formatted);

    // Both stay 0 for -Z, which writes from the start of the disc.
    long sessionStart = 0, nwa = 0;
    if (o_.mode == 'M') {
      // mkisofs merges the new session with the last one, so that one has to be an ISO file
      // system. blank() is asked first, as a blank disc has no last session to look at.
      if (disc.blank() || !isLastSessionIso()) {
        err(disc.blank() ? ":-( unable to pread64(2) primary volume descriptor: Input/output error\n"
                         : format(":-( %s doesn't look like isofs...\n", o_.device.c_str()));
        fail("    you most likely want to use -Z option.", fatalStart(EINVAL));
      }
      if (disc.closed && !overwrite) fail(":-( media is not appendable", fatalStart(EMEDIUMTYPE));
      sessionStart = disc.lastSessionStart();
      nwa = disc.nextWritable();
    } else if (!disc.blank() && !type.erasable) {
      // A written write-once disc cannot start over, so -Z fails like a refused write at block 0.
      // An erasable disc passes with data on it.
      writeFailed(0, "SK=5h/ASC=21h/ACQ=02h", EINVAL);
    }

    const char* given = std::getenv("MKISOFS");
    std::string mkisofs = given && *given ? given : "genisoimage";
    std::vector<std::string> argv{mkisofs};
    if (o_.mode == 'M') {
      // -C takes the start of the last session and the block where the new one will begin, so that
      // mkisofs computes addresses for that place; -M names the file holding the earlier sessions.
      argv.insert(argv.end(), {"-C", format("%ld,%ld", sessionStart, nwa), "-M", drive_->devFile()});
    }
    argv.insert(argv.end(), o_.mkisofs.begin(), o_.mkisofs.end());
    std::string executing;
    if (o_.hasImage) {
      executing = format("Executing 'builtin_dd if=%s of=%s obs=32k seek=0'", o_.image.c_str(), o_.device.c_str());
    } else {
      executing = "Executing '";
      for (size_t i = 0; i < argv.size(); ++i) executing += (i ? " " : "") + argv[i];
      // The seek counts units of 32 KB, 16 blocks each: a next writable block of 12352 shows as
      // seek=772.
      executing += format(" | builtin_dd of=%s obs=32k seek=%ld'", o_.device.c_str(), nwa / 16);
    }
    err(executing + "\n");
    // A dry run has passed the drive and disc checks by now, but has started no child and written
    // nothing.
    if (o_.dryRun) return 0;

    // The slowest of drive, medium and request wins; without a request the 1000 drops out of the
    // min(). Fractions are cut, so 2.4 becomes 2, and 0.5 becomes 0 and is lifted to 1. The result
    // must not be 0, since progressLine() and closing() divide by it.
    int speed = std::max(1, std::min({drive_->config().writeSpeed(type.kind), type.maxSpeed,
                                      o_.speed > 0 ? static_cast<int>(o_.speed) : 1000}));
    // /dev/zero has no end and no size of its own, so it cannot go through the read loop of
    // writeImage().
    if (o_.hasImage && o_.image == "/dev/zero") return fillZeros(disc, speed, fault);
    return writeImage(disc, argv, nwa, overwrite, speed, fault);
  }

 private:
  // A device file that cannot be opened counts as "no ISO" as well.
  bool isLastSessionIso() const {
    Fd fd = openFd(drive_->devFile(), O_RDONLY);
    return fd && isoVolumeBlocks(fd.get(), drive_->disc().lastSessionStart()).has_value();
  }

  // A WRITE that fails as growisofs 7.1 reports it: the command with its
  // sense codes and the errno text, then the failed write, then what it
  // still does with the drive (growisofs/overwrite-dev-zero-fail-near-end).
  [[noreturn]] void writeFailed(long block, const char* sense, int e) {
    // The block is printed in hexadecimal: 12352 appears as 3040h.
    err(format(":-[ WRITE@LBA=%lxh failed with %s]: %s\n", block, sense, errorText(e).c_str()));
    err(format(":-( write failed: %s\n", errorText(e).c_str()));
    fail(format("%s: flushing cache", o_.device.c_str()), e);
  }

  // Does not return for a write error, so callers must not have committed anything yet.
  void strike(const FaultSetting& fault, long block) {
    if (fault.fault == Fault::WriteError) {
      drive_->faultFired();
      writeFailed(block, "SK=3h/ASC=0Ch/ACQ=00h", EIO);
    }
    drive_->strikeHangOrDie(fault.fault);
  }

  // Prints the final messages and lets their time pass, at speed 4 for instance 20 / 4 + 2 = 7
  // seconds. The disc record is left to the callers.
  void closing(const Disc& disc, bool overwrite, int speed) {
    const char* dev = o_.device.c_str();
    errf("%s: flushing cache\n", dev);
    if (overwrite) {
      errf("%s: stopping de-icing\n%s: writing lead-out\n", dev, dev);
    } else if (disc.kind == MediumKind::DVDPlusR) {
      errf("%s: closing track\n%s: closing %s\n", dev, dev, o_.dvdCompat ? "disc" : "session");
    } else {
      errf("%s: updating RMA\n%s: closing %s\n", dev, dev, o_.dvdCompat ? "disc" : "session");
    }
    pace_.realTime(20.0 / speed + 2);
  }

  void finish() {
    if (!o_.notray) errf("%s: reloading tray\n", o_.device.c_str());
  }

  // The loop only passes the time and reports progress; the device file is set in one go after it.
  int fillZeros(Disc& disc, int speed, const FaultSetting& fault) {
    uint64_t total = static_cast<uint64_t>(disc.capacity()) * 2048;
    errf("%s: \"Current Write Speed\" is %.1fx1352KBps.\n", o_.device.c_str(), static_cast<double>(speed));
    Pace pace = pace_;
    pace.start(speed * kDvdBlocksPerSecond);
    // The lower bound also keeps the step from becoming 0, with which the loop would never end.
    uint64_t step = std::max<uint64_t>(total / 100, kChunk);
    for (uint64_t done = step; done < total; done += step) {
      pace.reached(static_cast<double>(done / 2048));
      // Corrupt is left out, as it has no effect on a run of zeros.
      if (done >= total / 2 && fault.fault != Fault::None && fault.fault != Fault::Corrupt) {
        strike(fault, static_cast<long>(done / 2048));
        // Zeros over the whole disc: the daemon's full blanking.
        drive_->strikeHangIn(Fault::HangBlank);
      }
      err(progressLine(done, total, speed));
    }
    errf("builtin_dd: %llu*2KB out @ average %.1fx1352KBps\n", static_cast<unsigned long long>(total / 2048),
         static_cast<double>(speed));
    // Wider than the flag of the same name in run(): a sequential DVD-RW counts here too.
    bool overwrite = disc.type().erasable;
    closing(disc, overwrite, speed);
    // Zeros over a rewritable disc leave it as good as blank; a write-once
    // disc is full of them.
    AtomicFile content(drive_->devFile(), false);
    if (!overwrite) {
      content.truncate(total);
      disc.tracks = {Track{1, false, 0, disc.capacity()}};
      disc.closed = true;
    } else {
      disc.tracks.clear();
      disc.closed = false;
    }
    // The content goes into place before the record that describes it is saved.
    content.commit();
    drive_->save();
    finish();
    return 0;
  }

  // Reads the image from a file or from the mkisofs child, checks its size against the free space,
  // copies it to block nwa and then records the new track. Whatever fails before commit() ends in
  // an exception, with the disc record unchanged.
  int writeImage(Disc& disc, const std::vector<std::string>& argv, long nwa, bool overwrite, int speed,
                 const FaultSetting& fault) {
    std::unique_ptr<Child> child;
    Fd image;
    // Borrowed from image or child, which therefore have to live until the read loop is over.
    int in = -1;
    if (o_.hasImage) {
      image = openFd(o_.image, O_RDONLY);
      if (!image) openFailed(o_.image, errno);
      in = image.get();
    } else {
      try {
        child = std::make_unique<Child>(argv);
      } catch (const SysError& e) {
        fail(format(":-( unable to execute %s: %s", argv[0].c_str(), errorText(e.err()).c_str()));
      }
      in = child->output();
    }
    // Waits for the child and throws if it failed; with an image file there is no child and it
    // does nothing. It is asked before other errors are reported, so that the child's failure is
    // named as the cause.
    auto mkisofsFailed = [&]() {
      int status = child ? child->wait() : 0;
      if (status != 0) fail(format(":-( %s has failed: %d", argv[0].c_str(), status));
    };

    // The size comes from the image itself: its primary volume descriptor.
    std::vector<unsigned char> head(17 * 2048);
    // The primary volume descriptor is block 16 of an ISO image, so 17 blocks, 34816 bytes, just
    // include it.
    size_t got = readFull(in, head.data(), head.size());
    head.resize(got);
    uint64_t total = 0;
    if (o_.hasImage) {
      // An image file need not be ISO, so its file size counts. A negative size becomes 0 and ends
      // as "nothing to write".
      total = static_cast<uint64_t>(std::max<int64_t>(0, fileSize(o_.image)));
    } else {
      auto blocks = isoVolumeBlocks(head.data(), head.size());
      if (!blocks) {
        mkisofsFailed();
        fail(format(":-( %s: no volume descriptors found in the image", o_.device.c_str()));
      }
      total = static_cast<uint64_t>(*blocks) * 2048;
    }
    if (total == 0) fail(format(":-( %s: nothing to write", o_.device.c_str()));
    // Rounds up to whole blocks: 5000 bytes need 3.
    long blocks = static_cast<long>((total + 2047) / 2048);
    long capacity = disc.capacity();
    if (fault.fault == Fault::NoFit) {
      // Pretends that only three quarters fit: for 1000 blocks 750 are left, and the check below
      // fails.
      capacity = nwa + std::max(1L, blocks * 3 / 4);
      drive_->faultFired();
    }
    if (nwa + blocks > capacity)
      fail(format(":-( %s: %ld blocks are free, %ld to be written!", o_.device.c_str(), std::max(0L, capacity - nwa),
                  blocks),
           fatalStart(ENOSPC));
    errf("%s: \"Current Write Speed\" is %.1fx1352KBps.\n", o_.device.c_str(), static_cast<double>(speed));

    // The second argument keeps the present content, which an added session needs. -Z on
    // overwritable media starts from an empty file.
    AtomicFile content(drive_->devFile(), o_.mode == 'M' || !overwrite);
    uint64_t base = static_cast<uint64_t>(nwa) * 2048;
    // These blocks were already taken from the pipe and cannot be read again, so they are written
    // here and counted in done.
    content.write(base, head.data(), head.size());
    uint64_t done = head.size();
    Pace pace = pace_;
    pace.start(speed * kDvdBlocksPerSecond);
    int lastPercent = 0;
    bool struck = false;
    std::vector<char> buf(kChunk);
    for (;;) {
      size_t n = readFull(in, buf.data(), buf.size());
      if (n == 0) break;
      // The announced size is no limit to what the stream delivers, so each chunk is checked
      // against the free space before it is written.
      if (done + n > static_cast<uint64_t>(capacity - nwa) * 2048)
        writeFailed(static_cast<long>(nwa + done / 2048), "SK=5h/ASC=21h/ACQ=00h", EINVAL);
      content.write(base + done, buf.data(), n);
      done += n;
      pace.reached(static_cast<double>(done / 2048));
      // Strikes once, at the first chunk that reaches half of the image. NoFit was handled before
      // the writing, and Corrupt has its turn after it.
      if (!struck && done >= total / 2 && fault.fault != Fault::None && fault.fault != Fault::Corrupt &&
          fault.fault != Fault::NoFit) {
        struck = true;
        strike(fault, static_cast<long>(nwa + done / 2048));
      }
      int percent = static_cast<int>(done * 100 / total);
      if (percent != lastPercent && done < total) {
        lastPercent = percent;
        err(progressLine(done, total, speed));
      }
    }
    // Only the exit status tells a complete image from one cut short. Waiting before the pipe is
    // read empty could block both sides.
    mkisofsFailed();
    if (done < total && !o_.hasImage)
      fail(format(":-( %s: the image ended after %llu of %llu bytes", o_.device.c_str(),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total)));
    // An image of 17 blocks or fewer is wholly in the head and never enters the loop body, so its
    // fault strikes here.
    if (!struck && fault.fault != Fault::None && fault.fault != Fault::Corrupt && fault.fault != Fault::NoFit)
      strike(fault, static_cast<long>(nwa + done / 2048));
    long written = static_cast<long>((done + 2047) / 2048);
    errf("builtin_dd: %ld*2KB out @ average %.1fx1352KBps\n", written, static_cast<double>(speed));
    closing(disc, overwrite, speed);

    // Changes are made on a copy, so an exception before the commit leaves the drive's record as
    // it was.
    Disc updated = disc;
    if (o_.mode == 'Z') updated.tracks.clear();
    // After -Z the list is empty and the session gets number 1; after -M it follows the last one.
    updated.tracks.push_back(Track{updated.sessionCount() + 1, false, nwa, written});
    updated.closed = o_.dvdCompat && !overwrite;
    if (overwrite) updated.formatted = true;
    // Ends the file at the last recorded block. It fills up a partial one: 5000 bytes written
    // alone give a file of 6144.
    content.truncate(static_cast<uint64_t>(updated.end()) * 2048);
    if (fault.fault == Fault::Corrupt) {
      drive_->faultFired();
      // Damages a byte inside the first file of the new session, or the middle of the written data
      // if none is found. The run still ends with 0, so only a comparison of the data shows it.
      auto at = isoFirstFileByte(content.fd(), nwa, nwa, nwa + written);
      content.flipByte(at ? *at : base + done / 2);
    }
    content.commit();
    disc = updated;
    drive_->save();
    finish();
    return 0;
  }

  Options o_;
  Lab lab_;
  Pace pace_;
  // Null until run() has opened the drive; the methods that use it do not check.
  std::unique_ptr<Drive> drive_;
};

}  // namespace
}  // namespace sim

// Turns every GrowExit into its message and status; other standard exceptions end with kFailed.
int main(int argc, char** argv) {
  using namespace sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    bool version = false, help = false;
    Options o = parse(args, version, help);
    if (version) {
      out("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
          "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
      return 0;
    }
    if (help) {
      errf(
          "- usage: %s [-dvd-compat] [-overburn] [-speed=1] \\\n"
          "         -[ZM] /dev/dvd <genisoimage options>\n"
          "  for <genisoimage options> see 'genisoimage -help'\n",
          kProgram);
      return 0;
    }
    Growisofs g(std::move(o));
    return g.run();
  } catch (const GrowExit& e) {
    err(e.text);
    return e.status;
  } catch (const std::exception& e) {
    errf(":-( %s\n", e.what());
    return kFailed;
  }
}
