/*
 * Runs discoverWriters against shell scripts that play the drives, and checks the list of writers
 * it leaves in the configuration. A test writes the texts the scripts are to print, creates the
 * device files and loads a configuration; only then does it start the discovery. The scripts read
 * their texts when they are run, so the drives can change between two discoveries without new
 * scripts. Results are read from Config::writers() and from the speed items of the configuration,
 * failures from the message and detail of the exception.
 */
#include <gtest/gtest.h>

#include "RecordingFixture.h"
#include "core/Exception.h"
#include "recording/Discovery.h"

namespace {

// A stand-in cdrecord: "-scanbus" prints scan.txt (scan-atapi.txt for
// dev=ATAPI) and exits with scan.rc; "dev=X -inq" prints inq-X.txt and
// exits with inq-X.rc, X the last part of the device ("sr0" for
// dev=/dev/sr0); "-prcap" and "-v -checkdrive" print prcap-X.txt and
// checkdrive-X.txt, "--devices" devices.txt. ARDrootGate prints ide.txt.
class Discovery : public rectest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    std::string d = path("drives");
    // The whole command line is matched first, since a plain scan names no device. After that $1
    // is cut down to what follows its last slash: dev=/dev/sr0 becomes sr0, while dev=ATAPI:0,1,0
    // has no slash and keeps the whole address. A missing text prints nothing and a missing .rc
    // file counts as 0, so a drive without inquiry() answers successfully but with empty output.
    script("cdrecord", "d='" + d +
                           "'\n"
                           "case \"$*\" in\n"
                           "  'dev=ATAPI -scanbus') cat \"$d/scan-atapi.txt\" 2>/dev/null; exit 0 ;;\n"
                           "  -scanbus) cat \"$d/scan.txt\"; exit $(cat \"$d/scan.rc\" 2>/dev/null || echo 0) ;;\n"
                           "  --devices) cat \"$d/devices.txt\" 2>/dev/null; exit 0 ;;\n"
                           "esac\n"
                           "dev=${1#dev=}\n"
                           "dev=${dev##*/}\n"
                           "case \"$2\" in\n"
                           "  -prcap) cat \"$d/prcap-$dev.txt\" 2>/dev/null; exit 0 ;;\n"
                           "  -v) cat \"$d/checkdrive-$dev.txt\" 2>/dev/null; exit 0 ;;\n"
                           "esac\n"
                           "cat \"$d/inq-$dev.txt\" 2>/dev/null\n"
                           "exit $(cat \"$d/inq-$dev.rc\" 2>/dev/null || echo 0)");
    script("gate", "cat '" + d + "/ide.txt' 2>/dev/null; exit 0");
  }

  // Writes the exit code on every call, so that a failing code from an earlier round of a loop
  // does not linger.
  void scan(const std::string& text, int rc = 0) {
    rectest::writeFile(path("drives/scan.txt"), "scsibus0:\n" + text);
    rectest::writeFile(path("drives/scan.rc"), std::to_string(rc));
  }
  void inquiry(const std::string& device, const char* vendor, const char* model, const char* revision, int rc = 0) {
    rectest::writeFile(path("drives/inq-" + device + ".txt"),
                       std::string("Device type    : Removable CD-ROM\nVendor_info    : '") + vendor +
                           "'\nIdentifikation : '" + model + "'\nRevision       : '" + revision + "'\n");
    rectest::writeFile(path("drives/inq-" + device + ".rc"), std::to_string(rc));
  }
  // The lines in extra follow the fixed ones and must bring their own line ends.
  Config& configure(const std::string& extra = "") {
    return load("simulation on\ncdrecordSimulationPath " + path("bin/cdrecord") + "\nrootGatePath " + path("bin/gate") +
                "\n" + extra);
  }
  // Only adds files: a smaller count in a later call takes none away.
  void devices(int count) {
    for (int i = 0; i < count; ++i) rectest::writeFile(path("dev/sr" + std::to_string(i)), "");
  }
  // Returns the exception's message for the caller to compare and checks the detail itself. An
  // empty hintPart is found in any text, so it leaves the detail unchecked. Without an exception
  // the test has already failed and the result is empty.
  std::string expectFailure(Config& c, const char* hintPart) {
    try {
      discoverWriters(c);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_NE(e.detail.str().find(hintPart), std::string::npos) << e.detail.str();
      return e.message.str();
    }
    return "";
  }
};

// Six bus addresses that must give four entries: the empty slot at 0,4,0 and the hard disk at
// 0,5,0 are dropped. The two equal Plextors are there for the numbering of keys.
const char* const kTwoWritersAndAReader =
    "\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n"
    "\t0,1,0\t  1) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n"
    "\t0,2,0\t  2) 'HL-DT-ST' 'DVDRAM DVD-RW CD-RW' '1.00' Removable CD-ROM\n"
    "\t0,3,0\t  3) 'TOSHIBA ' 'DVD-ROM SD-M1612' '1004' Removable CD-ROM\n"
    "\t0,4,0\t  4) *\n"
    "\t0,5,0\t  5) 'IBM     ' 'DDYS-T36950M    ' 'S96H' Disk\n";

}  // namespace

// The reader comes first although its CD-R speed is 0, then the writers from fast to slow: 24 for
// the DVD writer, 8 for each Plextor. The equal Plextors stay in the order of the scan.
TEST_F(Discovery, KeysSpeedsOrderAndNames) {
  scan(kTwoWritersAndAReader);
  inquiry("sr0", "PLEXTOR ", "CD-R   PX-W4824A", "1.04");
  inquiry("sr1", "PLEXTOR ", "CD-R   PX-W4824A", "1.04");
  inquiry("sr2", "HL-DT-ST", "DVDRAM DVD-RW CD-RW", "1.00");
  inquiry("sr3", "TOSHIBA ", "DVD-ROM SD-M1612", "1004");
  devices(4);
  // The DVD writer is the fastest CD-R writer.
  Config& c = configure("device.HL-DT-STDVDRAMDVD-RWCD-RW-1.CD-R 24\n");
  discoverWriters(c);

  std::vector<Writer> w = c.writers();
  ASSERT_EQ(w.size(), 4u);
  // A key is vendor and model without blanks, then a number that counts drives of the same name,
  // hence -1 and -2 for the Plextors. In speed the first value is for reading, the second for
  // CD-R, the third for CD-RW, and the last four are the DVD kinds.
  struct Expected {
    const char* address;
    const char* key;
    const char* raw;
    const char* name;
    const char* capabilities;
    std::array<int, kMediumCount> speed;
  } expected[] = {
      {"0,3,0",
       "device.TOSHIBADVD-ROMSD-M1612-1",
       "dev/sr3",
       "TOSHIBA DVD-ROM SD-M1612 1004",
       "",
       {16, 0, 0, 0, 0, 0, 0, 0}},
      // Without any report of the drive its name is all there is: a DVD
      // writer's name gets all four DVD kinds.
      {"0,2,0",
       "device.HL-DT-STDVDRAMDVD-RWCD-RW-1",
       "dev/sr2",
       "HL-DT-ST DVDRAM DVD-RW CD-RW 1.00",
       "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, ",
       {16, 24, 4, 0, 2, 2, 2, 2}},
      {"0,0,0",
       "device.PLEXTORCD-RPX-W4824A-1",
       "dev/sr0",
       "PLEXTOR CD-R   PX-W4824A 1.04",
       "CD-R, CD-RW, ",
       {16, 8, 4, 0, 0, 0, 0, 0}},
      {"0,1,0",
       "device.PLEXTORCD-RPX-W4824A-2",
       "dev/sr1",
       "PLEXTOR CD-R   PX-W4824A 1.04",
       "CD-R, CD-RW, ",
       {16, 8, 4, 0, 0, 0, 0, 0}},
  };
  for (size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(i);
    // Addressed by their device files, as today's wodim wants it.
    EXPECT_EQ(w[i].device, path(expected[i].raw));
    EXPECT_EQ(w[i].address, expected[i].address);
    EXPECT_EQ(w[i].key, expected[i].key);
    EXPECT_EQ(w[i].rawDevice, path(expected[i].raw));
    // The padding behind the vendor is gone, but the three blanks inside "CD-R   PX-W4824A" stay;
    // only the key loses them.
    EXPECT_EQ(w[i].displayName, expected[i].name);
    EXPECT_EQ(w[i].capabilities, expected[i].capabilities);
    EXPECT_EQ(w[i].speed, expected[i].speed);
    // Numbered by the place in the sorted list, not by device file: dev/sr3 comes first and gets
    // cdimage0.iso.
    EXPECT_EQ(w[i].imageFile, path("spool/cdimage" + std::to_string(i) + ".iso"));
  }
  // The speeds are ordinary items now, one set per drive.
  EXPECT_EQ(c.getActiveInt(IntKey("device.PLEXTORCD-RPX-W4824A-2.CD-RW")), 4);
  // A kind the drive cannot write reads as speed 0.
  EXPECT_EQ(c.getActiveInt(IntKey("device.PLEXTORCD-RPX-W4824A-2.DVD+R")), 0);
}

TEST_F(Discovery, CopyingIsPossibleWhenADriveReads) {
  struct Case {
    const char* file;
    bool possible;
  };
  const Case cases[] = {
      // The first discovery after a start creates the reading speed: it
      // counts at once, not only from the next reload on.
      {"", true},
      {"device.ASUSDRW-24B1STa-1.CD=32\n", true},
      {"device.ASUSDRW-24B1STa-1.CD=0\n", false},
  };
  // The scan pads the vendor to "ASUS    " and the inquiry does not. The configured key has no
  // blanks at all; if it did not match, the speed of 0 in the last case would have no effect.
  scan("\t1,0,0\t100) 'ASUS    ' 'DRW-24B1ST   a' '1.00' Removable CD-ROM\n");
  inquiry("sr0", "ASUS", "DRW-24B1ST   a", "1.00");
  devices(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    Config& c = configure(k.file);
    discoverWriters(c);
    EXPECT_EQ(c.copyPossible(), k.possible);
    // The second run finds the items and the list left by the first. The answer must not change,
    // and the drive must not be listed twice.
    discoverWriters(c);
    EXPECT_EQ(c.copyPossible(), k.possible);
    EXPECT_EQ(c.writers().size(), 1u) << "the list is built anew";
  }
}

// No inquiry() here: the identification succeeds with empty output. The name says DVD+-RW, so only
// the switched-off support keeps the DVD kinds away.
TEST_F(Discovery, WithoutDvdSupportNoDvdSpeeds) {
  scan("\t0,0,0\t  0) 'HL-DT-ST' 'DVD+-RW GH50N   ' 'B103' Removable CD-ROM\n");
  devices(1);
  Config& c = configure("DVDSupport off\n");
  discoverWriters(c);
  ASSERT_EQ(c.writers().size(), 1u);
  Writer w = c.writers()[0];
  EXPECT_EQ(w.capabilities, "CD-R, CD-RW, ");
  for (const char* medium : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
    EXPECT_EQ(c.getActiveInt(IntKey((std::string("device.HL-DT-STDVD+-RWGH50N-1.") + medium).c_str())), 0) << medium;
  EXPECT_EQ(w.displayName, "HL-DT-ST DVD+-RW GH50N B103") << "no identification: the scan's full name stays";
}

TEST_F(Discovery, Failures) {
  // The message must match in full, the hint only has to occur in the exception's detail.
  struct Case {
    const char* name;
    std::string scanText;
    int rc;
    int devices;
    const char* ide;
    const char* message;
    const char* hint;
  } cases[] = {
      {"nothing found", "\t0,0,0\t  0) *\n", 0, 0, "", "Cannot autodetect a writer.", "simulation mode"},
      {"scan failed", "", 255, 0, "", "Error running \"cdrecord -scanbus\"", "/config/general.html"},
      {"an IDE drive without SCSI emulation", "", 0, 0, "/dev/hdc cdrom ide-cdrom\n/dev/hda disk ide-disk\n",
       "Cannot autodetect a writer.", "Add \"hdc=ide-scsi\" to your kernel boot parameters!"},
      {"no device file", "\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n", 0, 0, "",
       "Cannot find writer 0,0,0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan(c.scanText, c.rc);
    // Rewritten in each round, so that the IDE drive of one case does not give its hint in the
    // next.
    rectest::writeFile(path("drives/ide.txt"), c.ide);
    devices(c.devices);
    Config& cfg = configure();
    EXPECT_EQ(expectFailure(cfg, c.hint), c.message);
    // In the last case the scan does list a drive before the search for its device file fails, yet
    // no entry may be left behind.
    EXPECT_TRUE(cfg.writers().empty());
  }
}

// The identification text is complete, but the exit code of 1 makes the whole discovery fail
// instead of falling back to the name from the scan. The message names the device file, not the
// address 0,0,0.
TEST_F(Discovery, FailingIdentification) {
  scan("\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n");
  inquiry("sr0", "PLEXTOR ", "CD-R   PX-W4824A", "1.04", 1);
  devices(1);
  Config& c = configure();
  EXPECT_EQ(expectFailure(c, ""), "Error running cdrecord dev=" + path("dev/sr0") + " -inq");
}

TEST_F(Discovery, AtapiDrives) {
  // hdc is a CD drive of the IDE bus; the first IDE disk does not count.
  rectest::writeFile(path("drives/ide.txt"), "/dev/hda disk ide-disk\n/dev/hdc cdrom ide-cdrom\n");
  rectest::writeFile(path("proc/ide/hda/media"), "disk\n");
  rectest::writeFile(path("proc/ide/hdc/media"), "cdrom\n");
  rectest::writeFile(path("dev/hdc"), "");
  devices(1);
  scan("\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n");
  rectest::writeFile(path("drives/scan-atapi.txt"),
                     "scsibus0:\n"
                     "\t0,0,0\t  0) 'PLEXTOR ' 'CD-R   PX-W4824A' '1.04' Removable CD-ROM\n"
                     "\t0,1,0\t  1) 'LITE-ON ' 'LTR-52327S      ' 'QS0C' Removable CD-ROM\n");
  inquiry("sr0", "PLEXTOR ", "CD-R   PX-W4824A", "1.04");
  inquiry("ATAPI:0,1,0", "LITE-ON", "LTR-52327S", "QS0C");

  // The round with ATAPI addresses has to come first: the identification for hdc is written only
  // in the second round and would still be there afterwards.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw IDE devices" : "ATAPI addresses");
    if (raw) inquiry("hdc", "LITE-ON", "LTR-52327S", "QS0C");
    Config& c = configure(raw ? "ATAPIRawDeviceSupport on\n" : "");
    discoverWriters(c);
    std::vector<Writer> w = c.writers();
    // The Plextor answers both scans and is kept once.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].device, path("dev/sr0"));
    EXPECT_EQ(w[1].key, "device.LITE-ONLTR-52327S-1");
    // With raw support on, the drive is addressed by the plain /dev/hdc, outside the test's own
    // directory. Otherwise the ATAPI address is used for cdrecord, and only rawDevice names the
    // device file.
    EXPECT_EQ(w[1].device, raw ? "/dev/hdc" : "ATAPI:0,1,0");
    EXPECT_EQ(w[1].rawDevice, raw ? "/dev/hdc" : path("dev/hdc"));
    EXPECT_EQ(w[1].displayName, "LITE-ON LTR-52327S QS0C");
  }
}
