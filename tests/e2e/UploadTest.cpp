// Uploads over the raw protocol against the installed daemon: files in one
// piece and in pieces, directories, audio tracks through the real
// decoders, links into the export area, and every kind of refused upload,
// each followed by a command that must still be read in step. Sessions
// outlive a restart of the daemon, with their counters also when it was
// killed.
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Harness.h"
#include "TestFiles.h"

namespace {

std::string slurp(const std::string& path) { return testsupport::readFile(path); }

void spit(const std::string& path, const std::string& bytes) { testsupport::writeFile(path, bytes); }

// The fixed seed gives the same bytes in every run, and a shorter result differs from a longer one
// only in length. n must be at least 1, since the first byte is set without a check.
std::string noise(size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  s[0] = 'x';
  return s;
}

// Reads four bytes, lowest first: 44 AC 00 00 in hex gives 0xAC44, which is 44100. The casts to
// unsigned char keep bytes from 0x80 on from being sign-extended, and the top byte is widened
// before its shift so that it cannot reach the sign bit of an int. The caller must make sure that
// at + 4 is within the string.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                               static_cast<unsigned char>(b[at + 2]) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Gives each test a running daemon and one greeted connection c, on which the helpers work. Tests
// that restart the daemon or drop the connection have to put a new one in c before they use the
// helpers again.
class Upload : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    // The limit is 2 MiB, 2097152 bytes. The sizes in the tests are chosen around it, so a change
    // here makes some of them lose their point.
    o.config.push_back("maxMBytesPerSession=2");
    return o;
  }

  void SetUp() override {
    InstanceTest::SetUp();
    // A return or skip in the base class's SetUp does not end this one, and then there may be no
    // daemon to connect to.
    if (IsSkipped() || HasFatalFailure()) return;
    c = connect();
  }

  // Reads the greeting here, so that the next reply read from the connection belongs to the first
  // command.
  std::unique_ptr<e2e::Connection> connect() {
    auto conn = instance().connect(e2e::Connection::Entry::kArdp);
    EXPECT_TRUE(conn->greeting().ok());
    return conn;
  }

  // A command line followed by its raw bytes; the reply.
  e2e::Reply send(const std::string& line, const std::string& bytes) {
    // The bytes follow at once, without waiting for a word from the daemon. It therefore has to
    // read them even if it refuses the line, or it would take them for commands.
    c->sendLine(line);
    c->sendBytes(bytes);
    return c->readReply();
  }
  e2e::Reply putFile(const std::string& name, const std::string& bytes, const std::string& mode = "644",
                     const std::string& time = "1000000000") {
    // The announced size is taken from the bytes and is thus always true: "abc" as a.txt becomes
    // "putFile a.txt 3 644 1000000000". Tests that need a false size write the line themselves.
    return send("putFile " + name + " " + std::to_string(bytes.size()) + " " + mode + " " + time, bytes);
  }
  // A new account, logged in on c.
  void addAndLogIn(const std::string& user, const std::string& password) {
    // The password goes in on standard input, ended by a newline, and the environment makes the
    // tool use this instance's configuration.
    e2e::ProgramResult added = e2e::runProgram({instance().prefix() + "/sbin/ARDuseradd", user},
                                               {"ARDserverConfig=" + instance().configFile()}, password + "\n");
    // A failing ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(added.status, 0) << added.output;
    ASSERT_EQ(c->command("setProtocol 3").final, "OK ");
    ASSERT_EQ(c->command("login " + user + " " + password).final, "OK LOGIN completed");
  }
  void expectInStep() {
    // If the daemon read too few bytes of the upload before, the rest would be answered as
    // commands; if it read too many, this line would be swallowed. Either way the reply is not the
    // bare OK, whose trailing space is part of the protocol.
    e2e::Reply r = c->command("noop");
    EXPECT_EQ(r.final, "OK ") << "the connection is out of step:\n" << r.dump();
  }

  // The session directory of the anonymous client (named by its number).
  std::string sessionDir() {
    // The number depends on the connections made so far, so the names from 0001 to 0099 are tried
    // and the first that exists is returned. This needs an open anonymous session, and only one at
    // a time; without one the result is empty.
    for (int i = 1; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/:unknown-%04d", i);
      struct stat st {};
      if (::stat((instance().spoolDir() + name).c_str(), &st) == 0) return instance().spoolDir() + name;
    }
    return "";
  }

  // Test audio made with the real tools, below the instance's tree.
  std::string audio(const std::string& name, const std::vector<std::string>& soxFormat, const char* encoder) {
    // The tone lasts one second, from which the expected track sizes are worked out. A null
    // encoder leaves it as WAV.
    return e2e::tone(instance().root(), name, 1, soxFormat, encoder);
  }

  std::unique_ptr<e2e::Connection> c;
};

}  // namespace

TEST_F(Upload, FilesInOnePieceAndInPieces) {
  ASSERT_EQ(c->command("newSession").final, "OK ");
  EXPECT_EQ(putFile("a.txt", "abc").final, "OK file stored");
  EXPECT_EQ(c->command("putFileStart dir/x").final, "OK file created");
  // The two pieces hold 10 and 5 bytes, and the file must come out as all 15 in order, with
  // nothing between them.
  EXPECT_EQ(send("putFileContinue 10", "0123456789").final, "OK file continued");
  EXPECT_EQ(send("putFileContinue 5", "abcde").final, "OK file continued");
  // A file sent in pieces gets its mode and time only here, at its end, while putFile names them
  // at the start.
  EXPECT_EQ(c->command("putFileEnd 600 0").final, "OK file closed");
  EXPECT_EQ(c->command("mkdir empty/sub 755 123456789").final, "OK directory created");
  // Large enough to need many reads, yet with the small files still below the limit of 2097152
  // bytes.
  EXPECT_EQ(putFile("big.bin", std::string(1500000, 'b')).final, "OK file stored");
  expectInStep();

  // Files and directories of the session lie together in its first track.
  std::string track = sessionDir() + "/track001";
  EXPECT_EQ(slurp(track + "/a.txt"), "abc");
  EXPECT_EQ(slurp(track + "/dir/x"), "0123456789abcde");
  EXPECT_EQ(slurp(track + "/big.bin").size(), 1500000u);
  struct stat st {};
  ASSERT_EQ(::stat((track + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(::stat((track + "/dir/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((track + "/empty/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The time given to mkdir must hold for the directory itself. Its parent was never named in a
  // command of its own and had to be made on the way.
  EXPECT_EQ(st.st_mtime, 123456789);
}

TEST_F(Upload, RefusedUploadsKeepTheConnectionInStep) {
  // Before a session exists.
  EXPECT_EQ(putFile("early", "12345").final, "ERR no open session");
  EXPECT_EQ(send("putTrack wav 4", "RIFF").final, "ERR no open session");
  expectInStep();
  ASSERT_EQ(c->command("newSession").final, "OK ");
  ASSERT_EQ(putFile("keep", "k").final, "OK file stored");
  struct Case {
    const char* what;
    std::string line;
    std::string bytes;
    const char* reply;
  };
  // The cases run in this order on one connection and in one session, so each also shows that the
  // refusals before it did no harm. The payload has the announced length in each, as otherwise the
  // check for being in step would mean nothing. The 3000000 bytes are above the limit by
  // themselves, whatever else is stored.
  const Case cases[] = {
      {"a name with ..", "putFile ../escape 6 644 0", "abcdef", "ERR file name contains /../"},
      {"a name that is the data track", "putFile / 3 644 0", "abc", "ERR invalid file name"},
      {"a bad mode", "putFile m 3 9z 0", "abc", "ERR error in command"},
      {"over the session limit", "putFile big 3000000 644 0", std::string(3000000, 'x'), "ERR session to big"},
      {"continue without a file", "putFileContinue 4", "wxyz", "ERR no open file"},
      {"random bytes as MP3", "putTrack mp3 60000", noise(60000), "ERR cannot decode audio"},
      {"continue of a finished audio track", "putTrack continue 3", "abc", "ERR cannot store track"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    e2e::Reply r = send(k.line, k.bytes);
    // Only the start is compared, so a reply may go on with details.
    EXPECT_EQ(r.final.substr(0, std::string(k.reply).size()), k.reply) << r.dump();
    expectInStep();
  }
  // A file stored before the refusals must be untouched by them.
  EXPECT_EQ(slurp(sessionDir() + "/track001/keep"), "k");
  EXPECT_FALSE(e2e::runProgram({"/bin/ls", instance().spoolDir() + "/escape"}).status == 0);
}

// The configuration's audio switches refuse the kinds they turn off, and
// the refused bytes are still read.
class UploadWithAudioSwitched : public Upload, public ::testing::WithParamInterface<int> {
 protected:
  // The three configuration lines and the reply expected for each kind of track. All three
  // switches are set in each row, so no result hangs on a default.
  struct Switches {
    const char* lines[3];
    const char* wav;
    const char* mp3;
    const char* ogg;
  };
  // In the first row both decoders are on, and still each kind gets the audio CD message: that
  // switch comes before the decoders. In the other rows one decoder is off, and only its own kind
  // may be refused.
  static constexpr Switches kSwitches[] = {
      {{"audioCDSupport=off", "MP3decoding=on", "oggDecoding=on"},
       "ERR no audio CD support",
       "ERR no audio CD support",
       "ERR no audio CD support"},
      {{"audioCDSupport=on", "MP3decoding=off", "oggDecoding=on"},
       "OK file stored",
       "ERR no MP3 decoding",
       "OK file stored"},
      {{"audioCDSupport=on", "MP3decoding=on", "oggDecoding=off"},
       "OK file stored",
       "OK file stored",
       "ERR no ogg decoding"},
  };
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = Upload::options();
    // The parameter is the row's index. The lines are added to the fixture's options, so the
    // session limit stays in force.
    for (const char* line : kSwitches[GetParam()].lines) o.config.push_back(line);
    return o;
  }
};

TEST_P(UploadWithAudioSwitched, RefusesWhatIsSwitchedOff) {
  const Switches& s = kSwitches[GetParam()];
  ASSERT_EQ(c->command("newSession").final, "OK ");
  const std::pair<std::string, const char*> tracks[] = {
      {"wav", s.wav},
      {"mp3", s.mp3},
      {"ogg", s.ogg},
  };
  for (const auto& [type, reply] : tracks) {
    SCOPED_TRACE(type);
    // All three are the same tone in CD format; only the container and the encoder differ, so a
    // refusal can only be due to the kind.
    std::string bytes = type == "wav"   ? audio("s.wav", {"-r", "44100", "-c", "2", "-b", "16"}, nullptr)
                        : type == "mp3" ? audio("s.mp3", {"-r", "44100", "-c", "2", "-b", "16"}, "lame")
                                        : audio("s.ogg", {"-r", "44100", "-c", "2", "-b", "16"}, "oggenc");
    e2e::Reply r = send("putTrack " + type + " " + std::to_string(bytes.size()), bytes);
    EXPECT_EQ(r.final, reply) << r.dump();
    // Refused audio is many bytes of binary data. If the daemon left them unread, they would turn
    // up here as commands.
    expectInStep();
  }
}

// The values are indexes into kSwitches and must stay within it. A new row there is not tested
// until its index is added here.
INSTANTIATE_TEST_SUITE_P(Switches, UploadWithAudioSwitched, ::testing::Values(0, 1, 2));

TEST_F(Upload, AudioTracksBecomeCDAudio) {
  ASSERT_EQ(c->command("newSession").final, "OK ");
  // This file makes track 1 a data track, which is why the audio tracks below start at number 2.
  ASSERT_EQ(putFile("readme", "r").final, "OK file stored");
  struct Case {
    const char* type;
    std::string bytes;
  };
  // The sources differ on purpose: 22050 Hz mono, 44100 Hz stereo and 48000 Hz mono. Two of them
  // need another sample rate and a second channel before they are CD audio.
  const Case cases[] = {
      {"wav", audio("a.wav", {"-r", "22050", "-c", "1", "-b", "16"}, nullptr)},
      {"mp3", audio("b.mp3", {"-r", "44100", "-c", "2", "-b", "16"}, "lame")},
      {"ogg", audio("c.ogg", {"-r", "48000", "-c", "1", "-b", "16"}, "oggenc")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    e2e::Reply r = send(std::string("putTrack ") + k.type + " " + std::to_string(k.bytes.size()), k.bytes);
    EXPECT_EQ(r.final, "OK file stored") << r.dump();
  }
  // The last track ends with the session.
  ASSERT_EQ(c->command("closeSession").final, "OK ");
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    std::string b = slurp(sessionDir() + "/track00" + std::to_string(n) + ".wav");
    // 44 bytes is the length of a plain WAV header. The check also has to stop the test before the
    // reads at fixed offsets below.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // In a plain WAV header the sample rate is at offset 24, the number of channels at 22 and the
    // length of the data at 40. The length must equal what follows the header, so it cannot have
    // been written before the end was known.
    EXPECT_EQ(le32(b, 24), 44100u);
    EXPECT_EQ(static_cast<unsigned char>(b[22]), 2);
    EXPECT_EQ(le32(b, 40), b.size() - 44);
    // One second of CD audio is 44100 samples of 2 channels with 2 bytes each, 176400 bytes. Less
    // would mean that part of the tone was lost.
    EXPECT_GE(b.size() - 44, 176400u);
    // Encoders and decoders pad with silence. 4608 bytes are 1152 stereo samples, one MP3 frame,
    // and 12 of them allow 55296 bytes more, about 0.3 s.
    EXPECT_LE(b.size() - 44, 176400u + 12 * 4608);
  }
}

TEST_F(Upload, AnMP3InThreePiecesIsOneTrack) {
  ASSERT_EQ(c->command("newSession").final, "OK ");
  std::string mp3 = audio("p.mp3", {"-r", "44100", "-c", "2", "-b", "16"}, "lame");
  // Rounds down, so the last piece takes the remainder: 100 bytes would be split into 33, 33 and
  // 34. The cuts pay no regard to the frames, so the decoder has to carry a broken frame over to
  // the next piece.
  size_t third = mp3.size() / 3;
  EXPECT_EQ(send("putTrack mp3 " + std::to_string(third), mp3.substr(0, third)).final, "OK file stored");
  EXPECT_EQ(send("putTrack continue " + std::to_string(third), mp3.substr(third, third)).final, "OK file stored");
  std::string rest = mp3.substr(2 * third);
  EXPECT_EQ(send("putTrack continue " + std::to_string(rest.size()), rest).final, "OK file stored");
  std::string track = sessionDir() + "/track001.wav";
  // As long as a continue may follow, the final length is unknown and the place of the header
  // holds zeros.
  EXPECT_EQ(slurp(track).substr(0, 4), std::string(4, '\0')) << "the header waits for the end of the track";
  ASSERT_EQ(c->command("closeSession").final, "OK ");
  std::string b = slurp(track);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The length covers all three pieces, not just the last one.
  EXPECT_EQ(le32(b, 40), b.size() - 44);
}

TEST_F(Upload, LinksIntoTheExportArea) {
  spit(instance().exportDir() + "/shared.txt", "shared");
  ::mkdir((instance().exportDir() + "/dir").c_str(), 0755);
  ASSERT_EQ(c->command("newSession").final, "OK ");
  EXPECT_EQ(c->command("linkFile shared.txt docs/linked.txt").final, "OK file linked");
  EXPECT_EQ(c->command("linkFile dir d").final, "OK file linked");
  // d is a link to a directory of the export area. Writing below it would change the
  // administrator's files, so a name that passes through a link is refused, for files and for
  // directories alike.
  EXPECT_EQ(c->command("putFileStart d/inside").final, "ERR file name contains link");
  EXPECT_EQ(c->command("mkdir d/x 755 0").final, "ERR file name contains link");
  EXPECT_EQ(c->command("linkFile missing.txt m").final, "ERR The file missing.txt does not exist on the server");
  EXPECT_EQ(c->command("linkFile ../etc/passwd p").final, "ERR file name contains /../");
  EXPECT_EQ(c->command("linkTrack nothing.wav wav").final, "ERR Track nothing.wav does not exist on the server");
  std::string linked = sessionDir() + "/track001/docs/linked.txt";
  char target[4096] = {};
  // readlink does not end its result with a zero. The buffer is cleared first and one byte is held
  // back, so the text is terminated whatever its length.
  ASSERT_GT(::readlink(linked.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), instance().exportDir() + "/shared.txt");
  EXPECT_EQ(slurp(linked), "shared");
  struct stat st {};
  EXPECT_NE(::stat((instance().exportDir() + "/dir/inside").c_str(), &st), 0) << "nothing written through the link";
}

TEST_F(Upload, AClientThatLiesAboutTheSizeLosesOnlyItsConnection) {
  ASSERT_EQ(c->command("newSession").final, "OK ");
  ASSERT_EQ(putFile("first", "1").final, "OK file stored");
  // Announces 100000 bytes, of which only 16 follow before the connection closes. The line is sent
  // by hand because putFile would give the true size.
  c->sendLine("putFile second 100000 644 0");
  c->sendBytes("only a few bytes");
  c->close();
  // The daemon must take new clients and sessions although the upload never got its remaining
  // bytes.
  auto next = connect();
  EXPECT_EQ(next->command("noop").final, "OK ");
  EXPECT_EQ(next->command("newSession").final, "OK ");
  EXPECT_EQ(next->command("putFileStart x").final, "OK file created");
}

TEST_F(Upload, LoggedInSessionsSurviveARestart) {
  // The login has to come before the session is made: an anonymous session goes away with its
  // connection and could not be found after a restart.
  ASSERT_NO_FATAL_FAILURE(addAndLogIn("joe", "secret"));
  ASSERT_EQ(c->command("newSession disc1").final, "OK ");
  ASSERT_EQ(putFile("a", "aaa").final, "OK file stored");
  ASSERT_EQ(putFile("b", "bbb").final, "OK file stored");
  c->close();

  instance().stop();
  ASSERT_TRUE(instance().start());
  // The new connection knows nothing of the old login, so protocol and login are given again
  // before the session can be seen.
  c = connect();
  ASSERT_EQ(c->command("setProtocol 3").final, "OK ");
  ASSERT_EQ(c->command("login joe secret").final, "OK LOGIN completed");
  e2e::Reply list = c->command("listSessions");
  EXPECT_TRUE(list.hasLine("HINT disc1")) << list.dump();
  e2e::Reply info = c->command("getSessionInfo disc1");
  EXPECT_TRUE(info.hasLine("HINT files 2")) << info.dump();
  e2e::Reply opened = c->command("openSession disc1");
  EXPECT_EQ(opened.final, "OK ");
  EXPECT_TRUE(opened.hasLine("HINT files 2")) << opened.dump();
  // Both files are in the one data track, hence two files but one track.
  EXPECT_TRUE(opened.hasLine("HINT tracks 1")) << opened.dump();
  // A logged-in user's session directory is named by user and session, so it can be given here
  // without a search.
  EXPECT_EQ(slurp(instance().spoolDir() + "/joe-disc1/track001/b"), "bbb");
}

TEST_F(Upload, AKilledDaemonsSessionsKeepTheirCounters) {
  ASSERT_NO_FATAL_FAILURE(addAndLogIn("joe", "secret"));
  ASSERT_EQ(c->command("newSession disc1").final, "OK ");
  ASSERT_EQ(putFile("a", std::string(3000, 'a')).final, "OK file stored");
  // Half a megabyte at a time, and no end: the daemon dies in the middle.
  ASSERT_EQ(c->command("putFileStart big").final, "OK file created");
  // Three pieces of 512 KiB make 1536 KiB, which fits under the limit with the small file but
  // leaves too little room for the upload at the end.
  std::string piece = noise(512 * 1024);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(send("putFileContinue " + std::to_string(piece.size()), piece).final, "OK file continued");
  // SIGKILL cannot be caught, so the daemon has no chance to save anything on its way out.
  // Whatever the next start knows must come from what was on disk by then.
  ASSERT_TRUE(instance().signal(SIGKILL));
  // The old process must be gone before the next start, or the two could meet on the same port and
  // spool.
  ASSERT_TRUE(instance().waitExit(10000));
  c->close();

  ASSERT_TRUE(instance().start());
  c = connect();
  ASSERT_EQ(c->command("setProtocol 3").final, "OK ");
  ASSERT_EQ(c->command("login joe secret").final, "OK LOGIN completed");
  // A project of the session's name lists the session's counters.
  ::mkdir((instance().projectsDir() + "/joe").c_str(), 0755);
  // An empty project file is enough, because the numbers in the listing come from the session of
  // the same name.
  spit(instance().projectsDir() + "/joe/disc1", "");
  e2e::Reply projects = c->command("listProjects");
  ASSERT_EQ(projects.lines.size(), 1u) << projects.dump();
  // Two files, one track and the size in KiB: 3000 bytes are rounded up to 3, and with 1536 that
  // makes 1539. Searching backwards from position 0 tests for a prefix, so the rest of the line is
  // left open.
  EXPECT_EQ(projects.lines[0].rfind("HINT disc1 2 1 1539 ", 0), 0u) << "3 KiB and 1536 KiB\n" << projects.dump();
  e2e::Reply opened = c->command("openSession disc1");
  EXPECT_TRUE(opened.hasLine("HINT files 2")) << opened.dump();
  EXPECT_TRUE(opened.hasLine("HINT tracks 1")) << opened.dump();
  // The session's limit of 2 MiB counts the bytes the killed daemon took.
  EXPECT_EQ(putFile("c", std::string(600 * 1024, 'c')).final, "ERR session to big");
  expectInStep();
  // The file was never closed with putFileEnd, and still each acknowledged piece must be there.
  EXPECT_EQ(slurp(instance().spoolDir() + "/joe-disc1/track001/big"), piece + piece + piece);
}

TEST_F(Upload, AnonymousSessionsGoWithTheirConnection) {
  ASSERT_EQ(c->command("newSession mydisc").final, "OK ");
  ASSERT_EQ(putFile("a", "a").final, "OK file stored");
  std::string dir = sessionDir();
  // Without this check an empty name would pass the final test, since stat fails on it as it does
  // on a removed directory.
  ASSERT_NE(dir, "");
  EXPECT_EQ(dir.find("mydisc"), std::string::npos) << "anonymous sessions are named by the connection";
  EXPECT_EQ(c->command("quit").final, "OK ");
  c->waitClosed();
  struct stat st {};
  // The directory may go a little after the connection closes, so it gets up to 50 waits of 100
  // ms, about 5 s.
  for (int i = 0; i < 50 && ::stat(dir.c_str(), &st) == 0; ++i) ::usleep(100000);
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir << " should be gone";
}

TEST_F(Upload, LocalFilesAreLinkedOnlyWhenAllOfThemWasSent) {
  std::string local = instance().root() + "/local.bin";
  std::string content = noise(200000);
  spit(local, content);
  struct stat localSt {
  }, spoolSt{};
  ::stat(local.c_str(), &localSt);
  ::stat(instance().spoolDir().c_str(), &spoolSt);
  ASSERT_EQ(c->command("newSession").final, "OK ");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one putFileContinue each
    bool linked;
    std::string stored;
  };
  std::string changed = content;
  // Flips one bit of the last byte. Length and all bytes before it agree, so only a comparison
  // that goes on to the very end can tell the two apart.
  changed.back() ^= 1;
  // Besides equal bytes the cases cover the three ways to differ: in content, by being too short
  // and by being too long. The short one agrees in all it has and the long one in its first 200000
  // bytes, so agreement on the common part must not be enough for a link.
  const Case cases[] = {
      {"same", {content.substr(0, 150000), content.substr(150000)}, true, content},
      {"lastByteDiffers", {changed.substr(0, 150000), changed.substr(150000)}, false, changed},
      {"firstPartOnly", {content.substr(0, 1000)}, false, content.substr(0, 1000)},
      {"moreThanTheFile", {content + "tail"}, false, content + "tail"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The second name tells the daemon which local file the upload may be a copy of. The bytes are
    // sent all the same, so it can compare them.
    ASSERT_EQ(c->command(std::string("putFileStart ") + k.name + " " + local).final, "OK file created");
    // Answered alike whether the bytes match or not.
    for (const auto& piece : k.pieces)
      EXPECT_EQ(send("putFileContinue " + std::to_string(piece.size()), piece).final, "OK file continued");
    EXPECT_EQ(c->command("putFileEnd 644 0").final, "OK file closed");
    std::string path = sessionDir() + "/track001/" + k.name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link would be seen as one and fail the next
    // check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "never a symbolic link to the local file";
    EXPECT_EQ(slurp(path), k.stored);
    // A second name for the local file where the spool's file system can
    // hold one.
    if (spoolSt.st_dev == localSt.st_dev) {
      // Two names of one file share the inode number, so equality means a hard link. Hard links
      // cannot cross file systems, and there only the content above is checked.
      EXPECT_EQ(st.st_ino == localSt.st_ino, k.linked);
    }
    expectInStep();
  }
  EXPECT_EQ(slurp(local), content) << "the local file is never written";
}

TEST_F(Upload, ListingsOfTheExportAreaAndProjects) {
  // A 128 kbit/s MP3 of 240 s (a frame header, then nothing to decode:
  // listings read headers only), a CD-audio WAV header of 10 s, a folder.
  std::string mp3 = std::string("\xFF\xFB\x90\x00", 4);
  // 128 kbit/s are 16000 bytes a second, so 240 s take 3840000 bytes. The listing has to work out
  // the 240 from the bit rate and the file's size.
  mp3.resize(240 * 16000, '\0');
  spit(instance().exportDir() + "/song.mp3", mp3);
  // The file ends after its 44 bytes of header. Its length in seconds can only come from the data
  // size given there: 1764000 bytes at 176400 a second are 10 s. The explicit lengths keep the
  // zero bytes in the strings.
  std::string wav = "RIFF" + std::string("\xc4\xea\x1a\x00", 4) + "WAVEfmt " + std::string("\x10\0\0\0\1\0\2\0", 8) +
                    std::string("\x44\xac\0\0\x10\xb1\x02\0\4\0\x10\0", 12) + "data" + std::string("\xa0\xea\x1a\0", 4);
  spit(instance().exportDir() + "/ten.WAV", wav);
  spit(instance().exportDir() + "/two words.txt", "x");
  ::mkdir((instance().exportDir() + "/folder").c_str(), 0755);
  e2e::Reply list = c->command("list /");
  EXPECT_EQ(list.final, "OK list done");
  EXPECT_TRUE(list.hasLine("HINT f 3840000 song.mp3 MP3 240")) << list.dump();
  EXPECT_TRUE(list.hasLine("HINT f 44 ten.WAV WAV 10")) << list.dump();
  // Fields are parted by spaces, so a space within a name is sent as %20. A file that is not audio
  // has neither type nor duration after its name.
  EXPECT_TRUE(list.hasLine("HINT f 1 two%20words.txt")) << list.dump();
  EXPECT_TRUE(list.mentions("HINT d ")) << list.dump();
  e2e::Reply one = c->command("stat song.mp3");
  EXPECT_TRUE(one.hasLine("HINT f 3840000 song.mp3 MP3 240")) << one.dump();
  EXPECT_EQ(c->command("stat nothing").final, "ERR does not exist");
  EXPECT_EQ(c->command("list song.mp3").final, "ERR not a directory");
  EXPECT_EQ(c->command("list ../..").final, "ERR file name contains /../");

  // Projects belong to logged-in users.
  EXPECT_EQ(c->command("saveProject p1").final, "ERR Not logged in.");
  ASSERT_NO_FATAL_FAILURE(addAndLogIn("ann", "pw"));
  // From here on the commands that build a disc are recorded in the project, so the order of the
  // next lines decides what the file contains.
  ASSERT_EQ(c->command("saveProject p1").final, "OK ");
  EXPECT_EQ(c->command("add a").final, "OK ");
  EXPECT_EQ(c->command("mkdir d 755 0").final, "OK ");
  // The reply does not matter here. The command is sent to show that looking around is not
  // recorded, and noop after it likewise.
  c->command("list folder");
  EXPECT_EQ(c->command("noop").final, "OK ");
  // Only add and mkdir are in the file, one to a line and word for word as they were sent.
  EXPECT_EQ(slurp(instance().projectsDir() + "/ann/p1"), "add a\nmkdir d 755 0\n");
  e2e::Reply loaded = c->command("loadProject p1");
  EXPECT_EQ(loaded.final, "OK ");
  // Each recorded line comes back as a hint, in the order in which it was saved.
  EXPECT_EQ(loaded.lines, (std::vector<std::string>{"HINT add a", "HINT mkdir d 755 0"}));
  EXPECT_EQ(c->command("loadProject ../x").final, "ERR file name contains /../");
  EXPECT_EQ(c->command("loadProject none").final.rfind("ERR Cannot open ", 0), 0u);
  e2e::Reply projects = c->command("listProjects");
  EXPECT_EQ(projects.final, "OK ");
  // The failed loads of other names must not have created a project of their own.
  ASSERT_EQ(projects.lines.size(), 1u) << projects.dump();
  // No session is called p1, so files, tracks and size are all zero, unlike the listing after the
  // killed daemon, where a session of the project's name existed.
  EXPECT_EQ(projects.lines[0].rfind("HINT p1 0 0 0 ", 0), 0u) << projects.dump();
}
