// ardsim: the operator's hand in the virtual drive lab. Creates drives,
// puts media in and takes them out, shows the drives, runs the autoloader
// and injects faults.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Drive.h"
#include "KeyValue.h"
#include "Lab.h"
#include "ServerNumbers.h"
#include "Sys.h"

namespace sim {
namespace {

// A drive's operator may wait this long for a short query to finish.
constexpr double kLockWait = 3.0;
// This bounds the whole lab, not each kind. count() checks one number against it, init() checks
// the sum, and add() checks the drives already there. With 15 writers and 10 readers both numbers
// pass count(), but the sum of 25 is refused.
constexpr int kMaxDrives = 20;

// A mistake in the command line, as opposed to a lab or drive that cannot do what was asked. It
// does not derive from std::exception, so main() needs its own handler for it, which adds the hint
// about help and exits with 2 instead of 1.
struct UsageFailure {
  std::string message;
};

// The text is a printf format with three %s: the default directory, the medium names and the fault
// names, in that order. The last two come from the functions that the error messages of insert()
// and fault() use too, so help and errors list the same words. A literal percent sign added here
// must be doubled.
std::string helpText() {
  return format(
      "usage: ardsim COMMAND [ARGUMENTS]\n"
      "\n"
      "The virtual drive lab lives in the directory named by the environment\n"
      "variable ARDSIM_DIR (default %s).\n"
      "\n"
      "Commands:\n"
      "  init [--writers N] [--readers N] [--ide] [--force]\n"
      "        create the lab: by default two writers (Optiarc DVD RW AD-7560A:\n"
      "        CD-R, CD-RW and every DVD kind) and one reading drive (TOSHIBA\n"
      "        DVD-ROM SD-R2102); --ide puts the drives on the IDE bus\n"
      "        (dev=ATAPI:0,N,0, /dev/hdX, proc/ide); --force recreates an\n"
      "        existing lab\n"
      "  models\n"
      "        the drive models the lab offers: real drives, with what they\n"
      "        write and the transcript of the real tools that shows them\n"
      "  add writer|reader [--model MODEL] [--ide]\n"
      "        add a drive: one of the models (\"DVD RW AW-G170S\"), or any other\n"
      "        name of at most 16 characters for a drive like the default one\n"
      "  status [--server [HOST:]PORT]\n"
      "        one line per drive: number, address, device file, kind, model,\n"
      "        tray, medium with its state and size, fault; with --server (or\n"
      "        ARDSIM_SERVER) also the number that server gives the drive\n"
      "        (server=N; server=- for a drive it does not use)\n"
      "  insert DRIVE MEDIUM [--from IMAGE] [--open]\n"
      "        put a blank medium in and close the tray; with --from the image\n"
      "        becomes its first session (closed, unless --open)\n"
      "        MEDIUM: %s (CD-ROM, DVD-ROM: pressed discs, need --from)\n"
      "  eject DRIVE\n"
      "        open the tray and take the disc out\n"
      "  load DRIVE\n"
      "        close the tray with whatever lies on it\n"
      "  reinsert DRIVE [DISC]\n"
      "        put a disc that left the drive back in (DISC: its name in\n"
      "        drives/N/ejected/; default the last one), e.g. for another\n"
      "        session, and close the tray\n"
      "  autoload on|off\n"
      "        with the autoloader on, a writer whose tray was opened (by anyone,\n"
      "        the programs' -eject too) gets a fresh blank of the same kind as\n"
      "        soon as a program uses it again (the disc on the tray goes to\n"
      "        ejected/); -load instead closes the tray with the same disc, and\n"
      "        a disc put in with insert or reinsert goes back in the first time\n"
      "        (the daemon opens the tray when it asks for a medium)\n"
      "  fault DRIVE KIND [--once] | fault DRIVE clear\n"
      "        inject a fault; it stays until cleared (--once: it clears itself\n"
      "        after it struck once)\n"
      "        KIND: %s\n"
      "  speed fast|unlimited|real|FACTOR\n"
      "        fast: no waiting but a moment per second of cdrecord's countdown\n"
      "        (tests); unlimited: no waiting at all (benchmarks); real: a real\n"
      "        drive's time; FACTOR: that many times faster than a real drive\n"
      "        (4 makes a 100 MB CD at 8x take 20 s)\n"
      "  help\n"
      "\n"
      "DRIVE is a drive number, its address (0,N,0) or its device file.\n"
      "Discs that leave a drive with data on them are kept in\n"
      "drives/N/ejected/ (the last 20 per drive).\n",
      kDefaultLabDir, mediumKindNames().c_str(), faultNames().c_str());
}

// Runs one command. The handlers share args_ and follow one order: take the named options out with
// option() and flag(), let expectArgs() judge what is left, and only then read args_ by position.
// Those that need a lab call requireLab() next. An object serves for a single run(), because the
// arguments are used up on the way.
class Ardsim {
 public:
  explicit Ardsim(std::vector<std::string> args) : args_(std::move(args)), lab_(Lab::fromEnvironment()) {}

  // The command name is removed before the handler runs, so in the handlers args_[0] is the
  // command's own first argument. Failure travels as an exception; a return means success.
  int run() {
    if (args_.empty()) throw UsageFailure{"no command given"};
    std::string cmd = args_[0];
    args_.erase(args_.begin());
    // The handlers capture this and are called before the table goes out of scope. A new command
    // needs an entry here and its lines in helpText().
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"init", [&] { init(); }},
        {"add", [&] { add(); }},
        {"models", [&] { models(); }},
        {"status", [&] { status(); }},
        {"insert", [&] { insert(); }},
        {"eject", [&] { eject(); }},
        {"load", [&] { load(); }},
        {"reinsert", [&] { reinsert(); }},
        {"autoload", [&] { autoload(); }},
        {"fault", [&] { fault(); }},
        {"speed", [&] { speed(); }},
        {"help", [&] { out(helpText()); }},
        {"--help", [&] { out(helpText()); }},
    };
    for (const auto& [name, handler] : commands) {
      if (cmd == name) {
        handler();
        return 0;
      }
    }
    throw UsageFailure{"unknown command \"" + cmd + "\""};
  }

 private:
  // Removes "--name VALUE" from the arguments; nullopt when absent.
  std::optional<std::string> option(const std::string& name) {
    // Only the first occurrence is taken. In "--model A --model B" the value is A, and the second
    // --model stays behind for expectArgs() to reject as an unknown option.
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] != name) continue;
      // The next word is the value whatever it looks like, so only a name at the very end lacks
      // one.
      if (i + 1 >= args_.size()) throw UsageFailure{name + " needs a value"};
      std::string value = args_[i + 1];
      // Name and value go together; a value left behind would count as a positional argument.
      args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 2);
      return value;
    }
    return std::nullopt;
  }

  // Removes the first occurrence of the flag and tells whether there was one. Where a command has
  // both kinds, options with values are taken first, so that a value spelled like a flag is not
  // mistaken for it.
  bool flag(const std::string& name) {
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] == name) {
        args_.erase(args_.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }

  // Call this after the last option() and flag(), since a "--" word still present here counts as
  // unknown. That test precedes the count, so a mistyped "--forse" is named in the message instead
  // of drawing the general usage line. Once it returns, args_ has exactly n elements and may be
  // indexed up to n - 1.
  void expectArgs(size_t n, const char* usage) {
    for (const std::string& a : args_)
      if (a.size() > 1 && a.compare(0, 2, "--") == 0) throw UsageFailure{"unknown option " + a};
    if (args_.size() != n) throw UsageFailure{std::string("usage: ardsim ") + usage};
  }

  // Turns an optional argument into a number of drives from 0 to kMaxDrives, or the fallback when
  // the option was not given. The range is checked on the parsed value, before the cast to int, so
  // the cast loses nothing.
  int count(const std::optional<std::string>& text, int fallback, const char* what) {
    if (!text) return fallback;
    auto n = parseLong(*text);
    if (!n || *n < 0 || *n > kMaxDrives) throw UsageFailure{std::string("bad number of ") + what + ": " + *text};
    return static_cast<int>(*n);
  }

  // Called after expectArgs(), so a malformed command gets its usage message even where no lab
  // exists. init(), models() and help do without it.
  void requireLab() const {
    if (!lab_.exists()) throw Failure(noLabMessage(lab_));
  }

  // Resolves what the user typed to a drive number. An unknown drive is a Failure, exit status 1,
  // because the command line itself was well formed.
  int driveArg(const std::string& text) const {
    auto n = lab_.findDrive(text);
    if (!n) throw Failure("no drive " + text + " in the lab " + lab_.dir());
    return *n;
  }

  // insert(), eject(), reinsert() and load() call this before they touch the disc or the tray, so
  // they do not change a drive that a program is working with. It gives up after kLockWait
  // seconds. status() and fault() go without the lock and so work on a busy drive too.
  void lockDrive(Drive& d) const {
    if (!d.lockWaiting(kLockWait)) throw Failure(format("drive %d is busy: a program is using it", d.number()));
  }

  void init() {
    int writers = count(option("--writers"), 2, "writers");
    int readers = count(option("--readers"), 1, "readers");
    bool ide = flag("--ide");
    bool force = flag("--force");
    expectArgs(0, "init [--writers N] [--readers N] [--ide] [--force]");
    // Both numbers have passed count() alone; only the sum can still be too large.
    if (writers + readers > kMaxDrives) throw UsageFailure{format("at most %d drives", kMaxDrives)};
    // Without --force an existing lab stops the command here, before create() is reached.
    if (lab_.exists() && !force)
      throw Failure("a lab already exists in " + lab_.dir() + " (use --force to recreate it)");
    lab_.create(writers, readers, ide);
    outf("lab %s: %d writer%s, %d reader%s%s\n", lab_.dir().c_str(), writers, writers == 1 ? "" : "s", readers,
         readers == 1 ? "" : "s", ide ? " on the IDE bus" : "");
  }

  void add() {
    auto model = option("--model");
    bool ide = flag("--ide");
    expectArgs(1, "add writer|reader [--model TEXT] [--ide]");
    requireLab();
    if (args_[0] != "writer" && args_[0] != "reader")
      throw UsageFailure{"a drive is a writer or a reader, not \"" + args_[0] + "\""};
    // The configuration starts as the default drive of the wanted kind. A model from the table
    // replaces it whole, while a free name changes only vendor, revision and model and keeps the
    // default's abilities.
    DriveConfig c = args_[0] == "writer" ? defaultWriter() : defaultReader();
    if (model) {
      // The table entry decides whether the model writes, so a request for the other kind is
      // refused rather than changed.
      if (const DriveModel* known = findDriveModel(*model)) {
        if (known->config.writer != (args_[0] == "writer"))
          throw UsageFailure{"the " + known->config.vendor + " " + known->config.model + " is a " +
                             (known->config.writer ? "writer" : "reader")};
        c = known->config;
      } else {
        // Sixteen characters is the width of the product field in a SCSI INQUIRY answer.
        if (model->empty() || model->size() > 16) throw UsageFailure{"a model name has 1 to 16 characters"};
        // Beyond unprintable characters, the quote and the equals sign are shut out: status()
        // prints the name between single quotes, amid fields of the form key=value.
        for (char ch : *model)
          if (ch < ' ' || ch > '~' || ch == '\'' || ch == '=')
            throw UsageFailure{"a model name holds printable characters other than ' and ="};
        // A name of one's own: a drive that does what the default one does.
        c.vendor = "ARDSIM";
        c.revision = "1.00";
        c.model = *model;
      }
    }
    if (lab_.driveCount() >= kMaxDrives) throw Failure(format("the lab holds at most %d drives", kMaxDrives));
    // Set after the model was chosen, so --ide alone decides the bus. Nonzero means IDE, and the
    // value is a letter because status() prints it as part of hdX.
    c.ide = ide ? 'c' : 0;
    // The message below reads the configuration back from the lab under the new number, so it
    // shows the drive as the lab holds it.
    int n = lab_.addDrive(c);
    outf("drive %d: %s '%s' %s\n", n, args_[0].c_str(), lab_.config(n).displayName().c_str(), lab_.devFile(n).c_str());
  }

  // Works from the built-in table and needs no lab.
  void models() {
    expectArgs(0, "models");
    for (const DriveModel& m : driveModels()) {
      const DriveConfig& c = m.config;
      std::string writes;
      for (MediumKind k : {MediumKind::CDR, MediumKind::CDRW, MediumKind::DVDR, MediumKind::DVDRW, MediumKind::DVDPlusR,
                           MediumKind::DVDPlusRW, MediumKind::DVDPlusRDL, MediumKind::DVDRDL, MediumKind::DVDRAM})
        if (c.writes(k)) writes += std::string(writes.empty() ? "" : " ") + mediumType(k).name;
      outf("%-6s '%s' writes: %s; reads %s (%s)\n", c.writer ? "writer" : "reader", c.displayName().c_str(),
           writes.empty() ? "nothing" : writes.c_str(), c.readsDvd() ? "CDs and DVDs" : "CDs", m.transcript);
    }
  }

  void status() {
    std::optional<std::string> server = option("--server");
    // The option wins over the environment, and an empty ARDSIM_SERVER counts as not set.
    if (!server)
      if (const char* env = std::getenv("ARDSIM_SERVER"); env && *env) server = env;
    expectArgs(0, "status [--server [HOST:]PORT]");
    requireLab();
    // Stays empty when no server was named and also when the query failed. Such a failure is only
    // reported: the drives are still listed, with server=? on each line.
    std::optional<std::map<std::string, int>> numbers;
    if (server) {
      std::string error;
      numbers = serverDriveNumbers(*server, error);
      if (!numbers) errf("ardsim: server %s: %s\n", server->c_str(), error.c_str());
    }
    LabSettings s = lab_.settings();
    outf("lab %s: speed %s, autoload %s\n", lab_.dir().c_str(), speedText(s.speed).c_str(), s.autoload ? "on" : "off");
    int n = lab_.driveCount();
    for (int i = 0; i < n; ++i) {
      // No lock is taken, so a drive in use is shown without waiting.
      Drive d(lab_, i);
      const DriveConfig& c = d.config();
      std::string address = c.ide ? format("ATAPI:0,%d,0", i) : format("0,%d,0", i);
      std::string device = d.devFile();
      if (c.ide) device += format(" (hd%c)", c.ide);
      std::string medium = "none";
      // disc() is asked only after hasDisc(); an empty drive shows medium=none.
      if (d.hasDisc()) {
        const Disc& disc = d.disc();
        long blocks = disc.end();
        medium = format("%s %s sessions=%d blocks=%ld (%.1f MB)", disc.type().name, disc.state().c_str(),
                        disc.sessionCount(), blocks, static_cast<double>(blocks) * kBlockSize / 1048576.0);
        if (disc.formatted) medium += " formatted";
      }
      FaultSetting f = d.fault();
      // The server names a drive by its device file, as the lab made it.
      std::string serverNo;
      if (server) {
        serverNo = " server=?";
        if (numbers) {
          // The key is the device name without its directory: drive 1 is looked up as sr1, an IDE
          // drive with the letter d as hdd. A name the server does not list gives server=-, which
          // differs from the server=? of a failed query.
          auto it = numbers->find(c.ide ? std::string("hd") + c.ide : "sr" + std::to_string(i));
          serverNo = it == numbers->end() ? " server=-" : " server=" + std::to_string(it->second);
        }
      }
      outf("%d dev=%s %s %s '%s' tray=%s medium=%s fault=%s%s%s\n", i, address.c_str(), device.c_str(),
           c.writer ? "writer" : "reader", c.displayName().c_str(), d.trayOpen() ? "open" : "closed", medium.c_str(),
           faultName(f.fault), f.once ? " (once)" : "", serverNo.c_str());
    }
  }

  void insert() {
    auto from = option("--from");
    bool keepOpen = flag("--open");
    expectArgs(2, "insert DRIVE MEDIUM [--from IMAGE] [--open]");
    requireLab();
    int n = driveArg(args_[0]);
    auto kind = parseMediumKind(args_[1]);
    if (!kind) throw UsageFailure{"unknown medium \"" + args_[1] + "\" (one of " + mediumKindNames() + ")"};
    // A pressed disc cannot be blank, so its content must come from an image.
    if (!mediumType(*kind).recordable && !from)
      throw UsageFailure{std::string("a ") + mediumType(*kind).name + " is pressed with data: give --from IMAGE"};
    // The image is checked before the drive is locked, so a wrong path leaves the disc now in the
    // drive alone.
    if (from && !pathExists(*from)) throw Failure("no image " + *from);
    if (from && isDirectory(*from)) throw Failure(*from + " is a directory, not an image");
    Drive d(lab_, n);
    lockDrive(d);
    d.putIn(*kind, from.value_or(""), keepOpen, true);
    outf("drive %d: %s %s inserted\n", n, mediumType(*kind).name, d.disc().state().c_str());
  }

  void eject() {
    expectArgs(1, "eject DRIVE");
    requireLab();
    Drive d(lab_, driveArg(args_[0]));
    lockDrive(d);
    d.takeOut();
    outf("drive %d: tray open, no medium\n", d.number());
  }

  void reinsert() {
    // Gives the optional DISC an empty place so that one expectArgs(2) covers both forms. With no
    // argument at all nothing is added, and the usage message follows.
    if (args_.size() == 1) args_.push_back("");
    expectArgs(2, "reinsert DRIVE [DISC]");
    requireLab();
    Drive d(lab_, driveArg(args_[0]));
    lockDrive(d);
    std::vector<std::string> kept = d.ejectedDiscs();
    if (kept.empty()) throw Failure(format("drive %d has no ejected disc to put back", d.number()));
    // The list runs from oldest to newest, so its last entry is the disc that left most recently.
    std::string name = args_[1].empty() ? kept.back() : args_[1];
    // The name must match an entry of the list exactly, so putBack() is given only names that
    // ejectedDiscs() returned.
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
      std::string list;
      for (const std::string& k : kept) list += " " + k;
      throw Failure(format("drive %d has no ejected disc %s; it keeps (oldest first):%s", d.number(), name.c_str(),
                           list.c_str()));
    }
    std::string state = d.putBack(name);
    outf("drive %d: %s %s (disc %s) put back\n", d.number(), mediumType(d.disc().kind).name, state.c_str(),
         name.c_str());
  }

  void load() {
    expectArgs(1, "load DRIVE");
    requireLab();
    Drive d(lab_, driveArg(args_[0]));
    lockDrive(d);
    d.closeTray();
    outf("drive %d: tray closed\n", d.number());
  }

  void autoload() {
    expectArgs(1, "autoload on|off");
    requireLab();
    if (args_[0] != "on" && args_[0] != "off") throw UsageFailure{"usage: ardsim autoload on|off"};
    // saveSettings() takes the whole set, so the current one is read first and a single field
    // changed; starting from a default LabSettings would reset the speed.
    LabSettings s = lab_.settings();
    s.autoload = args_[0] == "on";
    lab_.saveSettings(s);
    outf("autoload %s\n", args_[0].c_str());
  }

  void fault() {
    bool once = flag("--once");
    expectArgs(2, "fault DRIVE KIND [--once] | fault DRIVE clear");
    requireLab();
    Drive d(lab_, driveArg(args_[0]));
    // A fresh FaultSetting means no fault, which is what "clear" stores. Otherwise the kind is
    // filled in, and --once matters only then.
    FaultSetting f;
    if (args_[1] != "clear") {
      auto kind = parseFault(args_[1]);
      if (!kind) throw UsageFailure{"unknown fault \"" + args_[1] + "\" (one of " + faultNames() + ")"};
      f.fault = *kind;
      f.once = once;
    }
    d.setFault(f);
    outf("drive %d: fault %s%s\n", d.number(), faultName(f.fault), f.once ? " (once)" : "");
  }

  void speed() {
    expectArgs(1, "speed fast|unlimited|real|FACTOR");
    requireLab();
    auto v = parseSpeed(args_[0]);
    if (!v) throw UsageFailure{"bad speed \"" + args_[0] + "\" (fast, unlimited, real or a positive factor)"};
    // Read first for the same reason as in autoload(): the autoload setting has to survive a
    // change of speed.
    LabSettings s = lab_.settings();
    s.speed = *v;
    lab_.saveSettings(s);
    outf("speed %s\n", speedText(s.speed).c_str());
  }

  // The arguments not yet consumed; run(), option() and flag() shorten it.
  std::vector<std::string> args_;
  Lab lab_;
};

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  // The object is built inside the try block, so an exception from finding the lab is reported
  // like one from a command.
  try {
    sim::Ardsim ardsim(std::vector<std::string>(argv + 1, argv + argc));
    return ardsim.run();
  } catch (const sim::UsageFailure& e) {
    sim::errf("ardsim: %s\n(ardsim help lists the commands)\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    sim::errf("ardsim: %s\n", e.what());
    return 1;
  }
}
