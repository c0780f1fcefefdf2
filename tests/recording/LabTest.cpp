// The recording steps against the virtual drive lab: the lab's programs
// take the place of cdrecord, cdrdao, growisofs, dvd+rw-format and
// dvd+rw-mediainfo, real genisoimage builds the images (through the
// internal mkisofs wrapper) and ARDverify reads the discs back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "RecordingFixture.h"
#include "common/Directory.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "recording/Blanking.h"
#include "recording/CdWriting.h"
#include "recording/Discovery.h"
#include "recording/MediumCheck.h"
#include "recording/MediumInspection.h"
#include "recording/Verify.h"

namespace {

// Where the lab's programs are: below $ARD_PREFIX once installed, else in
// the build tree next to this test.
struct LabPrograms {
  std::string ardsim;
  std::string tools;    // cdrecord-dummy, ..., the mkisofs wrapper
  std::string helpers;  // ARDverify, ARDrootGate, setScheduler

  static LabPrograms find() {
    LabPrograms p;
    if (const char* prefix = std::getenv("ARD_PREFIX")) {
      std::string bin = std::string(prefix) + "/lib/ardentis/bin";
      if (pathExists(bin + "/cdrecord-dummy") && pathExists(std::string(prefix) + "/bin/ardsim"))
        return {std::string(prefix) + "/bin/ardsim", bin, bin};
    }
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return p;
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));  // <build>/tests
    std::string build = dir.substr(0, dir.rfind('/'));
    p.ardsim = build + "/sim/ardsim";
    p.tools = build + "/sim";
    p.helpers = build + "/helpers";
    return p;
  }
  bool complete() const {
    for (const char* tool : {"cdrecord-dummy", "cdrdao-dummy", "growisofs-dummy", "dvd+rw-format-dummy",
                             "dvd+rw-mediainfo-dummy", "mkisofs"})
      if (!pathExists(tools + "/" + tool)) return false;
    return pathExists(ardsim) && pathExists(helpers + "/ARDverify");
  }
};

class Lab : public rectest::Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    programs = LabPrograms::find();
    if (!programs.complete()) GTEST_SKIP() << "the drive lab is not built (" << programs.tools << ")";
    ::setenv("ARDSIM_DIR", path("lab").c_str(), 1);
    ::setenv("ARDENTIS_DEV_ROOT", path("lab/dev").c_str(), 1);
    ardsim({"init"});
    ardsim({"speed", "fast"});
  }

  // Runs ardsim; its output.
  std::string ardsim(const std::vector<std::string>& args, int expectedResult = 0) {
    Process p(String(programs.ardsim));
    for (const auto& a : args) p.addArg(a);
    p.start();
    std::string out;
    while (const char* line = p.readLine()) out += std::string(line) + "\n";
    EXPECT_EQ(p.getResult(), expectedResult) << out;
    return out;
  }

  // The configuration the daemon has on the lab; discovery finds its three
  // drives: the reader first (index 0), then lab drives 0 and 1. The
  // calling thread holds lab drive 0 (writer 1).
  void start(const std::string& extra = "") {
    std::string t = programs.tools + "/";
    std::string h = programs.helpers + "/";
    open("simulation on\ncdrecordSimulationPath " + t + "cdrecord-dummy\ncdrdaoSimulationPath " + t +
             "cdrdao-dummy\ngrowisofsSimulationPath " + t + "growisofs-dummy\ndvd+rw-formatSimulationPath " + t +
             "dvd+rw-format-dummy\ndvd+rw-mediainfoPath " + t + "dvd+rw-mediainfo-dummy\nmkisofsInternalPath " + t +
             "mkisofs\nverifySimulationPath " + h + "ARDverify\nrootGatePath " + h + "ARDrootGate\nsetSchedulerPath " +
             h + "setScheduler\n" + extra,
         {});
    discoverWriters(config());
    ASSERT_EQ(config().writerCount(), 3);
    hold(1);
    server->readerIndex = 0;
  }

  void hold(int index) {
    for (int i = 0; i < kMaxWriters; ++i) {
      WriterState& w = writerTable().at(i);
      w.ownerThread = 0;
      w.ownerConnection = 0;
      w.state = kFree;
      w.percent = 0;
    }
    WriterState& w = writerTable().at(index);
    w.ownerThread = static_cast<int>(sys::threadId());
    w.ownerConnection = server->connectionNo;
    w.state = kReserved;
    w.medium = MediumInfo();
    held = index;
  }
  MediumInfo& heldMedium() { return writerTable().at(held).medium; }
  WriterState& heldWriter() { return writerTable().at(held); }
  std::string device(int labDrive) { return path("lab/dev/sr" + std::to_string(labDrive)); }

  // What the burn job does before it writes: learn about the medium.
  void inspect() {
    inspection::atipQuery(job(held));
    server->readTOC(job(held));
  }

  // Builds and writes the open session's data track to a CD.
  void burnData() {
    inspect();
    cdwriting::run_mkisofs(job(held));
    cdwriting::writeCD(job(held));
  }

  // ARDverify's verdict on dir against the disc in lab drive n: 0 when
  // every file of dir is in the disc's last session with the same bytes.
  int compare(const std::string& dir, int labDrive) {
    Process v(String(programs.helpers + "/ARDverify"));
    v.addArg(dir);
    v.addArg(device(labDrive));
    return v.run();
  }

  LabPrograms programs;
  int held = 0;
};

}  // namespace

TEST_F(Lab, DiscoveryFindsTheLabDrives) {
  start();
  std::vector<Writer> w = config().writers();
  EXPECT_EQ(w[0].address, "0,2,0");
  EXPECT_EQ(w[0].device, device(2)) << "today's wodim wants the device file";
  EXPECT_EQ(w[0].key, "device.TOSHIBADVD-ROMSD-R2102-1");
  EXPECT_EQ(w[0].capabilities, "");
  EXPECT_EQ(w[1].address, "0,0,0");
  EXPECT_EQ(w[1].device, device(0));
  EXPECT_EQ(w[1].key, "device.OptiarcDVDRWAD-7560A-1");
  EXPECT_EQ(w[2].key, "device.OptiarcDVDRWAD-7560A-2");
  EXPECT_EQ(w[1].capabilities, "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, ");
  EXPECT_EQ(w[1].rawDevice, device(0));
  EXPECT_EQ(w[0].rawDevice, device(2));
  EXPECT_EQ(w[1].displayName, "Optiarc DVD RW AD-7560A DX09");
}

TEST_F(Lab, DataCdOnTheFlyAndThroughTheImageFile) {
  for (bool onTheFly : {true, false}) {
    SCOPED_TRACE(onTheFly ? "on the fly" : "image file");
    start(onTheFly ? "" : "imageOnTheFly off\n");
    ardsim({"insert", "0", "CD-R"});
    dataSession({{"a.txt", std::string(200000, 'a')}, {"docs/b.txt", "bee\n"}});
    burnData();
    replies->stop();
    EXPECT_TRUE(replies->has("HINT CD was closed"));
    EXPECT_FALSE(replies->starting("HINT capacity ").empty());
    EXPECT_FALSE(replies->starting("HINT Track 01: ").empty());
    EXPECT_EQ(compare(firstTrack(), 0), 0) << "the disc holds the files";
    EXPECT_EQ(heldMedium().singleSession, 1);
    struct stat st {};
    EXPECT_EQ(::stat(path("spool/cdimage1.iso").c_str(), &st) == 0 && st.st_size > 0, !onTheFly);

    verification::verify(job(held));  // passes: no exception
    EXPECT_EQ(heldWriter().state.load(), kVerifying);
  }
}

TEST_F(Lab, AudioFromWavTracks) {
  start();
  ardsim({"insert", "0", "CD-R"});
  dataSession({});
  for (const char* name : {"track001.wav", "track002.wav"}) {
    Process sox("/usr/bin/sox");
    for (const char* a : {"-n", "-r", "44100", "-b", "16", "-c", "2"}) sox.addArg(a);
    sox.addArg(server->session->path() + "/" + name);
    for (const char* a : {"synth", "2", "sine", "440"}) sox.addArg(a);
    ASSERT_EQ(sox.run(), 0);
  }
  server->options.DAO = 1;
  inspect();
  cdwriting::writeCD(job(held));
  replies->stop();
  EXPECT_TRUE(replies->has("HINT CD was closed"));
  // Two tracks of two seconds of CD audio each.
  std::vector<long long> sizes;
  for (const std::string& name : sys::entriesOf(path("lab/drives/0/audio"))) {
    struct stat st {};
    if (name[0] != '.' && ::stat((path("lab/drives/0/audio/") + name).c_str(), &st) == 0) sizes.push_back(st.st_size);
  }
  EXPECT_EQ(sizes, (std::vector<long long>{2 * 176400, 2 * 176400}));
}

TEST_F(Lab, MultisessionAppendCarriesTheFirstSession) {
  start();
  ardsim({"insert", "0", "CD-R"});
  dataSession({{"first.txt", "one\n"}}, "first");
  server->options.closeCD = 0;
  burnData();
  std::string firstTrackDir = firstTrack();

  // A new job on the same disc: the medium info starts afresh.
  server->session.reset();
  heldMedium() = MediumInfo();
  dataSession({{"second.txt", "two\n"}}, "second");
  server->options.closeCD = 0;
  burnData();
  replies->stop();
  EXPECT_FALSE(replies->starting("HINT msinfo ").empty());
  EXPECT_GT(heldMedium().nextWritable, 0);

  // Both sessions' files are in the last session.
  std::string both = path("both");
  rectest::writeFile(both + "/first.txt", "one\n");
  rectest::writeFile(both + "/second.txt", "two\n");
  EXPECT_EQ(compare(both, 0), 0);
  EXPECT_EQ(compare(firstTrackDir, 0), 0);
}

TEST_F(Lab, DvdWrites) {
  for (const char* kind : {"DVD+RW", "DVD-R", "DVD+R"}) {
    SCOPED_TRACE(kind);
    start();
    ardsim({"insert", "0", kind});
    dataSession({{"a.txt", std::string(100000, 'd')}});
    mediumcheck::runMediainfo(job(held));
    EXPECT_EQ(heldMedium().mediumType, kind);
    EXPECT_EQ(heldMedium().blank, 1);
    server->writeDVD(job(held));
    EXPECT_EQ(compare(firstTrack(), 0), 0);
    replies->stop();
    EXPECT_TRUE(replies->has("HINT growisofs started"));
    EXPECT_FALSE(replies->starting("HINT capacity ").empty());
    verification::verify(job(held));
  }
}

TEST_F(Lab, Blanking) {
  for (const char* mode : {"fast", "all"}) {
    SCOPED_TRACE(mode);
    start();
    ardsim({"insert", "0", "CD-RW"});
    dataSession({{"a.txt", "old data\n"}});
    burnData();
    ASSERT_EQ(ardsim({"status"}).find("CD-RW blank"), std::string::npos);
    inspect();
    server->run_cdrecordBlank(job(held), mode);
    EXPECT_EQ(heldMedium().blank, 1);
    EXPECT_NE(ardsim({"status"}).find("medium=CD-RW blank"), std::string::npos) << ardsim({"status"});
  }
  // A written CD-R cannot be blanked.
  start();
  ardsim({"insert", "0", "CD-R"});
  dataSession({{"a.txt", "data\n"}});
  burnData();
  inspect();
  EXPECT_NE(failureOf([&] { server->run_cdrecordBlank(job(held), "fast"); }), "<none>");
  EXPECT_NE(heldMedium().blank, 1);
}

TEST_F(Lab, DvdBlanking) {
  start();
  ardsim({"insert", "0", "DVD+RW"});
  dataSession({{"a.txt", "dvd data\n"}});
  mediumcheck::runMediainfo(job(held));
  server->writeDVD(job(held));
  std::string dir = firstTrack();
  ASSERT_EQ(compare(dir, 0), 0);
  server->session.reset();
  for (const char* mode : {"fast", "all"}) {
    SCOPED_TRACE(mode);
    server->options.medium = "DVD+RW";
    server->run_cdrecordBlank(job(held), mode);
    EXPECT_NE(compare(dir, 0), 0) << "the files are gone";
  }
}

TEST_F(Lab, Copies) {
  // The master: an image of a data folder in the reading drive.
  start();
  std::string master = path("master");
  rectest::writeFile(master + "/m.txt", std::string(50000, 'm'));
  Process iso("/usr/bin/genisoimage");
  for (const char* a : {"-quiet", "-R", "-o"}) iso.addArg(a);
  iso.addArg(path("master.iso"));
  iso.addArg(master);
  ASSERT_EQ(iso.run(), 0);
  ardsim({"insert", "2", "CD-ROM", "--from", path("master.iso")});

  for (bool cdrdao : {true, false}) {
    SCOPED_TRACE(cdrdao ? "cdrdao" : "cdrecord");
    start();
    ardsim({"insert", "0", "CD-R"});
    inspect();
    if (cdrdao)
      copying::run_cdrdaoCopy(job(held));
    else
      copying::run_cdrecordCopy(job(held));
    EXPECT_EQ(compare(master, 0), 0) << "the copy holds the master's files";
    if (cdrdao) {
      EXPECT_EQ(heldMedium().track1IsData, 1);
    }
    verification::verify(job(held));
  }
}

TEST_F(Lab, FaultsAndTheirFailureTexts) {
  struct Case {
    const char* fault;
    const char* failure;  // nullptr: any failure
  } cases[] = {
      {"write-error", "write error"},
      {"no-fit", "may not fit"},
      {"low-speed", "Trying to use high speed medium on low speed writer."},
      {"die", "unknown cdrecord error"},
      {"not-ready", "logical unit is in process of becoming ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    start();
    ardsim({"insert", "0", "CD-R"});
    ardsim({"fault", "0", c.fault});
    // Large enough for the fault to strike in the middle of the write.
    dataSession({{"a.txt", std::string(4 << 20, 'f')}});
    std::string failure = failureOf([&] { burnData(); });
    if (c.failure) {
      EXPECT_EQ(failure, c.failure);
    } else {
      EXPECT_NE(failure, "<none>");
    }
    EXPECT_NE(failure, "restartWithoutMulti");
  }

  // A corrupted disc fails its verification with the count of bad files.
  start();
  ardsim({"insert", "0", "CD-R"});
  ardsim({"fault", "0", "corrupt"});
  dataSession({{"a.txt", std::string(100000, 'c')}});
  burnData();
  std::string failure = failureOf([&] { verification::verify(job(held)); });
  EXPECT_NE(failure.find(" verify errors"), std::string::npos) << failure;

  // growisofs fails with the drive's sense line.
  start();
  ardsim({"insert", "0", "DVD+R"});
  ardsim({"fault", "0", "write-error"});
  dataSession({{"a.txt", std::string(4 << 20, 'g')}});
  mediumcheck::runMediainfo(job(held));
  failure = failureOf([&] { server->writeDVD(job(held)); });
  EXPECT_EQ(failure.rfind(":-[ WRITE@LBA=", 0), 0u) << failure;
}
