// What one client can reach of the server and of other users, end to end
// against the installed daemon: local files are taken with the rights of
// the local user who sent them, sessions belong to exactly one owner however
// the names are spelt (also those stored under the old directory names),
// the spool's accounting follows the disk and making room spares the kept
// sessions of others, and the export area ends where its directory ends.
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "BurnSupport.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace {

using burntest::readFile;
using e2e::Connection;
using e2e::Reply;

using testsupport::writeFile;

// Uses lstat, so a symbolic link reports itself and not its target. When the path can't be read,
// st_ino is 0, which callers take to mean that no file is there.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// Runs body in a child process with the rights of the user nobody and
// returns what it returned; nothing when it did not finish in time.
std::optional<std::string> asNobody(const std::function<std::string()>& body, int timeoutMs = 60000) {
  // The account is looked up before the fork, so the child only has to switch ids. Without a user
  // nobody there is no result, the same as for a child that failed.
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Supplementary groups are cleared too, since they would otherwise keep root's access.
    // Any failure ends the child before body runs.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    std::string text = body();
    // A write to a pipe may take fewer bytes than asked for, so the rest is sent in further
    // rounds. The parent reads while the child runs, so text larger than the pipe's buffer does
    // not block forever.
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    // Leaves without the exit handlers and stdio buffers inherited from the test process. Test
    // failures recorded in the child would be lost with it, which is why body hands back text for
    // the parent to judge.
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  // Set at end of file, which comes when the last write end is closed. The parent therefore had to
  // close its own copy first, or the loop would run until the deadline.
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended) {
    // Worked out anew in each round, so that output arriving in small portions cannot stretch the
    // total wait. The steady clock ignores changes to the system time.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // Covers a timeout and an interrupted poll alike: both go back to the deadline check, which
    // decides whether to wait again.
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  // A child past its deadline must be killed before waitpid, which would otherwise wait as long as
  // the child hangs.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Text counts only when the child closed the pipe and left with status 0. After a failed switch
  // of ids (2), a failed write (3) or a signal, what had arrived is dropped.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Helpers shared by the tests below. A connection goes through greeting, setProtocol and, where
// needed, login, in this order, before it is handed to the test.
class Confinement : public e2e::InstanceTest {
 protected:
  std::unique_ptr<Connection> connect() {
    auto c = instance().connect(Connection::Entry::kArdp);
    Reply hello = c->greeting();
    EXPECT_TRUE(hello.ok()) << hello.dump();
    // Final lines are compared whole, including the blank that follows a bare OK.
    EXPECT_EQ(c->command("setProtocol 3").final, "OK ");
    return c;
  }
  void addAccount(const std::string& user, const std::string& password) {
    e2e::ProgramResult added = e2e::runProgram({instance().prefix() + "/sbin/ARDuseradd", user},
                                               {"ARDserverConfig=" + instance().configFile()}, password + "\n");
    // An ASSERT leaves only this helper, not the test that called it. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(added.status, 0) << added.output;
  }
  // A connection logged in as user.
  std::unique_ptr<Connection> loggedIn(const std::string& user, const std::string& password) {
    auto c = connect();
    Reply r = c->command("login " + user + " " + password);
    EXPECT_EQ(r.final, "OK LOGIN completed") << user;
    return c;
  }
  static Reply putFile(Connection& c, const std::string& name, const std::string& bytes) {
    // The size is taken from bytes itself, so the announced count and the data sent after it
    // agree, also when the content holds line breaks.
    c.sendLine("putFile " + name + " " + std::to_string(bytes.size()) + " 644 1000000000");
    c.sendBytes(bytes);
    return c.readReply();
  }
  // Keeps the text after the five characters of "HINT " and drops other lines, in the order of the
  // reply. For listSessions this gives the session ids: "HINT plan" becomes "plan".
  static std::vector<std::string> hints(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
      if (l.rfind("HINT ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
};

// --- local files ------------------------------------------------------------------

class LocalFiles : public Confinement {
 protected:
  void SetUp() override {
    // Checked before the base class sets up, so a skipped test does not start an instance. Root is
    // needed for chown and for switching to nobody.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to speak as another local user";
    if (!::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    Confinement::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tree = std::make_unique<testsupport::TempTree>("ard-local");
    // The mode set next lets other users enter the folder, so that the modes of the files inside
    // decide what nobody can read.
    dir = tree->path();
    ::chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; tree is then still null and reset does nothing.
    tree.reset();
    Confinement::TearDown();
  }
  std::unique_ptr<testsupport::TempTree> tree;
  std::string dir;
};

// A client running as nobody names a local path for each upload and then sends bytes, which may or
// may not match that file. The replies must not depend on a match. Afterwards inode numbers show
// whether the daemon linked the local file or stored a copy.
TEST_F(LocalFiles, AreTakenWithTheRightsOfTheLocalUserWhoSentThem) {
  passwd* nobody = ::getpwnam("nobody");
  std::string secret = "root only: the password is swordfish\n";
  std::string secretPath = dir + "/secret";
  // Written by root with mode 0600, so nobody cannot read it. Only the daemon's own rights could
  // reveal whether a guess at its content is right.
  writeFile(secretPath, secret, 0600);
  std::string own = "nobody's own bytes, sent as they are on the disk\n";
  std::string ownPath = dir + "/own";
  writeFile(ownPath, own, 0600);
  ASSERT_EQ(::chown(ownPath.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // A plain open of a fifo for reading waits for a writer, and /dev/zero never reaches an end. A
  // daemon that read either without checking its type would hang, and the reply would be missing.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(secretPath.c_str(), (dir + "/via-link").c_str()), 0);
  ASSERT_EQ(::symlink(ownPath.c_str(), (dir + "/own-link").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(addAccount("lou", "pw"));

  std::string wrong = secret;
  // Flips the lowest bit of the first byte, so "root only" becomes "soot only". The length stays
  // the same and the very first byte already differs from the file.
  wrong[0] ^= 1;
  // The name serves three times: as the stored file's name, as the key in the transcript and in
  // failure messages. It must be unique and must not contain a colon, at which the transcript is
  // split.
  struct Case {
    const char* name;
    std::string local;
    std::string sent;
  };
  const Case cases[] = {
      {"guessedRight", secretPath, secret},
      {"guessedWrong", secretPath, wrong},
      {"firstByteRight", secretPath, secret.substr(0, 1)},
      {"firstByteWrong", secretPath, wrong.substr(0, 1)},
      {"throughALink", dir + "/via-link", secret},
      {"aFifo", dir + "/fifo", "what was sent"},
      {"aDevice", "/dev/zero", std::string(16, '\0')},
      {"ownFile", ownPath, own},
      {"ownFileThroughALink", dir + "/own-link", own},
      {"ownFileChanged", ownPath, wrong},
  };
  int port = instance().port();
  // Every reply must come: the bounds only end a hung run. A reply missing
  // ends the transcript, so that no later reply is taken for another's.
  std::optional<std::string> transcript = asNobody(
      [&] {
        std::ostringstream out;
        // Adds one reply to the transcript and returns false when none came, on which the callers
        // end the run.
        auto step = [&out](const Reply& r, const char* before) {
          out << before << (r.final.empty() ? "<no reply>" : r.final);
          return !r.final.empty();
        };
        // Opened inside the child after the rights were dropped, so that the connecting process
        // really is nobody's.
        Connection c(port, Connection::Entry::kArdp);
        out << "setup:";
        if (!step(c.greeting(), " ") || !step(c.command("setProtocol 3"), " | ") ||
            !step(c.command("login lou pw"), " | ") || !step(c.command("newSession local"), " | "))
          return out.str() + "\n";
        out << "\n";
        for (const auto& k : cases) {
          out << k.name << ":";
          if (!step(c.command(std::string("putFileStart ") + k.name + " " + k.local), " ")) return out.str() + "\n";
          // In two pieces: the last one completes the file.
          size_t half = k.sent.size() / 2;
          // For a single byte, half is 0: the first piece is empty and the second carries the
          // byte. Both are announced and answered, so every case gives the same number of replies.
          for (const std::string& piece : {k.sent.substr(0, half), k.sent.substr(half)}) {
            c.sendLine("putFileContinue " + std::to_string(piece.size()));
            c.sendBytes(piece);
            if (!step(c.readReply(), " | ")) return out.str() + "\n";
          }
          if (!step(c.command("putFileEnd 644 0"), " | ")) return out.str() + "\n";
          // Opening the session again after each upload reports its file count, so a file that was
          // dropped or counted twice shows up at its own case.
          Reply opened = c.command("openSession local");
          if (!step(opened, " | ")) return out.str() + "\n";
          out << " " << ::testing::PrintToString(opened.lines) << "\n";
        }
        return out.str();
      },
      600000);
  ASSERT_TRUE(transcript) << "the client as nobody did not finish";

  // Every case was answered alike: nothing tells a match from a copy.
  std::map<std::string, std::string> answers;
  // Each transcript line is split at its first colon into the case's name and its replies, which
  // still begin with a blank.
  std::istringstream lines(*transcript);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 1);
  }
  // The greeting's wording is left open beyond its OK; the next check compares everything from the
  // first separator on. Stopping here also keeps substr from being called with a separator that
  // was not found.
  ASSERT_EQ(answers["setup"].substr(0, 3), " OK") << *transcript;
  EXPECT_EQ(answers["setup"].substr(answers["setup"].find(" | ")), " | OK  | OK LOGIN completed | OK ") << *transcript;
  int files = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++files;
    // The count grows with each case: the first expects "HINT files 1", the third "HINT files 3",
    // while the track stays 1. The two blanks after the last OK are the reply's own and the one
    // put before the printed lines.
    std::string expected =
        " OK file created | OK file continued | OK file continued | OK file closed | OK  "
        "{ \"HINT files " +
        std::to_string(files) + "\", \"HINT tracks 1\" }";
    EXPECT_EQ(answers[k.name], expected) << *transcript;
  }

  std::string track = instance().spoolDir() + "/lou-local/track001/";
  struct stat secretSt = lstatOf(secretPath), ownSt = lstatOf(ownPath), spoolSt = lstatOf(instance().spoolDir());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    struct stat st = lstatOf(track + k.name);
    ASSERT_NE(st.st_ino, 0u) << "no file stored";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a stored upload is a file of its own, never a link";
    EXPECT_EQ(readFile(track + k.name), k.sent) << "the session holds what was sent";
    // Inode numbers are unique only within one file system, so the device is compared too. Both
    // being equal would mean a hard link to root's file.
    EXPECT_FALSE(st.st_dev == secretSt.st_dev && st.st_ino == secretSt.st_ino) << "the root-only file was taken";
  }
  // nobody's own file, sent unchanged, is taken from the disk (where the
  // spool's file system can hold a second name for it).
  if (spoolSt.st_dev == ownSt.st_dev) {
    struct stat taken = lstatOf(track + "ownFile");
    EXPECT_EQ(taken.st_ino, ownSt.st_ino) << "the matching local file was not linked";
    EXPECT_NE(lstatOf(track + "ownFileThroughALink").st_ino, ownSt.st_ino) << "a link was followed";
    EXPECT_NE(lstatOf(track + "ownFileChanged").st_ino, ownSt.st_ino);
  }
  // The stored file may be the same inode as the user's own. Writing to it in the spool, or giving
  // it the 644 named in putFileEnd, would then change the user's file, so content and mode are
  // checked here.
  EXPECT_EQ(readFile(ownPath), own) << "the local file is never written";
  EXPECT_EQ(lstatOf(ownPath).st_mode & 07777, 0600u) << "nor its mode changed";
  auto c = connect();
  EXPECT_EQ(c->command("noop").final, "OK ") << "the daemon still serves";
}

// --- session owners ----------------------------------------------------------------

TEST_F(Confinement, OneUsersSessionsAreNoOtherUsers) {
  // The names differ only in a character that a directory name might flatten to the same one. All
  // the accounts use the session name plan, so owners that fell together would meet in one
  // directory.
  for (const char* user : {"team-a", "team_a", "team/a"}) ASSERT_NO_FATAL_FAILURE(addAccount(user, "pw"));
  // Both names have 65 characters and differ only in the last, so cutting them at 63 or 64 would
  // make them equal.
  const std::string longA = std::string(63, 'o') + "-a", longB = std::string(63, 'o') + "-b";
  ASSERT_NO_FATAL_FAILURE(addAccount(longA, "pw"));
  ASSERT_NO_FATAL_FAILURE(addAccount(longB, "pw"));
  {
    // The block closes both owners' connections before the other clients look.
    auto owner = loggedIn("team-a", "pw");
    ASSERT_EQ(owner->command("newSession plan").final, "OK ");
    ASSERT_EQ(putFile(*owner, "a.txt", "team-a's file").final, "OK file stored");
    ASSERT_EQ(owner->command("closeSession").final, "OK ");
    auto longOwner = loggedIn(longA, "pw");
    ASSERT_EQ(longOwner->command("newSession plan").final, "OK ");
    ASSERT_EQ(putFile(*longOwner, "a.txt", "the long name's file").final, "OK file stored");
  }

  struct Case {
    const char* who;
    std::string user;  // empty: anonymous, with identity words
    std::vector<std::string> identity;
  };
  const Case others[] = {
      {"an account spelt with _", "team_a", {}},
      {"an account spelt with /", "team/a", {}},
      {"a long name alike in its first 63 characters", longB, {}},
      {"an anonymous client whose identity reads team-a", "", {"system team", "user noID a"}},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.who);
    auto c = o.user.empty() ? connect() : loggedIn(o.user, "pw");
    for (const auto& line : o.identity) ASSERT_EQ(c->command(line).final, "OK ");
    Reply list = c->command("listSessions");
    EXPECT_EQ(list.final, "OK ");
    EXPECT_EQ(hints(list), std::vector<std::string>{}) << list.dump();
    Reply info = c->command("getSessionInfo plan");
    // A session the client does not own is answered like an empty one, so the reply does not
    // reveal that the name exists elsewhere.
    EXPECT_TRUE(info.hasLine("HINT files 0")) << info.dump();
    // The anonymous client only looks. The accounts go on to open, fill and empty a plan of their
    // own, which must leave the owners' sessions alone.
    if (o.user.empty()) continue;
    Reply opened = c->command("openSession plan");
    EXPECT_TRUE(opened.hasLine("HINT files 0")) << opened.dump();
    ASSERT_EQ(putFile(*c, "b.txt", "not team-a's").final, "OK file stored");
    EXPECT_EQ(c->command("newSession plan").final, "OK ") << "emptying one's own session";
  }

  // Checked after the others have emptied theirs: had any of them shared a directory with an
  // owner, that owner's file would be gone and the count would not be 1.
  for (const std::string& user : {std::string("team-a"), longA}) {
    SCOPED_TRACE(user);
    auto owner = loggedIn(user, "pw");
    Reply list = owner->command("listSessions");
    EXPECT_EQ(hints(list), std::vector<std::string>{"plan"}) << list.dump();
    Reply opened = owner->command("openSession plan");
    EXPECT_TRUE(opened.hasLine("HINT files 1")) << opened.dump();
  }
}

class OldSessionNames : public Confinement {
 protected:
  // The old directories must be in the spool before the daemon starts, so the test calls start
  // itself once they are written. Accounts can be added earlier, as the tool needs only the
  // configuration file.
  bool startAtSetUp() override { return false; }
  // A session directory as the daemon used to name and fill it.
  void oldSession(const std::string& dirName, const std::string& file) {
    std::string d = instance().spoolDir() + "/" + dirName;
    ::mkdir(d.c_str(), 0700);
    ::mkdir((d + "/track001").c_str(), 0700);
    writeFile(d + "/track001/" + file, "stored before the update");
    // There is no owner line here, so the directory name is the only hint to whom the session
    // belongs.
    writeFile(d + "/ARDserver.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n", 0600);
  }
};

// A name that fits one account goes to that account: joe_doe-trip_2 is listed as trip_2 for
// joe_doe. A name that fits two is given to neither.
TEST_F(OldSessionNames, StayWithTheOwnerTheyCanBeToldFrom) {
  // joe_doe is the only account that the old name can stand for; team_b-plan
  // was made by team-b or team_b, and the daemon cannot tell which.
  for (const char* user : {"joe_doe", "team-b", "team_b", "ann"}) ASSERT_NO_FATAL_FAILURE(addAccount(user, "pw"));
  oldSession("joe_doe-trip_2", "joe.txt");
  oldSession("team_b-plan", "b.txt");
  oldSession("ann-x", "ann.txt");
  ASSERT_TRUE(instance().start()) << instance().startError();

  struct Case {
    const char* user;
    std::vector<std::string> listed;
    std::string id;
    int files;
  };
  const Case cases[] = {
      {"joe_doe", {"trip_2"}, "trip_2", 1},
      {"ann", {"x"}, "x", 1},
      {"team-b", {}, "plan", 0},
      {"team_b", {}, "plan", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user);
    auto c = loggedIn(k.user, "pw");
    Reply list = c->command("listSessions");
    EXPECT_EQ(hints(list), k.listed) << list.dump();
    Reply opened = c->command("openSession " + k.id);
    EXPECT_TRUE(opened.hasLine("HINT files " + std::to_string(k.files))) << opened.dump();
  }
  // The session nobody was given stays on the disk unchanged, even though both candidates have
  // opened a plan of their own.
  EXPECT_EQ(readFile(instance().spoolDir() + "/team_b-plan/track001/b.txt"), "stored before the update");
}

// --- the spool's room --------------------------------------------------------------

class SpoolRoom : public Confinement {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = Confinement::options();
    // The session limit equals the spool limit, so that in these tests the spool's room is what
    // runs out.
    o.config.push_back("maxMBytesInSpoolDir=3");
    o.config.push_back("maxMBytesPerSession=3");
    // The lab's trays stay where the test put them.
    o.config.push_back("ejectOnReservation=off");
    return o;
  }
  // Asks the daemon over a fresh login and not the disk, so it shows what the owner would see.
  bool listsSession(const std::string& user, const std::string& id) {
    auto c = loggedIn(user, "pw");
    std::vector<std::string> ids = hints(c->command("listSessions"));
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

// Alice's 1 MiB was never burned and must stay whatever mallory stores. The spool holds 3 MB, so
// wrong accounting soon shows as a refusal.
TEST_F(SpoolRoom, FollowsTheDiskAndSparesOtherUsersKeptSessions) {
  ASSERT_NO_FATAL_FAILURE(addAccount("alice", "pw"));
  ASSERT_NO_FATAL_FAILURE(addAccount("mallory", "pw"));
  std::string mb(1024 * 1024, 'm');
  {
    auto alice = loggedIn("alice", "pw");
    ASSERT_EQ(alice->command("newSession keep").final, "OK ");
    ASSERT_EQ(putFile(*alice, "photos.tar", mb).final, "OK file stored");
  }
  auto mallory = loggedIn("mallory", "pw");
  ASSERT_EQ(mallory->command("newSession m").final, "OK ");
  // Overwritten, removed, stored again: never more than 1 MiB of mallory's
  // on the disk at a time.
  for (int i = 0; i < 6; ++i) {
    // Each round sends 2 MiB but leaves only the 1 MiB of "same". A count that merely added would
    // go from alice's 1 to 3 in the first round and pass the limit in the second.
    SCOPED_TRACE(i);
    ASSERT_EQ(putFile(*mallory, "same", mb).final, "OK file stored");
    ASSERT_EQ(putFile(*mallory, "other", mb).final, "OK file stored");
    ASSERT_EQ(mallory->command("remove other").final, "OK file removed");
  }
  ASSERT_EQ(mallory->command("putFileStart piecewise").final, "OK file created");
  // Each piece must count as the one byte it holds. Charging a 4 KiB block for each would add
  // about 1.2 MiB to the 2 MiB already stored and exceed the limit.
  for (int i = 0; i < 300; ++i) {
    mallory->sendBytes("putFileContinue 1\np");  // one packet: no wait for the acknowledgement
    ASSERT_EQ(mallory->readReply().final, "OK file continued");
  }
  ASSERT_EQ(mallory->command("putFileEnd 644 0").final, "OK file closed");
  EXPECT_TRUE(listsSession("alice", "keep")) << "alice's kept session was removed";

  // More than the spool holds: refused, and alice's session stays.
  Reply full = putFile(*mallory, "big", std::string(1536 * 1024, 'b'));
  // Alice's 1 MiB, the 1 MiB in "same" and these 1.5 MiB would make 3.5. The amount in use is
  // matched as any number, since only the refusal matters.
  EXPECT_TRUE(std::regex_match(full.final, std::regex("ERR spool area full: [0-9]+ of 3 MB in use"))) << full.dump();
  // A plain answer shows that the refused bytes were not taken for commands and the connection is
  // still in step.
  EXPECT_EQ(mallory->command("noop").final, "OK ");
  EXPECT_TRUE(listsSession("alice", "keep")) << "alice's kept session was removed";
  EXPECT_EQ(readFile(instance().spoolDir() + "/alice-keep/track001/photos.tar"), mb);
}

TEST_F(SpoolRoom, ASessionOnceBurnedMayGoToMakeRoom) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  ASSERT_NO_FATAL_FAILURE(addAccount("alice", "pw"));
  ASSERT_NO_FATAL_FAILURE(addAccount("mallory", "pw"));
  ASSERT_EQ(instance().ardsim({"insert", "0", "CD-R"}).status, 0);
  std::string mb(1024 * 1024, 'm');
  {
    auto alice = loggedIn("alice", "pw");
    ASSERT_EQ(alice->command("newSession disc").final, "OK ");
    ASSERT_EQ(putFile(*alice, "photos.tar", mb).final, "OK file stored");
    Reply burned = alice->command("burnSession", 60000);
    ASSERT_EQ(burned.final, "OK cdrecord success") << burned.dump();
  }
  // The mark on disk that tells a burned session from a kept one.
  EXPECT_NE(readFile(instance().spoolDir() + "/alice-disc/ARDserver.info").find("burned=1\n"), std::string::npos);
  auto mallory = loggedIn("mallory", "pw");
  ASSERT_EQ(mallory->command("newSession m").final, "OK ");
  ASSERT_EQ(putFile(*mallory, "one", mb).final, "OK file stored");
  // Alice's 1 MiB, mallory's first and these 2 would make 4 MiB. Without alice's burned session it
  // is 3, which just fits.
  Reply more = putFile(*mallory, "two", mb + mb);
  EXPECT_EQ(more.final, "OK file stored") << more.dump();
  EXPECT_FALSE(listsSession("alice", "disc"));
  EXPECT_TRUE(instance().waitForLog("removed session disc of alice (burned)"));
}

class SpoolRoomWithLeftovers : public SpoolRoom {
 protected:
  bool startAtSetUp() override { return false; }
  // Writes a session of 1 MiB, matching the 1024 KB its info text claims, and gives its directory
  // the chosen age.
  void stored(const std::string& dirName, const std::string& info, time_t mtime) {
    std::string d = instance().spoolDir() + "/" + dirName;
    ::mkdir(d.c_str(), 0700);
    ::mkdir((d + "/track001").c_str(), 0700);
    writeFile(d + "/track001/data", std::string(1024 * 1024, 'd'));
    writeFile(d + "/ARDserver.info", info, 0600);
    // The time is set last, because creating the track folder and the info file changes the
    // directory's own modification time.
    utimbuf t{mtime, mtime};
    ::utime(d.c_str(), &t);
  }
};

// Three leftovers of 1 MiB fill the spool. Going by age alone would remove carl's first; it must
// outlast both others, even when that means refusing an upload.
TEST_F(SpoolRoomWithLeftovers, MakesRoomFromBurnedAndAnonymousSessionsOnly) {
  ASSERT_NO_FATAL_FAILURE(addAccount("carl", "pw"));
  ASSERT_NO_FATAL_FAILURE(addAccount("bob", "pw"));
  ASSERT_NO_FATAL_FAILURE(addAccount("dora", "pw"));
  // The oldest of all is carl's, never burned.
  stored("carl-kept", "sizeInKBytes=1024\nfiles=1\ntracks=1\nowner=carl\n", 1000);
  // No owner line and a name with a leading colon: an anonymous session, which the log below calls
  // 0007 of :gone.
  stored(":gone-0007", "sizeInKBytes=1024\nfiles=1\ntracks=1\n", 3000);
  stored("bob-done", "sizeInKBytes=1024\nfiles=1\ntracks=1\nowner=bob\nburned=1\n", 2000);
  ASSERT_TRUE(instance().start()) << instance().startError();

  auto dora = loggedIn("dora", "pw");
  ASSERT_EQ(dora->command("newSession d").final, "OK ");
  // Each upload is 1000 KiB and each removal frees 1024, so one removal is enough. Info files
  // aside, the spool goes from 3072 to 3048 KiB here and to 3024 after the second upload.
  Reply first = putFile(*dora, "one", std::string(1000 * 1024, '1'));
  EXPECT_EQ(first.final, "OK file stored") << first.dump();
  EXPECT_FALSE(::access((instance().spoolDir() + "/bob-done").c_str(), F_OK) == 0) << "the burned one goes first";
  EXPECT_TRUE(::access((instance().spoolDir() + "/:gone-0007").c_str(), F_OK) == 0);
  Reply second = putFile(*dora, "two", std::string(1000 * 1024, '2'));
  EXPECT_EQ(second.final, "OK file stored") << second.dump();
  EXPECT_FALSE(::access((instance().spoolDir() + "/:gone-0007").c_str(), F_OK) == 0) << "then the anonymous one";
  Reply third = putFile(*dora, "three", std::string(1000 * 1024, '3'));
  // Another 1000 KiB would make 4024, and only carl's kept session and dora's own open one are
  // left, neither of which may go.
  EXPECT_TRUE(std::regex_match(third.final, std::regex("ERR spool area full: [0-9]+ of 3 MB in use"))) << third.dump();
  EXPECT_TRUE(listsSession("carl", "kept"));
  EXPECT_TRUE(instance().waitForLog("removed session done of bob"));
  EXPECT_TRUE(instance().waitForLog("removed session 0007 of :gone"));
}

// --- the export area --------------------------------------------------------------

class ExportArea : public burntest::BurnTest {
 protected:
  void SetUp() override {
    BurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string outside = instance().root() + "/outside";
    ::mkdir(outside.c_str(), 0700);
    // The target of the links leading out: a file directly, its folder through a relative link,
    // and again from within a subfolder. Only alias.txt points to a file inside the area.
    writeFile(outside + "/secret.txt", "OUTSIDE-SECRET-BYTES\n", 0600);
    std::string ex = instance().exportDir();
    writeFile(ex + "/inner.txt", "inner\n");
    writeFile(ex + "/swap.txt", "swap\n");
    ::symlink((outside + "/secret.txt").c_str(), (ex + "/escape.txt").c_str());
    ::symlink("../outside", (ex + "/outdir").c_str());
    ::mkdir((ex + "/dir").c_str(), 0755);
    writeFile(ex + "/dir/fine.txt", "fine\n");
    ::symlink((outside + "/secret.txt").c_str(), (ex + "/dir/deep.txt").c_str());
    ::symlink("inner.txt", (ex + "/alias.txt").c_str());
  }
};

TEST_F(ExportArea, EndsWhereItsDirectoryEnds) {
  auto c = session();
  Reply list = c->command("list /");
  EXPECT_EQ(list.final, "OK list done");
  EXPECT_TRUE(list.hasLine("HINT f 6 inner.txt")) << list.dump();
  // The size is that of the target, 6 bytes for "inner" and its line break, and not the 9
  // characters of the link's text.
  EXPECT_TRUE(list.hasLine("HINT f 6 alias.txt")) << "a link inside the area is fine\n" << list.dump();
  EXPECT_FALSE(list.mentions("escape.txt")) << list.dump();
  EXPECT_FALSE(list.mentions("outdir")) << list.dump();
  Reply inDir = c->command("list dir");
  EXPECT_TRUE(inDir.hasLine("HINT f 5 fine.txt")) << inDir.dump();
  EXPECT_FALSE(inDir.mentions("deep.txt")) << inDir.dump();

  struct Case {
    std::string line;
    std::string reply;
  };
  // Linking a whole folder is refused because of one entry below it, and the reply names that
  // entry. The last two cases show that a link staying inside still works, so links are not simply
  // all refused.
  const Case cases[] = {
      {"list outdir", "ERR outdir lies outside the export directory"},
      {"stat escape.txt", "ERR escape.txt lies outside the export directory"},
      {"stat outdir/secret.txt", "ERR outdir/secret.txt lies outside the export directory"},
      {"linkFile escape.txt e", "ERR The file escape.txt lies outside the export directory"},
      {"linkFile outdir/secret.txt e", "ERR The file outdir/secret.txt lies outside the export directory"},
      {"linkFile outdir e", "ERR The file outdir lies outside the export directory"},
      {"linkFile dir d", "ERR The file dir/deep.txt lies outside the export directory"},
      {"linkTrack escape.txt iso", "ERR Track escape.txt lies outside the export directory"},
      {"linkTrack escape.txt mp3", "ERR Track escape.txt lies outside the export directory"},
      {"linkFile alias.txt a", "OK file linked"},
      {"stat alias.txt", "OK "},
  };
  // The cases share one connection, so a refusal must also leave it usable for the next command.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c->command(k.line).final, k.reply);
  }
}

TEST_F(ExportArea, AFileTurnedIntoALinkOutsideIsNotBurned) {
  // With blank discs in the drives, the burn cannot fail merely for want of a medium.
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  auto c = session();
  // At this moment swap.txt is still an ordinary file, so linking it is allowed. The check has to
  // be made again when burning.
  ASSERT_EQ(c->command("linkFile swap.txt s.txt").final, "OK file linked");
  upload(*c, "readme.txt", "ardentis burn test EXPORT-SWAP\n");
  // After the link was made, the file in the export area is swapped for
  // a link to a file the client could never have linked.
  std::string swap = instance().exportDir() + "/swap.txt";
  // The old name must go first, as symlink fails where a file already exists.
  ASSERT_EQ(::unlink(swap.c_str()), 0);
  ASSERT_EQ(::symlink((instance().root() + "/outside/secret.txt").c_str(), swap.c_str()), 0);
  Reply r = c->command("burnSession", 180000);
  // The reply names the file as the session knows it, s.txt, and not swap.txt from the export
  // area.
  EXPECT_EQ(r.final, "ERR The file s.txt lies outside the export directory") << r.dump();
  // The error reply alone would not prove that nothing was written, so the discs themselves are
  // searched for the secret's text.
  EXPECT_TRUE(discsHolding("OUTSIDE-SECRET-BYTES").empty()) << simStatus();
  EXPECT_EQ(c->command("noop").final, "OK ");
}

}  // namespace
