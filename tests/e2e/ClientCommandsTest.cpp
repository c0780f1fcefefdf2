// ardburn's uploads, listings and errors against the installed daemon.
#include <chrono>
#include <fstream>

#include "ClientSupport.h"
#include "core/Sanitizer.h"

using clienttest::ArdburnTest;
using clienttest::readFile;

namespace {

// A PCM WAV file: 44100 Hz, 16 bits, stereo, of the given length.
std::string wav(int seconds) {
  // Writes v low byte first, cutting it to the given number of bytes: le(44100, 4) gives 44 AC 00
  // 00 in hex, le(16, 2) gives 10 00.
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // Two channels of two bytes make 4 bytes a frame, so wav(2) holds 44100 * 4 * 2 = 352800 bytes
  // of samples. The 32-bit count wraps beyond 24347 seconds.
  uint32_t data = 44100u * 4u * static_cast<uint32_t>(seconds);
  // The RIFF size counts all that follows its own eight bytes: 36 bytes of header and the samples,
  // 352836 for wav(2). The samples are zeros, so the file is silent.
  return "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
         le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether the file holds exactly data, read a piece at a time: a second
// copy of a gibibyte, with ThreadSanitizer's shadow of it, does not fit
// beside the first on a small machine.
bool fileHolds(const std::string& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  size_t at = 0;
  // The last piece is usually short: read() then fails but gcount() is above zero, so the piece is
  // still compared. A file that cannot be opened gives no piece at all and equals only empty data.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    size_t n = static_cast<size_t>(in.gcount());
    // A file longer than data fails here, because compare() clips its range at the end of data and
    // the lengths differ. So at never passes data.size(), where compare() would throw.
    if (data.compare(at, n, piece, 0, n) != 0) return false;
    at += n;
  }
  // Catches a file that matched as far as it went but ended early.
  return at == data.size();
}

}  // namespace

TEST_F(ArdburnTest, UploadOfAFolderThenItsSessionAndTheSessionList) {
  auto joe = account("joe", "secret");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The i * 7 term alone repeats every 256 bytes, and swapped blocks of 4096 would look alike. The
  // i / 1000 term moves the pattern on by one every 1000 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
  file("disc/a.txt", "alpha\n", 0640, 1111111111);
  file("disc/sub dir/caf\xc3\xa9 100%.txt", "beta\n");
  file("disc/sub dir/big.bin", big);
  clienttest::fs::create_directories(work_ + "/disc/empty");

  std::vector<std::string> args = joe;
  args.insert(args.end(), {"upload", work_ + "/disc", "--session", "trip 1"});
  e2e::ProgramResult up = ardburn(args);
  ASSERT_EQ(up.status, 0) << up.output;
  // The folders are "sub dir" and "empty"; disc itself is not counted. The files add up to 3145745
  // + 6 + 5 bytes, which is 3.0 in units of 1048576.
  EXPECT_TRUE(contains(up.output, "uploaded 3 files, 2 folders (3.0 MB)")) << up.output;
  EXPECT_TRUE(contains(up.output, "session: trip 1\n")) << up.output;

  // What arrived: every byte, the odd name, the mode and the time.
  std::string stored = findBelow(instance().spoolDir(), "big.bin");
  ASSERT_FALSE(stored.empty()) << "big.bin is not in the spool";
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps three megabytes of binary out of the
  // test's output when it fails.
  EXPECT_TRUE(readFile(stored) == big) << "big.bin differs";
  // The server stores the name in UTF-8 or, when its mkisofs takes no
  // UTF-8 names, in Latin-1.
  std::string odd = findBelow(instance().spoolDir(), "caf\xc3\xa9 100%.txt");
  if (odd.empty()) odd = findBelow(instance().spoolDir(), "caf\xe9 100%.txt");
  ASSERT_FALSE(odd.empty());
  EXPECT_EQ(readFile(odd), "beta\n");
  struct stat st {};
  // If a.txt is nowhere in the spool, the empty path makes stat() fail, and the test stops before
  // it reads an unfilled st.
  ASSERT_EQ(::stat(findBelow(instance().spoolDir(), "a.txt").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1111111111);
  EXPECT_FALSE(findBelow(instance().spoolDir(), "empty").empty());

  args = joe;
  args.insert(args.end(), {"session-info", "trip 1"});
  e2e::ProgramResult info = ardburn(args);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(info.output, "files 3\ntracks 1\n");

  // A second upload of files goes on in the same data track.
  file("more/c.txt", "gamma\n");
  args = joe;
  args.insert(args.end(), {"upload", work_ + "/more/c.txt", "--session", "trip 1"});
  e2e::ProgramResult again = ardburn(args);
  EXPECT_EQ(again.status, 0) << again.output;
  std::string added = findBelow(instance().spoolDir(), "c.txt");
  // This fails too when c.txt was not stored, since an empty path holds no "/track001/".
  EXPECT_NE(added.find("/track001/"), std::string::npos) << added;
  args = joe;
  args.insert(args.end(), {"session-info", "trip 1"});
  EXPECT_EQ(ardburn(args).output, "files 4\ntracks 1\n");

  args = joe;
  args.push_back("sessions");
  e2e::ProgramResult list = ardburn(args);
  EXPECT_EQ(list.status, 0) << list.output;
  // The exact text shows that the second upload joined the session and left no second entry.
  EXPECT_EQ(list.output, "trip 1\n");
}

TEST_F(ArdburnTest, AnAnonymousUploadIsGoneWithItsConnection) {
  file("disc/only-here.txt", "x\n");
  e2e::ProgramResult up = ardburn({"upload", work_ + "/disc"});
  ASSERT_EQ(up.status, 0) << up.output;
  EXPECT_TRUE(contains(up.output, "session: automatic")) << up.output;
  EXPECT_TRUE(contains(up.output, "use --user and --session ID to keep an upload")) << up.output;
  bool gone = false;
  // The client may exit before the server has cleared the session away, so the spool is polled for
  // up to 50 * 100 ms, about five seconds.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = findBelow(instance().spoolDir(), "only-here.txt").empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the anonymous session stayed in the spool";
}

TEST_F(ArdburnTest, ListShowsTheExportFolder) {
  std::string exp = instance().exportDir();
  clienttest::fs::create_directories(exp + "/d");
  testsupport::writeFile(exp + "/notes.txt", "12345");
  testsupport::writeFile(exp + "/song one.wav", wav(2));
  e2e::ProgramResult r = ardburn({"list"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "  d\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "f            5  notes.txt\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "  song one.wav  WAV 0:02\n")) << r.output;
  e2e::ProgramResult empty = ardburn({"list", "d"});
  EXPECT_EQ(empty.status, 0);
  // An empty folder is a success that prints nothing, unlike the missing folder in the error table
  // below.
  EXPECT_EQ(empty.output, "");
}

TEST_F(ArdburnTest, ErrorsCarryTheServersTextAndTheirExitStatus) {
  // The account must exist, or the first row would be answered with "Unknown user" before its
  // password mattered.
  auto joe = account("joe", "secret");
  testsupport::writeFile(work_ + "/wrong.pw", "guess\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Status 1 goes with a request the server turned down, 2 with a command line ardburn does not
  // accept, 3 with a connection that could not be made. The last text stops before the port
  // number, which differs from run to run.
  const Case cases[] = {
      {{"--user", "joe", "--password-file", work_ + "/wrong.pw", "sessions"}, 1, "ardburn: login: Invalid password.\n"},
      {{"--user", "nobody", "--password-file", work_ + "/wrong.pw", "sessions"}, 1, "ardburn: login: Unknown user.\n"},
      {{"list", "no/such/dir"}, 1, "ardburn: list: not a directory\n"},
      {{"list", "../etc"}, 1, "ardburn: list: file name contains /../\n"},
      {{"session-info"}, 2, "ardburn: session-info needs one session id\nTry 'ardburn --help'.\n"},
      {{"burn", "--session", "x"},
       2,
       "ardburn: burning a session uploaded before needs --user: anonymous sessions end with their connection\n"},
      {{"--port", std::to_string(e2e::freeLoopbackPort()), "sessions"},
       3,
       "ardburn: cannot connect to 127.0.0.1 port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    e2e::ProgramResult r = ardburn(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    // Compares only the start, for the sake of the row with the changing port. Output shorter than
    // the expected text still fails.
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << r.output;
  }
}

class ArdburnLargeUpload : public ArdburnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnTest::options();
    // The test sends the server two copies of 1024 MB, so the limits for a session and for the
    // spool are set well above that.
    o.config.push_back("maxMBytesPerSession=2000");
    o.config.push_back("maxMBytesInSpoolDir=6000");
    return o;
  }
};

TEST_F(ArdburnLargeUpload, OneGibibyteArrivesWholeFromArdburnAndRaw) {
  // The same bytes once as one raw putFile from memory, once through
  // ardburn from a file: both arrive whole.
  const size_t size = 1024u << 20;
  std::string data(size, '\0');
  // One byte in each 4096 carries the block's number modulo 256: block 1 holds 1, block 256 holds
  // 0 again. That marks the blocks without filling the whole gibibyte.
  for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<char>(i >> 12);
  std::string path = file("speed/large.bin", data);
  auto joe = account("joe", "secret");

  auto raw = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(raw->greeting().ok());
  ASSERT_TRUE(raw->command("setProtocol 4").ok());
  ASSERT_TRUE(raw->command("newSession").ok());
  auto start = std::chrono::steady_clock::now();
  // The command announces the byte count, so the data follows at once and the only reply is read
  // after it. The clock runs until that reply, when the server has answered for the whole file.
  ASSERT_TRUE(raw->sendLine("putFile raw.bin " + std::to_string(size) + " 644 0"));
  ASSERT_TRUE(raw->sendBytes(data));
  e2e::Reply stored = raw->readReply(120000);
  double rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(stored.ok()) << stored.dump();
  raw->command("quit");
  // This connection never logged in, so its session ends with it. Closing it before the second
  // clock starts keeps it out of ardburn's measurement.
  raw.reset();

  std::vector<std::string> args = joe;
  args.insert(args.end(), {"upload", path, "--session", "speed"});
  // This time also covers starting the program and logging in, which the raw time leaves out.
  start = std::chrono::steady_clock::now();
  e2e::ProgramResult up = ardburn(args);
  double clientSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(up.status, 0) << up.output;
  // The rates go into the test's record only: whether ardburn keeps up is
  // the upload benchmark's question (bench/upload), not a timed assertion
  // that a busy machine fails.
  RecordProperty("raw_MBps", static_cast<int>(1024 / rawSeconds));
  // 1024 MB divided by the seconds and cut to a whole number: 4.0 s is recorded as 256.
  RecordProperty("ardburn_MBps", static_cast<int>(1024 / clientSeconds));
  std::string stored2 = findBelow(instance().spoolDir(), "large.bin");
  ASSERT_FALSE(stored2.empty());
  EXPECT_TRUE(fileHolds(stored2, data)) << "large.bin differs";
}

TEST_F(ArdburnTest, WaitingOutTheSniffWorksToo) {
  auto start = std::chrono::steady_clock::now();
  e2e::ProgramResult r = ardburn({"--no-ardp", "list"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.output;
  // Only a lower bound: a slow machine may take longer, but a quicker answer would mean that
  // --no-ardp did not wait.
  EXPECT_GE(took, std::chrono::seconds(9));  // the server looked for a browser first
}

TEST_F(ArdburnTest, DrivesShowTheLabWriters) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  e2e::ProgramResult r = ardburn({"drives"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An assertion that ends the test, because the checks below index the first two lines.
  ASSERT_GE(lines.size(), 2u) << r.output;
  // rfind with position 0 tests how the line starts. ardburn numbers drives from 1, and as the
  // reading drive takes that number, the first writer is drive 2.
  EXPECT_EQ(lines[0].rfind("1  ", 0), 0u) << r.output;
  EXPECT_EQ(lines[1].rfind("2  ", 0), 0u) << r.output;
  EXPECT_TRUE(contains(lines[0], "free")) << r.output;
  // The lab's reading drive comes first and writes nothing.
  EXPECT_TRUE(contains(lines[0], "TOSHIBA DVD-ROM SD-R2102 1A15")) << r.output;
  EXPECT_TRUE(contains(lines[0], "(reads only)")) << r.output;
  EXPECT_TRUE(contains(lines[1], "CD-R, CD-RW")) << r.output;
}

class ArdburnWithoutAnonymousUse : public ArdburnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnTest::options();
    o.config.push_back("anonymousUse=off");
    return o;
  }
};

TEST_F(ArdburnWithoutAnonymousUse, OnlyAccountsMayWork) {
  e2e::ProgramResult anonymous = ardburn({"sessions"});
  EXPECT_EQ(anonymous.status, 1);
  // The refusal names listSessions: the connection itself was accepted, and the first command that
  // needs an account was turned down.
  EXPECT_EQ(anonymous.output, "ardburn: listSessions: Anonymous use is not permitted.\n");
  auto joe = account("joe", "secret");
  std::vector<std::string> args = joe;
  args.push_back("sessions");
  e2e::ProgramResult known = ardburn(args);
  EXPECT_EQ(known.status, 0) << known.output;
}
