// ardburn as people use it every day, against the installed daemon: kept
// sessions listed, shown and removed, the password changed, an image
// burnt as it is, copies told drive by drive, settings remembered, and
// the questions it asks on a terminal.
#include "ClientSupport.h"
#include "Pty.h"

using clienttest::ArdburnTest;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test an account joe and ways to run ardburn as him, either with its output collected
// or on a pseudo-terminal where it can ask questions.
class ArdburnEveryday : public ArdburnTest {
 protected:
  void SetUp() override {
    ArdburnTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before the instance is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The space in the password is deliberate use of the encoding: on the wire it must travel as
    // %20, while the password file holds it as it is.
    joe_ = account("joe", "joe secret");
  }

  // Puts joe's login options before the command and works on a copy, so joe_ stays the same for
  // the next call.
  std::vector<std::string> asJoe(const std::vector<std::string>& args) {
    std::vector<std::string> a = joe_;
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  // The installed ardburn on a pseudo-terminal; its environment as
  // ardburn() gives it.
  pid_t atTerminal(Pty& pty, const std::vector<std::string>& args) {
    // The port comes first, then the caller's arguments. The returned process id is what
    // pty.wait() needs to collect the exit status.
    std::vector<std::string> argv = {ardburnPath(), "--port", std::to_string(instance().port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return pty.spawn(argv, ardburnEnvironment());
  }

  std::vector<std::string> joe_;
};

class ArdburnEverydayOnTheLab : public ArdburnEveryday {
 protected:
  void SetUp() override {
    ArdburnEveryday::SetUp();
    // Checked again at this level, since the SetUp above may have returned early and sim() needs a
    // running lab.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
    sim({"autoload", "on"});
    // Both writers get a disc, so a burn finds a CD-R whichever of them the server picks.
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-R"});
  }
};

}  // namespace

TEST_F(ArdburnEveryday, KeptSessionsAreListedShownAndRemoved) {
  file("trip/readme.txt", "a trip\n");
  file("trip/photos/beach.jpg", std::string(3000, 'j'));
  ASSERT_EQ(ardburn(asJoe({"upload", work_ + "/trip", "--session", "trip"})).status, 0);
  // Two seconds of 16-bit stereo at 44100 Hz are 352800 bytes of samples, the 0:02 and 0.3 MB that
  // ls shows further down.
  std::string wav = e2e::tone(work_, "tone", 2, {"-r", "44100", "-c", "2", "-b", "16"});
  ASSERT_EQ(ardburn(asJoe({"upload", "--audio", work_ + "/tone.wav", "--session", "music"})).status, 0);

  e2e::ProgramResult listed = ardburn(asJoe({"sessions", "-l"}));
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::istringstream rows(listed.output);
  std::map<std::string, std::vector<std::string>> byName;
  // Each row is split at blanks and filed under its first word. That works because the session
  // names used here are single words; a name with a space would shift the columns.
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words(row);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty()) byName[w[0]] = w;
  }
  ASSERT_TRUE(byName.count("SESSION")) << listed.output;
  // A missing session would get an empty row from operator[], so the size is asserted before its
  // columns are read. The size and its unit count as two words.
  ASSERT_EQ(byName["trip"].size(), 7u) << listed.output;  // name, size, MB, files, tracks, date, time
  EXPECT_EQ(byName["trip"][3], "2") << listed.output;     // folders do not count
  EXPECT_EQ(byName["trip"][4], "1") << listed.output;     // the data track
  EXPECT_EQ(byName["music"][4], "1") << listed.output;
  // An audio track counts as a track but not as a file, the reverse of the data session, whose two
  // files share one track.
  EXPECT_EQ(byName["music"][3], "0") << listed.output;

  e2e::ProgramResult shown = ardburn(asJoe({"ls", "trip"}));
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_TRUE(contains(shown.output, "d            -  photos/\n")) << shown.output;
  EXPECT_TRUE(contains(shown.output, "f         3000  photos/beach.jpg\n")) << shown.output;
  EXPECT_TRUE(contains(shown.output, "f            7  readme.txt\n")) << shown.output;
  e2e::ProgramResult music = ardburn(asJoe({"ls", "music"}));
  EXPECT_TRUE(contains(music.output, "track 1  audio  0:02  (0.3 MB)\n")) << music.output;

  e2e::ProgramResult removed = ardburn(asJoe({"rm", "trip"}));
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "removed session trip\n");
  // The files themselves must be gone from the spool, not just the session's name from the
  // listing.
  EXPECT_EQ(findBelow(instance().spoolDir(), "beach.jpg"), "");
  EXPECT_EQ(ardburn(asJoe({"sessions"})).output, "music\n");

  // The first two rows reach the server and fail there with status 1. The third lacks --user and
  // is turned down as a wrong command line with status 2, though the session music exists.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } refusals[] = {
      {asJoe({"rm", "trip"}), 1, "ardburn: rm: no session trip\n"},
      {asJoe({"ls", "trip"}), 1, "ardburn: ls: no session trip\n"},
      {{"rm", "music"}, 2, "ardburn: rm needs --user: it acts on an account\nTry 'ardburn --help'.\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.output);
    e2e::ProgramResult r = ardburn(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
  // None of the refused commands may have touched the session that is left.
  EXPECT_EQ(ardburn(asJoe({"sessions"})).output, "music\n");
}

// What today's clients send is answered as before; the new commands need
// what their rows say.
TEST_F(ArdburnEveryday, TheSessionCommandsOnTheWire) {
  ASSERT_EQ(ardburn(asJoe({"upload", file("a.txt", "x"), "--session", "kept"})).status, 0);
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(c->greeting().ok());
  EXPECT_EQ(c->command("setProtocol 4").final, "OK ");
  // Sent before the login on purpose: removing a session needs an account even when the session
  // exists.
  EXPECT_EQ(c->command("removeSession kept").final, "ERR Not logged in.");
  ASSERT_EQ(c->command("login joe joe%20secret").final, "OK LOGIN completed");
  e2e::Reply plain = c->command("listSessions");
  EXPECT_EQ(plain.lines, std::vector<std::string>{"HINT kept"}) << plain.dump();
  e2e::Reply detailed = c->command("listSessions -l");
  ASSERT_EQ(detailed.lines.size(), 1u) << detailed.dump();
  // The session holds one file of one byte in one track. Only the start and the end of the line
  // are compared; what lies between them is not.
  EXPECT_EQ(detailed.lines[0].rfind("HINT 1 1 1 ", 0), 0u) << detailed.dump();
  EXPECT_TRUE(detailed.lines[0].ends_with(" kept")) << detailed.dump();
  // A row gives the type, the size in bytes and the name: a.txt holds the single byte "x".
  EXPECT_EQ(c->command("listSession kept").lines, std::vector<std::string>{"HINT f 1 a.txt"});
  EXPECT_EQ(c->command("listSession").final, "ERR listSession <ID>");
  // An open session stays.
  ASSERT_TRUE(c->command("openSession kept").ok());
  // The second connection logs in as the same user, so the refusal that follows can only come from
  // the session being open, not from whose it is.
  auto other = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(other->greeting().ok());
  other->command("setProtocol 4");
  ASSERT_EQ(other->command("login joe joe%20secret").final, "OK LOGIN completed");
  EXPECT_EQ(other->command("removeSession kept").final, "ERR Cannot remove an active session.");
  // Closing the session lifts the refusal: the same command on the same second connection now
  // succeeds.
  c->command("closeSession");
  EXPECT_EQ(other->command("removeSession kept").final, "OK session removed");
}

TEST_F(ArdburnEveryday, PasswdGivesTheAccountANewPassword) {
  std::string fresh = file("new.pw", "brand new one\n");
  // asJoe() proves the old password in the same call that hands over the new one from its file.
  e2e::ProgramResult changed = ardburn(asJoe({"passwd", "--new-password-file", fresh}));
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_TRUE(contains(changed.output, "the password of joe is changed\n")) << changed.output;
  // joe_ still points to the old password, so this login must fail now; the next line logs in with
  // the new one.
  EXPECT_EQ(ardburn(asJoe({"sessions"})).output, "ardburn: login: Invalid password.\n");
  EXPECT_EQ(ardburn({"--user", "joe", "--password-file", fresh, "sessions"}).status, 0);
  // The accounts file must not hold the new password as plain text; one word of it is enough to
  // look for.
  EXPECT_EQ(clienttest::readFile(instance().accountsFile()).find("brand"), std::string::npos);
}

TEST_F(ArdburnEveryday, SettingsComeFromTheFileAndTheEnvironment) {
  std::string dir = work_ + "/conf";
  // The password file is named without a folder, and joe.pw is put beside the config file to be
  // found there.
  std::string config = file("conf/config", "# remembered\nport = " + std::to_string(instance().port()) +
                                               "\nuser = joe\npassword-file = joe.pw\n");
  file("conf/joe.pw", "joe secret\n");
  ASSERT_EQ(ardburn(asJoe({"upload", file("b.txt", "y"), "--session", "remembered"})).status, 0);
  std::vector<std::string> env = instance().environment();
  env.push_back("ARDBURN_CONFIG=" + config);
  // Run without any option, so port, user and password can come only from the config file. The
  // session's name in the answer shows that all three were taken from it.
  e2e::ProgramResult r = e2e::runProgram({ardburnPath(), "sessions"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "remembered\n");

  // The environment beats the file, the option the environment.
  std::vector<std::string> wrongPort = env;
  // Nothing is expected to listen on this port. Status 3 therefore shows that the variable
  // replaced the good port in the file, and the --port run after it shows that the option replaces
  // the variable.
  wrongPort.push_back("ARDBURN_PORT=" + std::to_string(e2e::freeLoopbackPort()));
  EXPECT_EQ(e2e::runProgram({ardburnPath(), "sessions"}, wrongPort).status, 3);
  EXPECT_EQ(e2e::runProgram({ardburnPath(), "--port", std::to_string(instance().port()), "sessions"}, wrongPort).status,
            0);

  // Written over the same path, so env still leads to it. The unknown key is on the second line,
  // hence the ":2:" in the message.
  file("conf/config", "port = " + std::to_string(instance().port()) + "\ncolor = blue\n");
  r = e2e::runProgram({ardburnPath(), "sessions"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "ardburn: " + config +
                          ":2: unknown key \"color\" (known: host, port, user, password-file, "
                          "tls, ca, insecure, timeout)\nTry 'ardburn --help'.\n");
  // Help stays at hand.
  EXPECT_EQ(e2e::runProgram({ardburnPath(), "--help"}, env).status, 0);
}

TEST_F(ArdburnEveryday, APasswordIsAskedOnTheTerminal) {
  ASSERT_EQ(ardburn(asJoe({"upload", file("c.txt", "z"), "--session", "asked"})).status, 0);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Names the user but no password file, which leaves ardburn to ask.
  pid_t pid = atTerminal(pty, {"--user", "joe", "sessions"});
  ASSERT_TRUE(pty.expect("Password for joe on 127.0.0.1: ")) << pty.transcript();
  // Looked at after the prompt and before typing: only in between does the terminal's state tell
  // whether the password would be shown.
  EXPECT_FALSE(pty.echoing());
  pty.type("joe secret\n");
  EXPECT_EQ(pty.wait(pid), 0) << pty.transcript();
  // The terminal turns each newline into "\r\n". The first pair ends the prompt's line, as the
  // typed newline is not echoed.
  EXPECT_TRUE(pty.transcript().ends_with("\r\nasked\r\n")) << pty.transcript();
  EXPECT_FALSE(contains(pty.transcript(), "secret"));
}

TEST_F(ArdburnEverydayOnTheLab, AnImageIsBurntAsItIs) {
  file("tree/inside.txt", "ardburn image marker\n");
  // The image is made outside ardburn, so its bytes are known before the burn and can be compared
  // with the disc afterwards.
  e2e::ProgramResult made = e2e::runProgram(
      {"/usr/bin/genisoimage", "-quiet", "-R", "-o", work_ + "/disc.iso", work_ + "/tree"});
  ASSERT_EQ(made.status, 0) << made.output;
  e2e::ProgramResult r = ardburn({"burn", "--image", work_ + "/disc.iso"}, 300);
  ASSERT_EQ(r.status, 0) << r.output;
  // An image needs no making: this step in the output would mean that the file had been wrapped in
  // a new file system.
  EXPECT_FALSE(contains(r.output, "making image")) << r.output;
  std::vector<std::string> discs = discsHolding("ardburn image marker");
  ASSERT_EQ(discs.size(), 1u);
  std::string image = clienttest::readFile(work_ + "/disc.iso");
  // Compares only as many bytes as the image has, so a disc that is longer than its image still
  // passes, while a shorter one fails.
  EXPECT_EQ(clienttest::readFile(discs[0]).compare(0, image.size(), image), 0);

  // 3000 bytes are one sector of 2048 and 952 bytes over. The exact output below shows that
  // nothing else is printed before the refusal.
  std::string odd = file("odd.iso", std::string(3000, 'o'));
  e2e::ProgramResult refused = ardburn({"burn", "--image", odd});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "ardburn: " + odd +
                                " is no disc image: its size (3000 bytes) is no whole number of "
                                "2048-byte sectors\n");
}

// A helper's copy that fails is no success, and each copy names its drive.
TEST_F(ArdburnEverydayOnTheLab, CopiesTellTheirDrivesAndFailures) {
  file("disc/readme.txt", "ardburn copies marker\n");
  // Enough for the lab's write error, which strikes halfway.
  file("disc/block.bin", std::string(300 * 1024, 'b'));
  e2e::ProgramResult both = ardburn({"burn", work_ + "/disc", "--copies", "2", "--medium", "CD-R"}, 300);
  ASSERT_EQ(both.status, 0) << both.output;
  EXPECT_TRUE(contains(both.output, "copy 1 (drive ")) << both.output;
  EXPECT_TRUE(contains(both.output, "copy 2 (drive ")) << both.output;
  EXPECT_TRUE(contains(both.output, ", CD-R): done\n")) << both.output;
  EXPECT_TRUE(both.output.ends_with("done\n")) << both.output;

  // The first burn wrote on discs in both writers, so each gets a new CD-R before the next one.
  for (const char* drive : {"0", "1"}) sim({"insert", drive, "CD-R"});
  // With --once the fault strikes a single write on one writer, so one copy fails and the other
  // can finish.
  sim({"fault", "1", "write-error", "--once"});
  // The second copy must find the second drive while the first copy still
  // writes: at a drive's pace (four times real) 12 MB take seconds, well
  // beyond the helper's one-second writer poll, also in a sanitizer build.
  file("slow/readme.txt", "ardburn copies marker\n");
  file("slow/block.bin", std::string(12 * 1024 * 1024, 'b'));
  sim({"speed", "4"});
  e2e::ProgramResult one = ardburn({"burn", work_ + "/slow", "--copies", "2", "--medium", "CD-R"}, 300);
  // One finished copy does not make the run a success: the status is 1 although the output also
  // reports a copy as done.
  EXPECT_EQ(one.status, 1) << one.output;
  EXPECT_TRUE(contains(one.output, "): failed: ")) << one.output;
  EXPECT_TRUE(contains(one.output, "): done\n")) << one.output;
  // Which copy fails depends on which worker the faulty drive went to: the
  // connection's own (the job's final reply is the error) or a helper's.
  EXPECT_TRUE(contains(one.output, "ardburn: 1 of 2 copies failed\n") ||
              contains(one.output, "ardburn: burning failed: write error\n"))
      << one.output;
}

TEST_F(ArdburnEverydayOnTheLab, AnOpenDiscAndABadTrackAreToldInTheUsersWords) {
  e2e::ProgramResult open = ardburn({"burn", file("first/a.txt", "1"), "--multi"}, 300);
  ASSERT_EQ(open.status, 0) << open.output;
  EXPECT_TRUE(contains(open.output, "the disc is left open")) << open.output;
  // The same kind of burn without --multi: the note about an open disc has to depend on the
  // option.
  e2e::ProgramResult closed = ardburn({"burn", file("second/b.txt", "2")}, 300);
  EXPECT_FALSE(contains(closed.output, "left open")) << closed.output;

  // Bytes of 0x55 never form the sync pattern of an MPEG frame, which starts with 0xFF, so the
  // decoder finds no audio in them.
  std::string bad = file("bad.mp3", std::string(5000, '\x55'));
  e2e::ProgramResult r = ardburn({"burn", "--audio", bad}, 300);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "cannot decode audio")) << r.output;
  EXPECT_TRUE(contains(r.output, "(bad.mp3)")) << r.output;
  // track001 is a name from the server's spool; the user must read the name of the file he gave
  // instead.
  EXPECT_FALSE(contains(r.output, "track001")) << r.output;
}

TEST_F(ArdburnEverydayOnTheLab, BlankingAsksFirstOnATerminal) {
  struct Case {
    std::string answer;
    int status;
  } cases[] = {{"n\n", 1}, {"y\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Loaded anew in each round, so both answers meet the same state: a CD-RW in every writer.
    sim({"insert", "0", "CD-RW"});
    sim({"insert", "1", "CD-RW"});
    // A new terminal for each round starts with an empty transcript, so the checks cannot match
    // text from the round before.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    pid_t pid = atTerminal(pty, {"blank", "--medium", "CD-RW"});
    ASSERT_TRUE(pty.expect("Blank it? [y/N] ")) << pty.transcript();
    EXPECT_TRUE(contains(pty.transcript(), "erases the CD-RW in the first free writer that holds a CD-RW:\r\n"))
        << pty.transcript();
    // The list is printed before the answer, so the user sees which drives are meant. Drive 2 is
    // the first writer, after the reading drive.
    EXPECT_TRUE(contains(pty.transcript(), "  drive 2  Optiarc DVD RW AD-7560A DX09  (free)\r\n")) << pty.transcript();
    pty.type(c.answer);
    // The long limit leaves time for the blanking after "y"; after "n" the program just ends with
    // status 1.
    EXPECT_EQ(pty.wait(pid, 120000), c.status) << pty.transcript();
    if (c.status == 0) {
      EXPECT_TRUE(contains(pty.transcript(), "the CD-RW in drive ")) << pty.transcript();
      EXPECT_TRUE(pty.transcript().ends_with("blanked\r\n")) << pty.transcript();
    } else {
      EXPECT_TRUE(contains(pty.transcript(), "ardburn: nothing blanked\r\n")) << pty.transcript();
    }
  }
}
