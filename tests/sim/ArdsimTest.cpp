// ardsim: the lab's layout, the operator's commands and what they leave in
// the lab when they fail.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "SimHarness.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

// Runs ardsim and the burning programs as commands against a simulated drive lab, then checks exit
// statuses, printed text and the files the lab holds. The tests count on starting with drives 0
// and 1 as empty writers and drive 2 as an empty reader. Commands change that state, and later
// checks in the same test read it back through statusLine() or the device files, so the order of
// calls within a test matters. Calls that are expected to fail pass true as the second argument.
class Ardsim : public LabTest {};

TEST_F(Ardsim, InitMakesTwoWritersAndAReaderWithEmptyDeviceFiles) {
  Result r = ardsim({"status"});
  std::vector<std::string> lines = r.lines();
  // One line of lab-wide settings plus one for each of the three drives. It is an ASSERT because
  // lines[0] is read next.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_NE(lines[0].find("speed fast, autoload off"), std::string::npos);
  struct Case {
    int n;
    const char* kind;
    const char* model;
  } cases[] = {{0, "writer", "'Optiarc DVD RW AD-7560A DX09'"},
               {1, "writer", "'Optiarc DVD RW AD-7560A DX09'"},
               {2, "reader", "'TOSHIBA DVD-ROM SD-R2102 1A15'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string line = statusLine(c.n);
    EXPECT_NE(line.find(std::string("dev=0,") + std::to_string(c.n) + ",0 " + dev(c.n)), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + c.kind + " " + c.model), std::string::npos) << line;
    EXPECT_NE(line.find("tray=closed medium=none fault=none"), std::string::npos) << line;
    // A drive without a medium still has its device file, at length zero. The tests use that size
    // as the sign of an empty drive.
    EXPECT_EQ(fileSize(dev(c.n)), 0);
  }
}

TEST_F(Ardsim, InitWithIdeDrivesFillsProcAndDevNames) {
  // A lab is already in place here, so init needs --force. One writer and one reader become drives
  // 0 and 1, which is why asking for drive 2 below gives an empty line.
  ardsim({"init", "--force", "--writers", "1", "--readers", "1", "--ide"});
  EXPECT_NE(statusLine(0).find("dev=ATAPI:0,0,0 " + dev(0) + " (hdc) writer"), std::string::npos);
  EXPECT_NE(statusLine(1).find("dev=ATAPI:0,1,0 " + dev(1) + " (hdd) reader"), std::string::npos);
  EXPECT_EQ(readFile(lab() + "/proc/ide/hda/media"), "disk\n");
  EXPECT_EQ(readFile(lab() + "/proc/ide/hdc/media"), "cdrom\n");
  // Only the first nine characters are compared, so whatever follows the driver name may change
  // freely.
  EXPECT_EQ(readFile(lab() + "/proc/ide/hdd/driver").substr(0, 9), "ide-cdrom");
  // Both paths are resolved first, so the check holds if either name is a link, as long as they
  // end at the same file.
  EXPECT_EQ(fs::canonical(lab() + "/dev/hdd"), fs::canonical(dev(1)));
  EXPECT_EQ(statusLine(2), "");
}

TEST_F(Ardsim, InitKeepsAnExistingLabUnlessForced) {
  ardsim({"insert", "0", "CD-R"});
  // Refused without --force, and the disc inserted just before must still be there. That shows the
  // refusal comes before anything in the lab is touched.
  Result r = ardsim({"init", "--writers", "5"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has("already exists")) << r.out;
  EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos);
  // Forcing builds the lab anew: four writers take numbers 0 to 3, and the CD-R that was in drive
  // 0 is gone.
  ardsim({"init", "--force", "--writers", "4", "--readers", "0"});
  EXPECT_NE(statusLine(3).find("writer"), std::string::npos);
  EXPECT_NE(statusLine(0).find("medium=none"), std::string::npos);
}

TEST_F(Ardsim, AddsDrivesWithTheirModel) {
  // New drives take the next free number, so after drives 0 to 2 this one is 3 and the later ones
  // are 4 and 5. A model name that is not a known drive gets the ARDSIM vendor and revision 1.00.
  Result r = ardsim({"add", "writer", "--model", "CDRW-9000"});
  EXPECT_TRUE(r.has("drive 3: writer 'ARDSIM CDRW-9000 1.00'")) << r.out;
  ardsim({"add", "reader"});
  EXPECT_NE(statusLine(4).find("reader 'TOSHIBA DVD-ROM SD-R2102 1A15'"), std::string::npos);
  EXPECT_EQ(fileSize(dev(4)), 0);
  // The models of real drives, by the name they report.
  Result sony = ardsim({"add", "writer", "--model", "dvd rw aw-g170s"});
  EXPECT_TRUE(sony.has("drive 5: writer 'SONY DVD RW AW-G170S 1.72'")) << sony.out;
  Result wrongKind = ardsim({"add", "reader", "--model", "DVD RW AW-G170S"}, true);
  EXPECT_EQ(wrongKind.status, 2);
  EXPECT_TRUE(wrongKind.has("is a writer")) << wrongKind.out;
  Result models = ardsim({"models"});
  EXPECT_TRUE(
      models.has("writer 'HL-DT-ST RW/DVD GCC-4240N 0213' writes: CD-R CD-RW; reads CDs and DVDs "
                 "(wodim/write-audio-sao-9tracks-gcc4240n-ubuntu2005.txt)"))
      << models.out;
  EXPECT_TRUE(models.has("reader 'TOSHIBA DVD-ROM SD-R2102 1A15' writes: nothing")) << models.out;
}

TEST_F(Ardsim, RefusesBadCommandsAndLeavesTheLabAsItWas) {
  writeFile(scratch("big.iso"), "");
  ::truncate(scratch("big.iso").c_str(), 800LL * 1024 * 1024);
  writeFile(scratch("small.iso"), std::string(4096, 'x'));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, 2, "unknown command"},
      {{}, 2, "no command given"},
      {{"insert", "0", "LP"}, 2, "unknown medium \"LP\""},
      {{"insert", "0", "CD-ROM"}, 2, "give --from IMAGE"},
      {{"insert", "0", "CD-R", "--from", "/nonexistent.iso"}, 1, "no image /nonexistent.iso"},
      {{"insert", "0", "CD-R", "--from", scratch("big.iso")}, 1, "does not fit on a CD-R"},
      {{"insert", "7", "CD-R"}, 1, "no drive 7"},
      {{"insert", "0,9,0", "CD-R"}, 1, "no drive 0,9,0"},
      {{"insert", "0"}, 2, "usage: ardsim insert"},
      {{"insert", "0", "CD-R", "--bogus"}, 2, "unknown option --bogus"},
      {{"eject"}, 2, "usage: ardsim eject"},
      {{"add", "burner"}, 2, "a writer or a reader"},
      {{"add", "writer", "--model", "A MODEL NAME THAT IS FAR TOO LONG"}, 2, "1 to 16 characters"},
      {{"add", "writer", "--model", "quo'te"}, 2, "printable"},
      {{"add", "writer", "--model"}, 2, "--model needs a value"},
      {{"fault", "0", "meltdown"}, 2, "unknown fault \"meltdown\""},
      {{"speed", "-3"}, 2, "bad speed"},
      {{"speed", "ludicrous"}, 2, "bad speed"},
      {{"autoload", "maybe"}, 2, "autoload on|off"},
      {{"init", "--force", "--writers", "x"}, 2, "bad number of writers"},
      {{"init", "--force", "--writers", "15", "--readers", "6"}, 2, "at most 20 drives"},
  };
  // Puts known data in drive 0 before the table runs. Several cases aim an insert at this drive,
  // and a command that ejected the old disc before checking its arguments would show up in the
  // comparisons after the loop.
  ardsim({"insert", "0", "CD-R", "--from", scratch("small.iso")});
  Result before = ardsim({"status"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Result r = ardsim(c.args, true);
    // Status 2 stands for a command that is wrong in itself, such as an unknown option or 15 + 6 =
    // 21 drives where 20 is the limit. Status 1 stands for a well-formed command that the lab or
    // the image cannot satisfy, such as drive 7.
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.has(c.message)) << r.out;
  }
  // The init cases carry --force, so this also proves that bad counts are refused before the old
  // lab is removed.
  EXPECT_EQ(ardsim({"status"}).out, before.out);
  EXPECT_EQ(readFile(dev(0)), std::string(4096, 'x'));
}

TEST_F(Ardsim, CommandsWithoutALabSayHowToMakeOne) {
  Command c = command(Tools::ardsim(), {"status"});
  // Overwrites the first environment entry instead of adding one, so it relies on command() having
  // filled that slot and on the program not needing what stood there.
  c.env[0] = "ARDSIM_DIR=" + scratch("nowhere");
  Result r = run(c);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has("no drive lab in " + scratch("nowhere"))) << r.out;
  EXPECT_TRUE(r.has("ardsim init")) << r.out;
}

TEST_F(Ardsim, InsertEjectAndLoadMoveDiscsThroughTheDrive) {
  // 6244 bytes: three full blocks and 100 bytes of a fourth. The disc must therefore report 4
  // blocks and hold 8192 bytes, the last 1948 of them zero.
  std::string image(3 * 2048 + 100, 'i');
  writeFile(scratch("x.iso"), image);
  ardsim({"insert", "1", "CD-R", "--from", scratch("x.iso")});
  EXPECT_NE(statusLine(1).find("tray=closed medium=CD-R closed sessions=1 blocks=4"), std::string::npos)
      << statusLine(1);
  std::string onDisc = readFile(dev(1));
  ASSERT_EQ(onDisc.size(), 4u * 2048);  // whole blocks, zero padded
  EXPECT_TRUE(sameBytes(onDisc.substr(0, image.size()), image));
  EXPECT_EQ(onDisc.substr(image.size()), std::string(4 * 2048 - image.size(), '\0'));

  ardsim({"eject", "1"});
  EXPECT_NE(statusLine(1).find("tray=open medium=none"), std::string::npos) << statusLine(1);
  EXPECT_EQ(fileSize(dev(1)), 0);
  // The disc that left the drive is kept with its data.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(lab() + "/drives/1/ejected")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(sameBytes(readFile((kept[0] / "disc.img").string()), onDisc));
  EXPECT_NE(readFile((kept[0] / "medium.conf").string()).find("medium=CD-R"), std::string::npos);

  // Closing the tray does not bring the ejected disc back; the drive is closed and empty. Only
  // reinsert returns a kept disc.
  ardsim({"load", "1"});
  EXPECT_NE(statusLine(1).find("tray=closed medium=none"), std::string::npos);
  // With --open the session is left appendable, where the same image without it gave a closed disc
  // above.
  ardsim({"insert", "1", "DVD+R", "--from", scratch("x.iso"), "--open"});
  EXPECT_NE(statusLine(1).find("medium=DVD+R appendable sessions=1"), std::string::npos) << statusLine(1);
  ardsim({"insert", "sr1", "DVD-RW"}, true);  // device names are not drive numbers
  // The full device path does select a drive. The insert also replaces the disc already loaded,
  // with no eject in between.
  ardsim({"insert", dev(1), "DVD-RW"});
  EXPECT_NE(statusLine(1).find("medium=DVD-RW blank"), std::string::npos);
}

TEST_F(Ardsim, ReinsertPutsAnEjectedDiscBackWithItsSessionsAndAudio) {
  Result none = ardsim({"reinsert", "0"}, true);
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.has("drive 0 has no ejected disc to put back")) << none.out;

  // Two sessions, the first of them audio: the layout must survive the trip.
  std::string wav = scratch("a.wav");
  ASSERT_EQ(
      run(command(Tools::sox, {"-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "300"})).status,
      0);
  // The -multi burn leaves the disc open, so that burnImage() can add the data session after the
  // audio one.
  ardsim({"insert", "0", "CD-R"});
  ASSERT_EQ(tool(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "-multi", "-pad", wav}).status, 0);
  ASSERT_EQ(burnImage(0, makeImage("one.iso", makeTree("one", {{"a.txt", "first"}}))).status, 0);
  std::string before = statusLine(0);
  std::string toc = tool(Tools::cdrecord(), {"dev=0,0,0", "-toc"}).out;
  std::string bytes = readFile(dev(0));
  ardsim({"eject", "0"});
  ardsim({"insert", "0", "CD-RW"});
  ardsim({"eject", "0"});  // a blank leaves nothing behind to put back

  // Without a name, the disc that comes back is the two-session one, although a blank CD-RW left
  // the drive after it.
  Result r = ardsim({"reinsert", "0"});
  EXPECT_TRUE(r.has("drive 0: CD-R appendable (disc ")) << r.out;
  EXPECT_EQ(statusLine(0), before);
  EXPECT_EQ(tool(Tools::cdrecord(), {"dev=0,0,0", "-toc"}).out, toc);
  EXPECT_TRUE(sameBytes(readFile(dev(0)), bytes));
  // The disc is moved back, not copied, so nothing may stay behind in the ejected directory.
  EXPECT_TRUE(fs::is_empty(lab() + "/drives/0/ejected"));
  // One second of 16-bit stereo at 44100 Hz is 176,400 bytes. That is exactly 75 audio sectors of
  // 2352 bytes, so -pad adds nothing, and the exact size also shows that no WAV header is stored.
  EXPECT_EQ(fs::file_size(*fs::directory_iterator(lab() + "/drives/0/audio")), 44100u * 4);

  // By name, the current disc going out in exchange; a wrong name lists them.
  ardsim({"insert", "0", "CD-R", "--from", scratch("one.iso")});
  Result wrong = ardsim({"reinsert", "0", "nosuchdisc"}, true);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.has("no ejected disc nosuchdisc; it keeps (oldest first): ")) << wrong.out;
  std::string name = fs::directory_iterator(lab() + "/drives/0/ejected")->path().filename();
  EXPECT_TRUE(ardsim({"reinsert", "0", name}).has("(disc " + name + ") put back"));
  EXPECT_EQ(statusLine(0), before);
  EXPECT_EQ(ardsim({"reinsert", "0", "a", "b"}, true).status, 2);
}

TEST_F(Ardsim, FaultsAndSettingsShowInStatus) {
  ardsim({"fault", "0", "write-error"});
  ardsim({"fault", "2", "not-ready", "--once"});
  ardsim({"speed", "4"});
  ardsim({"autoload", "on"});
  EXPECT_NE(statusLine(0).find("fault=write-error"), std::string::npos);
  EXPECT_NE(statusLine(2).find("fault=not-ready (once)"), std::string::npos);
  // Speed and autoload belong to the whole lab and show in the settings line, while faults are
  // kept per drive.
  EXPECT_TRUE(ardsim({"status"}).has("speed 4, autoload on"));
  ardsim({"fault", "0", "clear"});
  ardsim({"speed", "real"});
  EXPECT_NE(statusLine(0).find("fault=none"), std::string::npos);
  EXPECT_TRUE(ardsim({"status"}).has("speed real, autoload on"));
}

TEST_F(Ardsim, NotReadyOnceIsADriveThatSpinsUpOnce) {
  // The daemon polls a drive that is becoming ready; with --once the next
  // question finds it ready, whichever program asked first.
  ardsim({"insert", "0", "CD-R"});
  ardsim({"insert", "1", "DVD+RW"});
  struct Case {
    const char* name;
    int drive;
    const char* program;
    std::vector<std::string> args;
    const char* notReady;  // what the program says while the drive spins up
  } cases[] = {
      {"test unit ready", 0, Tools::cdrecord(), {"dev=0,0,0", "-inq", "-V"}, "in process of becoming ready"},
      {"reading the disc", 0, Tools::cdrecord(), {"dev=0,0,0", "-toc"}, "in process of becoming ready"},
      {"dvd+rw-mediainfo", 1, Tools::mediaInfo(), {dev(1)}, "Resource temporarily unavailable"},
      {"dvd+rw-format", 1, Tools::dvdFormat(), {dev(1)}, "Resource temporarily unavailable"},
      {"cdrdao", 0, Tools::cdrdao(), {"copy", "--source-device", "0,1,0", "--device", "0,0,0"}, "Unit not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int drive = c.drive;
    ardsim({"fault", std::to_string(drive), "not-ready", "--once"});
    // Only the not-ready wording is compared, not the exit status. The second run may therefore
    // stop for some other reason, as long as it no longer finds the drive spinning up.
    EXPECT_TRUE(tool(c.program, c.args).has(c.notReady));
    EXPECT_NE(statusLine(drive).find("fault=none"), std::string::npos) << statusLine(drive);
    EXPECT_FALSE(tool(c.program, c.args).has(c.notReady));
  }
}

TEST_F(Ardsim, HelpDocumentsTheLabDirectoryAndEveryFault) {
  Result r = ardsim({"help"});
  // The list is kept by hand, so a new fault or command is not covered until its text is added
  // here.
  for (const char* text :
       {"ARDSIM_DIR", "/var/lib/ardsim", "write-error", "not-ready", "hang", "die", "no-fit", "low-speed", "corrupt",
        "autoload on|off", "speed fast|unlimited|real|FACTOR", "insert DRIVE MEDIUM"})
    EXPECT_TRUE(r.has(text)) << text;
}

TEST_F(Ardsim, WaitsForABusyDriveAndThenGivesUp) {
  ardsim({"insert", "0", "CD-R"});
  ardsim({"fault", "0", "hang"});
  writeFile(scratch("a.iso"), std::string(600 * 2048, 'a'));
  Command burn = command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "-v", "-data", scratch("a.iso")});
  Proc p(burn);
  // Waits until the burn is under way. Without this, the eject could reach the drive before
  // cdrecord does and succeed.
  p.readUntil("Operation starts.", 10);
  Result r = ardsim({"eject", "0"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has("drive 0 is busy")) << r.out;
  // Status must answer even while the drive is held, and the hanging burn has not yet changed the
  // medium.
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R blank"), std::string::npos);
  ardsim({"eject", "1"});  // the other drive is free
}

}  // namespace
}  // namespace simtest
