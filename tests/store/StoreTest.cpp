// The spool store: session names, listing, size accounting, making room by
// deleting the oldest inactive sessions, write errors, the image-file
// reserve, a restart, the queue for session slots with real connections,
// and uploads from sockets however the bytes arrive.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <map>
#include <netinet/in.h>
#include <numeric>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <utime.h>

#include "../ConnectionProbe.h"
#include "StoreTestSupport.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "queues/JobRegistry.h"
#include "queues/WriterProgress.h"
#include "queues/WriterTable.h"
#include "server/Server.h"
#include "store/SessionNames.h"

using namespace storetest;

namespace {

// Fixture for the store tests. gtest builds a new object for each test, so each one starts with
// its own temporary directory and an empty spool. Most tests lay down session directories first
// and construct the Store afterwards, because the store takes its session count and size from what
// it finds in the spool when it is constructed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(spool().c_str(), 0700); }

  std::string spool() const { return dir / "spool"; }
  Store::Settings settings() const { return settingsFor(spool()); }

  // A closed session directory with the given recorded size and time
  // (and more lines of its info file).
  void oldSession(const std::string& name, int kib, time_t mtime, const std::string& more = "") {
    writeFile(spool() + "/" + name + "/track001/f", "x");
    // The size is a recorded number and need not match the files: a one-byte file can stand for
    // 400 KiB. That lets the tests fill a small spool without writing much data.
    writeFile(spool() + "/" + name + "/ARDserver.info",
              "sizeInKBytes=" + std::to_string(kib) + "\nfiles=1\ntracks=1\n" + more);
    // The time is set last, because creating the files above changes the directory's modification
    // time, which decides the order of deletion.
    utimbuf t{mtime, mtime};
    ::utime((spool() + "/" + name).c_str(), &t);
  }

  // Writes bytes through the store into a file of the spool.
  void write(Store& store, const std::string& bytes) {
    // Opened for appending, so successive calls pile up in one file and a test can check the total
    // at its end. The file lies in the spool itself and belongs to no session, so making room
    // never deletes it.
    sys::Fd fd(sys::openFile((spool() + "/data").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    store.write(fd.get(), bytes.data(), bytes.size());
  }

  TempDir dir;
};

}  // namespace

TEST_F(StoreTest, SessionDirectoryNames) {
  struct Case {
    std::string owner;
    std::string id;
    std::string expected;
    std::string old;  // the name the daemon used to give them
  };
  // In the new names '-', '_', '/', '%' and control characters become % and two hex digits, so the
  // first plain '-' is the separator. The old names turned '-' and '/' into '_' and were cut at 64
  // characters: 70 o's leave 63 and the '-'. The name with an accent is written as two literals
  // because a hex escape would otherwise swallow the 'e' that follows.
  const Case cases[] = {
      {"joe", "0007", "joe-0007", "joe-0007"},
      {"a-b", "x-y", "a%2Db-x%2Dy", "a_b-x_y"},
      {":x-y", "0042", ":x%2Dy-0042", ":x_y-0042"},
      {"a/b", "../c/d", "a%2Fb-..%2Fc%2Fd", "a_b-.._c_d"},
      {"team_a", "50%", "team%5Fa-50%25", "team_a-50%"},
      {"line\nend", "tab\t", "line%0Aend-tab%09", "line\nend-tab\t"},
      {"", "", "-", "-"},
      {std::string(70, 'o'), "id", std::string(70, 'o') + "-id", std::string(63, 'o') + "-"},
      {"joe", std::string(100, 'i'), "joe-" + std::string(100, 'i'), "joe-" + std::string(60, 'i')},
      {"Ren\xc3\xa9"
       "e",
       "caf\xc3\xa9 au lait",
       "Ren\xc3\xa9"
       "e-caf\xc3\xa9 au lait",
       "Ren\xc3\xa9"
       "e-caf\xc3\xa9 au lait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string name = Store::sessionDirName(String(c.owner), String(c.id));
    EXPECT_EQ(name, c.expected);
    // Without a slash the name stays one entry directly in the spool, even for an id such as
    // "../c/d".
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(sessionNames::idOf(name, c.owner), c.id) << "the id comes back from the name";
    EXPECT_EQ(sessionNames::legacyDirName(c.owner, c.id), c.old);
  }
}

TEST_F(StoreTest, NoTwoOwnersShareADirectory) {
  // Pairs the old naming merged, and pairs that differ only in where the
  // separator would fall.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"team-a", "x"},
      {"team_a", "x"},
      {"team/a", "x"},
      {"team%2Da", "x"},
      {"team", "a-x"},
      {"team-a-x", ""},
      {"team", "a_x"},
      {"team%", "2Da-x"},
      {":team-a", "x"},
      {":team_a", "x"},
      {"a", "b-c"},
      {"a-b", "c"},
      {"a", "b%2Dc"},
      {"", "a-b"},
      {"a-", "b"},
      {std::string(63, 'o') + "x", "1"},
      {std::string(63, 'o') + "y", "1"},
      {std::string(63, 'o'), "x-1"},
  };
  // Maps each directory name to the first pair that produced it. For example ("team", "a-x") gives
  // team-a%2Dx while ("team-a-x", "") gives team%2Da%2Dx-, so the two stay apart.
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& p : pairs) {
    std::string name = Store::sessionDirName(String(p.first), String(p.second));
    // When the name is already there, emplace inserts nothing and the iterator points at the
    // earlier pair, which the failure message then prints beside the new one.
    auto [it, fresh] = seen.emplace(name, p);
    EXPECT_TRUE(fresh) << name << " for " << p.first << "/" << p.second << " and " << it->second.first << "/"
                       << it->second.second;
  }
}

TEST_F(StoreTest, TheOwnersOfOldDirectories) {
  // Whose an old directory is, when its name alone tells.
  struct Owner {
    std::string name;
    std::optional<std::string> owner;
  };
  // An underscore in the owner part may stand for a '-' or '/' that was replaced, so such a name
  // proves nothing. Nor does an owner part of 63 characters, since a longer owner is cut to the
  // same text; with 62 characters and a '-' the owner is known to be whole.
  const Owner owners[] = {
      {"joe-0007", "joe"},
      {"ann-x_y", "ann"},  // only the id was merged: still ann's
      {"team_a-x", std::nullopt},
      {"50%-x", std::nullopt},
      {std::string(63, 'o') + "-", std::nullopt},  // perhaps cut
      {std::string(62, 'o') + "-1", std::string(62, 'o')},
      {"-x", std::nullopt},
      {"nodash", std::nullopt},
  };
  for (const auto& o : owners) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(sessionNames::ownerFromLegacyName(o.name), o.owner);
  }
}

TEST_F(StoreTest, ListsTheOwnersSessionIds) {
  // Bare directories are enough here, because the listing goes by their names. The neighbours
  // joe2-0001, jo-1 and joe catch a match on a mere prefix or on a name without a separator.
  for (const char* name : {"joe-0007", "joe-abc", "joe2-0001", "jo-1", "joe"})
    ::mkdir((spool() + "/" + name).c_str(), 0700);
  Store store(settings());
  auto ids = store.listSessions("joe");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"0007", "abc"}));
  EXPECT_TRUE(store.listSessions("nobody").empty());
  // These are made after the store was constructed, so the listing has to read the directory at
  // the time of the call. Of the 120 ids it returns 100, the upper bound of one listing.
  for (int i = 0; i < 120; ++i) ::mkdir((spool() + "/many-" + std::to_string(i)).c_str(), 0700);
  EXPECT_EQ(store.listSessions("many").size(), 100u);
}

TEST_F(StoreTest, EachSessionHasOneOwner) {
  Store::Settings s = settings();
  // The accounts settle what an old name leaves open. joe_doe-trip_2 fits one account, so the
  // owner is recorded; team_b-old fits both team-b and team_b, so it is given to neither.
  s.accounts = {"team-a", "team_a", "joe_doe", "team-b", "team_b"};
  // Made before owners were recorded: joe_doe's is told by the accounts,
  // team_b-old may be team-b's or team_b's, ann-x and :anon-0001 by their
  // names.
  oldSession("joe_doe-trip_2", 1, 1000);
  oldSession("team_b-old", 1, 1000);
  oldSession("ann-x", 1, 1000);
  oldSession(":anon-0001", 1, 1000);
  Store store(s);
  for (const char* name : {"joe_doe-trip_2", "ann-x", ":anon-0001"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ::stat((spool() + "/" + name).c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000) << "recording the owner keeps the time the session was last used";
  }
  // The owner is added as a further line at the end, and the lines that were there stay as they
  // are.
  EXPECT_EQ(readFile(spool() + "/joe_doe-trip_2/ARDserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\nowner=joe_doe\n");
  // A directory whose owner is in doubt is left untouched, without an owner line.
  EXPECT_EQ(readFile(spool() + "/team_b-old/ARDserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");

  int connection = 0;
  // Each opening takes a new connection number and enters it in the queue before openSlot is
  // called. The counter is captured by reference, so after a call it holds the number that call
  // used.
  auto open = [&](const std::string& owner, const std::string& id, bool isNew) {
    store.sessionQueue().add(++connection);
    return store.openSlot(connection, String(owner), String(id), isNew);
  };
  for (const char* owner : {"team-a", "team_a"}) {
    // The session is closed at the end of each turn of the loop. Both owners use the id "plan" and
    // store their own name as the content, so a shared directory would show in the file read back
    // below.
    auto made = open(owner, "plan", true);
    Feed feed(owner);
    made->putFile(feed.stream(), "who", static_cast<long long>(std::strlen(owner)), 0644, 0);
  }

  struct Case {
    std::string owner;
    std::vector<std::string> ids;
  };
  // The old naming would have merged team-a, team_a and team/a into one. Here each sees its own
  // sessions alone, and the ambiguous team_b-old appears for neither of its possible owners.
  const Case cases[] = {
      {"team-a", {"plan"}}, {"team_a", {"plan"}}, {"team/a", {}}, {":team-a", {}}, {"joe_doe", {"trip_2"}},
      {"joe-doe", {}},      {"team-b", {}},       {"team_b", {}}, {"ann", {"x"}},  {":anon", {"0001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    std::vector<std::string> ids = store.listSessions(String(c.owner));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    for (const auto& id : c.ids) EXPECT_EQ(store.getSessionInfo(String(c.owner), String(id)).files, 1);
  }
  // Asking about a session that is not the owner's gives zeros and no exception, the same answer
  // as for one that does not exist.
  EXPECT_EQ(store.getSessionInfo("team/a", "plan").files, 0);
  EXPECT_EQ(store.getSessionInfo("team-b", "old").files, 0);
  {
    auto mine = open("team-a", "plan", false);
    EXPECT_EQ(readFile(mine->path().str() + "/track001/who"), "team-a");
    auto old = open("joe_doe", "trip_2", false);
    // An old directory with a recorded owner keeps its old name when it is opened. It is not
    // renamed to the encoded form joe%5Fdoe-trip%5F2.
    EXPECT_EQ(old->path().str(), spool() + "/joe_doe-trip_2") << "the old directory is its owner's";
    EXPECT_EQ(old->files(), 1);
  }
  // A new session of team_b does not empty the old one it cannot be told from.
  EXPECT_EQ(open("team_b", "old", true)->files(), 0);
  EXPECT_TRUE(pathExists(spool() + "/team_b-old/track001/f"));
  // A name that would not fit into a directory entry is refused, not cut.
  try {
    // With "joe-" in front the name has 304 characters, more than the 255 bytes a Linux directory
    // entry can hold. Cutting it would let two long ids end up in one directory.
    open("joe", std::string(300, 'i'), true);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "session name too long");
  }
  // The refused opening returned no session whose closing would take the connection out of the
  // queue, so the test removes the entry itself.
  store.sessionQueue().remove(connection);
  EXPECT_EQ(store.getSessionInfo("joe", String(std::string(300, 'i'))).files, 0);
}

TEST_F(StoreTest, MakingRoomSparesOtherOwnersKeptSessions) {
  // Each 250 KiB in a spool of 1024 KiB: every write of 250 KiB needs one
  // to go. The order of the candidates: burned and anonymous ones by age,
  // then the writer's own.
  oldSession("carl-kept", 250, 1000, "owner=carl\n");
  // The newest of the four, yet it goes before dora's older session: being burned puts it in the
  // group that is deleted first.
  oldSession("bob-done", 250, 4000, "owner=bob\nburned=1\n");
  oldSession(":x-0003", 250, 3000);
  oldSession("dora-mine", 250, 2000, "owner=dora\n");
  Store::Settings s = settings();
  s.maxMBytesInSpoolDir = 1;
  Store store(s);
  ASSERT_EQ(store.sizeInKBytes(), 1000);
  struct Step {
    const char* gone;  // nullptr: the write is refused
  };
  // Each accepted write takes the total from 1000 to 1250 KiB, over the limit of 1024, and one
  // deletion brings it back to 1000. :x-0003 (time 3000) goes before bob-done (4000), then dora's
  // own follows. For the fourth write carl-kept is left, the oldest of all, but it is neither
  // burned nor anonymous nor dora's.
  const Step steps[] = {{":x-0003"}, {"bob-done"}, {"dora-mine"}, {nullptr}};
  std::string piece(250 * 1024, 'p');
  for (const auto& step : steps) {
    SCOPED_TRACE(step.gone ? step.gone : "refused");
    // Opened again for each step in append mode, so the pieces stay in the spool and keep their
    // share of the total after the sessions are gone.
    sys::Fd fd(sys::openFile((spool() + "/data").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    int before = store.sizeInKBytes();
    if (step.gone) {
      EXPECT_TRUE(pathExists(spool() + "/" + step.gone));
      store.write(fd.get(), piece.data(), piece.size(), "dora");
      EXPECT_FALSE(pathExists(spool() + "/" + step.gone));
      // The piece written adds 250 KiB and the deleted session gives back its recorded 250, so the
      // total stands still.
      EXPECT_EQ(store.sizeInKBytes(), before + 250 - 250);
    } else {
      try {
        store.write(fd.get(), piece.data(), piece.size(), "dora");
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message.str(), "spool area full: 1 of 1 MB in use");
      }
      EXPECT_EQ(store.sizeInKBytes(), before);
    }
  }
  EXPECT_TRUE(pathExists(spool() + "/carl-kept/track001/f"));
}

TEST_F(StoreTest, WritesAreAccountedInWholeKiB) {
  Store store(settings());
  struct Case {
    size_t bytes;
    int kib;
  };
  // Each write is rounded up on its own: 1025 bytes count as 2 KiB, 300000 bytes (292.97 KiB) as
  // 293, and an empty write as nothing. Many small writes can therefore count for more than the
  // file they make up.
  for (const Case& c : {Case{1, 1}, Case{1025, 2}, Case{0, 0}, Case{1024, 1}, Case{300000, 293}}) {
    SCOPED_TRACE(c.bytes);
    int before = store.sizeInKBytes();
    write(store, std::string(c.bytes, 'x'));
    EXPECT_EQ(store.sizeInKBytes() - before, c.kib);
  }
  EXPECT_EQ(fileSize(spool() + "/data"), 1 + 1025 + 1024 + 300000);
}

TEST_F(StoreTest, WriteErrorsAreNamed) {
  Store store(settings());
  // The descriptor is valid but not open for writing, so the system answers the write with the
  // same error number as for one that is not open at all.
  sys::Fd readOnly(sys::openFile((spool() + "/ro").c_str(), O_RDONLY | O_CREAT, 0600));
  // /dev/full fails every write with the error for a full disk, which brings about that case
  // without filling one. The spool holds no session to delete, so the error reaches the caller.
  sys::Fd full(sys::openFile("/dev/full", O_WRONLY));
  struct Case {
    const char* what;
    int fd;
    const char* error;
  };
  const Case cases[] = {
      {"a descriptor that is not open", 999999, "bad file descriptor"},
      {"a descriptor open for reading", readOnly.get(), "bad file descriptor"},
      {"a full device with nothing to delete", full.get(), "out of disk space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int before = store.sizeInKBytes();
    try {
      store.write(c.fd, "abc", 3);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), c.error);
    }
    // Three bytes round up to 1 KiB. This differs from a write refused at the spool's limit, which
    // leaves the total as it was.
    EXPECT_EQ(store.sizeInKBytes(), before + 1) << "the attempt stays counted";
  }
}

TEST_F(StoreTest, MakesRoomByDeletingTheOldestInactiveSessions) {
  oldSession("u-old", 400, 1000, "burned=1\n");
  oldSession("u-mid", 400, 2000, "burned=2\n");
  oldSession("u-new", 400, 3000, "burned=1\n");
  Store::Settings s = settings();
  s.maxMBytesInSpoolDir = 1;  // 1024 KiB
  Store store(s);
  EXPECT_EQ(store.sessionsTotal(), 3);
  // The spool is already over its limit of 1024 KiB when the store starts. Nothing is deleted
  // then; room is made by the first write that needs it.
  EXPECT_EQ(store.sizeInKBytes(), 1200);

  // The open session is the oldest of all, and must stay.
  Queue& queue = store.sessionQueue();
  queue.add(1);
  // The new session counts as one more but adds no size. Its time is then set to 10, so by age
  // alone it would be the first to be deleted.
  auto active = store.openSlot(1, "u", "act", true);
  utimbuf t{10, 10};
  ::utime(active->path().cString(), &t);
  EXPECT_EQ(store.sessionsTotal(), 4);

  write(store, "x");  // 1201 KiB: one session must go
  EXPECT_FALSE(pathExists(spool() + "/u-old"));
  EXPECT_TRUE(pathExists(spool() + "/u-mid"));
  // 1200 + 1 - 400 = 801. Deleting one session is enough, so the next one stays.
  EXPECT_EQ(store.sizeInKBytes(), 801);
  EXPECT_EQ(store.sessionsTotal(), 3);

  write(store, std::string(300 * 1024, 'y'));  // 1101 KiB: the next oldest
  EXPECT_FALSE(pathExists(spool() + "/u-mid"));
  EXPECT_TRUE(pathExists(spool() + "/u-new"));
  // 801 + 300 - 400 = 701.
  EXPECT_EQ(store.sizeInKBytes(), 701);

  write(store, std::string(700 * 1024, 'z'));  // 1401 KiB
  EXPECT_FALSE(pathExists(spool() + "/u-new"));
  // 701 + 700 - 400 = 1001. The writes themselves now make up the whole total.
  EXPECT_EQ(store.sizeInKBytes(), 1001);

  // Only the open session is left: no more room.
  try {
    // 1001 + 100 = 1101 KiB is over 1024 again, and the remaining session is open, so the write is
    // refused.
    write(store, std::string(100 * 1024, 'w'));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "spool area full: 1 of 1 MB in use");
  }
  EXPECT_TRUE(pathExists(active->path().str()));
  EXPECT_EQ(store.sizeInKBytes(), 1001) << "a refused write is not counted";
}

TEST_F(StoreTest, TheReserveCountsFreeBlocksAndImageFiles) {
  // An image file on the spool's file system reserves room for a whole
  // session; with sessions of 10 TB no disk has that.
  struct Case {
    const char* what;
    bool imageOnTheFly;
    long long reservedMBytes;
    bool fits;
  };
  const Case cases[] = {
      {"images on the fly: no reserve", true, 0, true},
      {"an image file on the spool", false, 0, false},
      {"a reserve larger than the disk", true, 10LL * 1024 * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh spool, since an earlier one may have created the image file or
    // deleted the old session.
    removeTree(spool());
    ::mkdir(spool().c_str(), 0700);
    oldSession("u-old", 1, 1000, "burned=1\n");
    Store::Settings s = settings();
    s.maxMBytesPerSession = 10LL * 1024 * 1024;
    s.maxMBytesInSpoolDir = 30LL * 1024 * 1024;
    s.reservedMBytes = c.reservedMBytes;
    s.imageOnTheFly = c.imageOnTheFly;
    s.imageFiles = {spool() + "/cdimage0.iso"};
    Store store(s);
    // The constructor creates the image file itself, unless images are made on the fly.
    EXPECT_EQ(pathExists(spool() + "/cdimage0.iso"), !c.imageOnTheFly);
    // The limit is kept in an int and stops at 0x7FFFFFFF KiB, just under 2 TiB. Both 30 TiB and
    // 20 TiB are above that, so these cases check the ceiling. The subtraction of one session
    // shows in the next test, whose numbers stay below it.
    EXPECT_EQ(store.maxSizeInKBytes(),
              c.imageOnTheFly
                  ? std::min<long long>(0x7FFFFFFF, s.maxMBytesInSpoolDir * 1024)
                  : std::min<long long>(0x7FFFFFFF, (s.maxMBytesInSpoolDir - s.maxMBytesPerSession) * 1024));
    if (c.fits) {
      EXPECT_NO_THROW(write(store, "x"));
      EXPECT_TRUE(pathExists(spool() + "/u-old"));
    } else {
      // The single byte is far below the spool's own limit. It is the free space of the disk, less
      // the reserve, that refuses it.
      EXPECT_THROW(write(store, "x"), Exception);
      EXPECT_FALSE(pathExists(spool() + "/u-old")) << "the inactive session went first";
    }
  }
}

TEST_F(StoreTest, ImageFilesElsewhereReserveNothing) {
  struct stat shm {
  }, here{};
  // The test means something if the two directories lie on different file systems, which the
  // device numbers tell.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(spool().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to put an image on";
  // The process id keeps test processes that run at the same time from sharing one image. It lies
  // outside the temporary directory, so the test has to unlink it at the end.
  std::string image = "/dev/shm/ardstore-image-" + std::to_string(::getpid()) + ".iso";
  Store::Settings s = settings();
  s.imageOnTheFly = false;
  s.imageFiles = {spool() + "/cdimage0.iso", image};
  Store store(s);
  // One session's size is taken off, for the image on the spool; the image in /dev/shm takes off
  // nothing. That gives 3200 MiB, or 3276800 KiB. Were both counted, it would be 2400 MiB.
  EXPECT_EQ(store.maxSizeInKBytes(), (4000 - 800) * 1024);
  ::unlink(image.c_str());
}

TEST_F(StoreTest, SessionsSurviveARestart) {
  {
    // The block stands for the first run of the daemon. At its end the session is destroyed before
    // the store, in reverse order of declaration, so it is closed while its store still exists.
    Store store(settings());
    store.sessionQueue().add(1);
    auto session = store.openSlot(1, "joe", "disc", true);
    Feed feed(std::string(3000, 'a'));
    session->putFile(feed.stream(), "a", 3000, 0644, 0);
    Feed wav("raw");
    session->newTrack("iso", false);
    session->storeTrack(wav.stream(), 3);
  }
  // Added after the first store is gone, so the second can know of it from the disk alone.
  oldSession("ann-1", 10, 1000);
  Store again(settings());
  EXPECT_EQ(again.sessionsTotal(), 2);
  // 3000 bytes make 3 KiB, the 3-byte track 1, and ann's recorded size is 10, although her file
  // holds one byte.
  EXPECT_EQ(again.sizeInKBytes(), 3 + 1 + 10);
  Store::SessionInfo info = again.getSessionInfo("joe", "disc");
  EXPECT_EQ(info.files, 1);
  // The directory of files counts as one track and the stored "iso" as the other.
  EXPECT_EQ(info.tracks, 2);
  EXPECT_EQ(info.sizeInKBytes, 4);
  Store::SessionInfo none = again.getSessionInfo("joe", "nothing");
  EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);

  again.sessionQueue().add(2);
  auto reopened = again.openSlot(2, "joe", "disc", false);
  EXPECT_EQ(reopened->files(), 1);
  EXPECT_EQ(reopened->tracks(), 2);
  EXPECT_EQ(readFile(reopened->path().str() + "/track001/a"), std::string(3000, 'a'));
  // Opening an existing session adds nothing to the total; it was counted when the store started.
  EXPECT_EQ(again.sessionsTotal(), 2);
}

TEST_F(StoreTest, NewSessionsReplaceOpenedOnesKeep) {
  oldSession("joe-disc", 7, 1000);
  Store store(settings());
  store.sessionQueue().add(1);
  {
    auto opened = store.openSlot(1, "joe", "disc", false);
    EXPECT_EQ(opened->files(), 1);
    struct stat st {};
    ::stat(opened->path().cString(), &st);
    EXPECT_GT(st.st_mtime, 1000) << "opening touches the directory";
    EXPECT_TRUE(pathExists(opened->path().str() + "/track001/f"));
    EXPECT_EQ(store.activeCount(), 1);
    // Activity is asked for by directory name, not by owner and id.
    EXPECT_TRUE(store.isActive("joe-disc"));
  }
  EXPECT_EQ(store.activeCount(), 0);
  EXPECT_FALSE(store.isActive("joe-disc"));
  EXPECT_EQ(store.sessionQueue().getRank(1), Queue::kAbsent) << "closing leaves the queue";

  // Closing took connection 1 out of the queue, so it has to be entered again before it can open
  // another session.
  store.sessionQueue().add(1);
  auto fresh = store.openSlot(1, "joe", "disc", true);
  EXPECT_EQ(fresh->files(), 0);
  EXPECT_FALSE(pathExists(fresh->path().str() + "/track001"));
  // The directory is emptied and used again: the count stays at one, and the 7 KiB of the old
  // content are given back.
  EXPECT_EQ(store.sessionsTotal(), 1);
  EXPECT_EQ(store.sizeInKBytes(), 0);
}

TEST_F(StoreTest, RefusalsLeaveEverythingAsItWas) {
  oldSession("joe-idle", 3, 1000);
  Store store(settings());
  store.sessionQueue().add(1);
  auto open = store.openSlot(1, "joe", "busy", true);
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* error;
  };
  // Each call has to fail before it changes anything, so the same checks follow every case.
  // "../spool" is a path that leads out of the spool and back to it, and it is refused like "..".
  const Case cases[] = {
      {"the same session twice", [&] { store.openSlot(2, "joe", "busy", false); }, "The session ID is already active."},
      {"removing an open session", [&] { store.removeSession("joe-busy"); }, "Cannot remove an active session."},
      {"removing outside the spool", [&] { store.removeSession("../spool"); }, "invalid session name"},
      {"removing the spool itself", [&] { store.removeSession(".."); }, "invalid session name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), c.error);
    }
    EXPECT_TRUE(pathExists(open->path().str() + "/ARDserver.info"));
    EXPECT_EQ(store.activeCount(), 1);
  }
  EXPECT_EQ(store.sessionsTotal(), 2);
  // A session that is not open can be removed by name, even though it was never burned.
  store.removeSession("joe-idle");
  EXPECT_FALSE(pathExists(spool() + "/joe-idle"));
  EXPECT_EQ(store.sessionsTotal(), 1);
}

// What a killed start or a full disk leaves (a session's directory without
// its info file) never keeps its owner from the name: an empty one is
// taken, anything else is set aside whole under a name no session has.
TEST_F(StoreTest, ALeftoverWithoutInfoFileNeverBlocksTheName) {
  // The target of the symbolic link in the last case. Its content is read again at the end to show
  // that neither the move nor the new session wrote through the link.
  const std::string outside = dir / "outside";
  writeFile(outside, "not the spool's");
  struct Case {
    const char* what;
    std::string id;
    std::function<void(const std::string& path)> make;
    bool isNew;
    const char* asideAs;  // nullptr: nothing set aside
  };
  // In the case "again" a leftover was set aside under the same name before, so the new one gets
  // the suffix .2 and the first is not overwritten.
  const Case cases[] = {
      {"an empty directory, opened", "empty", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, false, nullptr},
      {"an empty directory, made new", "fresh", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true, nullptr},
      {"a directory with files", "kept", [](const std::string& p) { writeFile(p + "/track001/f", "keep me"); }, false,
       "_lost_joe-kept"},
      {"a name set aside before", "again",
       [&](const std::string& p) {
         writeFile(spool() + "/_lost_joe-again/f", "first");
         writeFile(p + "/track001/f", "keep me too");
       },
       true, "_lost_joe-again.2"},
      {"a plain file", "file", [](const std::string& p) { writeFile(p, "a file"); }, true, "_lost_joe-file"},
      {"a link out of the spool", "link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); }, false, "_lost_joe-link"},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = spool() + "/joe-" + c.id;
    c.make(path);
    // A new store for each case finds the leftover as after a restart. The spool is kept between
    // cases, so the total equals the number of sessions opened so far.
    Store store(settings());
    EXPECT_EQ(store.sessionsTotal(), opened) << "a leftover is no session";
    store.sessionQueue().add(1);
    std::unique_ptr<Session> session;
    ASSERT_NO_THROW(session = store.openSlot(1, "joe", String(c.id), c.isNew));
    ++opened;
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(store.sessionsTotal(), opened);
    Feed feed("new");
    session->putFile(feed.stream(), "n", 3, 0644, 0);
    session.reset();
    EXPECT_EQ(store.getSessionInfo("joe", String(c.id)).files, 1) << "a session of its owner now";
    struct stat st {};
    if (c.asideAs) {
      // lstat looks at the entry itself. For the link, stat would report on the file it points to.
      EXPECT_EQ(::lstat((spool() + "/" + c.asideAs).c_str(), &st), 0) << "set aside";
    }
  }
  EXPECT_EQ(readFile(spool() + "/_lost_joe-kept/track001/f"), "keep me");
  EXPECT_EQ(readFile(spool() + "/_lost_joe-again/f"), "first");
  EXPECT_EQ(readFile(spool() + "/_lost_joe-again.2/track001/f"), "keep me too");
  EXPECT_EQ(readFile(spool() + "/_lost_joe-file"), "a file");
  EXPECT_TRUE(isLink(spool() + "/_lost_joe-link"));
  EXPECT_EQ(readFile(outside), "not the spool's") << "a link is moved, never followed";
  Store again(settings());
  std::vector<std::string> ids = again.listSessions("joe");
  std::sort(ids.begin(), ids.end());
  // New session names write '_' as %5F, so none of them can begin with "_lost_", and what was set
  // aside stays out of joe's list.
  EXPECT_EQ(ids, (std::vector<std::string>{"again", "empty", "file", "fresh", "kept", "link"}))
      << "what was set aside is nobody's";
  EXPECT_EQ(again.sessionsTotal(), 6);
}

TEST_F(StoreTest, RemovingSessionsWhenTheyCloseIfConfigured) {
  Store::Settings s = settings();
  s.removeSessions = true;
  Store store(s);
  store.sessionQueue().add(1);
  // The session is a temporary: its path is copied out, and it is closed at the end of this
  // statement, before the checks below.
  std::string path = store.openSlot(1, "joe", "gone", true)->path().str();
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(store.sessionsTotal(), 0);
}

TEST_F(StoreTest, BrokenSpoolDirectoryIsReported) {
  // The store does not create a missing spool directory; construction fails instead.
  Store::Settings s = settingsFor(dir / "missing");
  try {
    Store store(s);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "spoolDir does not exist");
  }
  s = settings();
  s.imageOnTheFly = false;
  // The parent directories do not exist, so the image file cannot be created there. The
  // constructor reports that at once, before any session is opened.
  s.imageFiles = {dir / "no/such/dir/cdimage0.iso"};
  try {
    Store store(s);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "can't create imageFile");
  }
}

// --- the slot queue, with real connections ---------------------------------------

namespace {

// A connection over a socket pair; the test holds the client's end.
struct Client {
  // Owned by this struct, while the other end belongs to the connection and is closed in finish().
  int peer = -1;
  std::unique_ptr<ConnectionProbe<>> server;
  std::thread thread;
  // Set on the connection's thread, as is the session, so the tests read both after joining it.
  std::string error;
  std::unique_ptr<Session> session;

  // The join comes first: the thread uses this object, and destroying a std::thread that is still
  // joinable ends the program.
  ~Client() {
    if (thread.joinable()) thread.join();
    if (peer >= 0) ::close(peer);
  }

  // Asks for a session on a thread of its own (the connection's thread).
  void ask(Store& store, const char* id) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[0];
    int mine = fds[1];
    // A copy for the thread, so that it does not depend on how long the caller's pointer stays
    // valid.
    std::string idText = id;
    thread = std::thread([this, &store, mine, idText] {
      server = std::make_unique<ConnectionProbe<>>(mine);
      try {
        // The store gets its way of waiting from the caller. This passes the queue, the allowed
        // rank and the entry on to the connection's own waitForService, and hands back whether the
        // result was nonzero.
        auto wait = [this](Queue& queue, int allowedRank, int entry) {
          return server->waitForService(queue, allowedRank, entry) != 0;
        };
        session = store.createSession(server->connectionNo, wait, "joe", idText.c_str(), true);
      } catch (const Exception& e) {
        error = e.message.str();
      }
    });
  }

  // Reads a byte at a time, so nothing after the newline is taken from the socket. It blocks until
  // a whole line has come or the other side has closed, which the tests use to know that the
  // client is waiting.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(peer, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void finish() {
    if (thread.joinable()) thread.join();
    // After the join no other thread touches the session. It is closed before the connection, and
    // this is what frees the slot for the next client.
    session.reset();
    if (server) {
      ::close(server->socketFd);
      server.reset();
    }
  }
};

class SessionQueue : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The limit of one open session is set twice, in the global configuration and in the store's
    // own settings, so that both agree.
    writeFile(dir / "conf/config", "spoolDir=" + spool() + "\nlogDir=" + dir.path() + "\nmaxOpenSessions=1\n");
    Config::load(String(dir / "conf/config"));
    Store::Settings s = settings();
    s.maxOpenSessions = 1;
    store = std::make_unique<Store>(s);
  }
  // Belongs to the fixture, so it outlives the clients, which are local to the tests and may still
  // hold sessions of it.
  std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(SessionQueue, SecondClientWaitsForTheSlotWithItsRank) {
  Client first, second;
  first.ask(*store, "one");
  // Joining here makes sure the first client holds the slot before the second one asks. Otherwise
  // either might be first.
  first.thread.join();
  ASSERT_EQ(first.error, "");
  ASSERT_TRUE(first.session);

  second.ask(*store, "two");
  // The hint shows that the second client has reached the queue and waits, so the check after it
  // does not depend on how fast its thread runs.
  EXPECT_EQ(second.readLine(), "HINT rank 1");
  EXPECT_FALSE(store->isActive("joe-two"));
  first.finish();  // closing the first session frees the slot
  second.thread.join();
  EXPECT_EQ(second.error, "");
  EXPECT_TRUE(store->isActive("joe-two"));
  second.finish();
  EXPECT_EQ(store->sessionQueue().size(), 0);
}

TEST_F(SessionQueue, CancelEndsTheWait) {
  Client first, second;
  first.ask(*store, "one");
  first.thread.join();
  second.ask(*store, "two");
  EXPECT_EQ(second.readLine(), "HINT rank 1");
  // Seven bytes, the word and its newline. The client asks for this on the connection that is
  // waiting, so the wait has to watch the socket as well as the queue.
  ASSERT_EQ(::write(second.peer, "cancel\n", 7), 7);
  second.thread.join();
  EXPECT_EQ(second.error, "Waiting for session cancelled.");
  // The one entry left is the first client's: a connection stays in the queue while its session is
  // open.
  EXPECT_EQ(store->sessionQueue().size(), 1) << "the cancelled client left the queue";
  EXPECT_EQ(store->activeCount(), 1);
  second.finish();
  first.finish();
}

TEST_F(StoreTest, AFullSpoolStopsAnUploadInStep) {
  // An upload larger than the whole spool: deleting the older session
  // would not make room for it, so it stays.
  oldSession("joe-old", 400, 1000);
  Store::Settings s = settings();
  s.maxMBytesInSpoolDir = 1;  // 1024 KiB
  // Above the 2 MiB of the upload, so it is the spool's limit that stops it and not the session's.
  s.maxMBytesPerSession = 4;
  Store store(s);
  store.sessionQueue().add(1);
  auto session = store.openSlot(1, "joe", "full", true);
  // 2048 KiB against a spool of 1024: even with joe-old deleted there would not be room.
  std::string big(2 * 1024 * 1024, 'b');
  Feed feed(big + "NEXT\n");
  try {
    session->putFile(feed.stream(), "big", static_cast<long long>(big.size()), 0644, 0);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "spool area full: 0 of 1 MB in use");
  }
  EXPECT_LT(fileSize(session->path().str() + "/track001/big"), static_cast<long long>(big.size()));
  // The rest of the refused file is still taken from the stream, so what is read next is the
  // client's next command and not file data.
  EXPECT_EQ(feed.rest(), "NEXT\n");
  EXPECT_TRUE(pathExists(spool() + "/joe-old"));
  // The part that was written is taken off the total again, and the old session's 400 KiB remain.
  EXPECT_EQ(store.sizeInKBytes(), 400);
}

TEST_F(StoreTest, AFailedWriteLeavesNothingForTheNextFile) {
  Store store(settings());
  store.sessionQueue().add(1);
  auto session = store.openSlot(1, "joe", "limit", true);
  std::string big(2 * 1024 * 1024, 'b');
  // Two files and a command in one stream. The second file comes out right if the failed one has
  // used up exactly its own 2 MiB.
  Feed feed(big + "hello" + "NEXT\n");
  {
    // Files may not grow beyond 1 MiB for a moment: the write fails half way.
    struct sigaction ignore {
    }, old{};
    // Going over the file size limit raises SIGXFSZ, which would kill the test process. When it is
    // ignored, the write returns an error instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    // The soft limit alone is lowered, so the old value can be put back without privileges. It
    // holds for the whole process and is restored right after the upload.
    rlimit small = was;
    small.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      session->putFile(feed.stream(), "big", static_cast<long long>(big.size()), 0644, 0);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "file to big");
    }
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &old, nullptr);
  }
  session->putFile(feed.stream(), "small", 5, 0644, 0);
  // Bytes left over from the failed write, in the stream or in a buffer, would show up here in
  // place of "hello".
  EXPECT_EQ(readFile(session->path().str() + "/track001/small"), "hello");
  EXPECT_EQ(feed.rest(), "NEXT\n");
}

TEST_F(StoreTest, PipedBytesReachFilesThatTakeNoSplice) {
  Store store(settings());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::Fd in(p[0]), out(p[1]);
  ASSERT_EQ(::write(out.get(), "spliced", 7), 7);
  // Linux refuses to splice into a file opened for appending, so the bytes have to get there by
  // another way.
  sys::Fd file(sys::openFile((spool() + "/appended").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  ASSERT_EQ(::write(file.get(), "pre-", 4), 4);
  // The space is reserved beforehand, and the transfer adds nothing to it: 7 bytes fit into the 1
  // KiB. The "pre-" above was written past the store and is not counted.
  store.reserve(1);
  store.spliceReserved(in.get(), file.get(), 7);
  EXPECT_EQ(readFile(spool() + "/appended"), "pre-spliced");
  EXPECT_EQ(store.sizeInKBytes(), 1);
}

namespace {

// Two ends of a stream socket: a Unix socket pair, or a TCP connection
// over loopback (what clients use).
std::pair<sys::Fd, sys::Fd> unixPair() {
  // If the call fails, the descriptors stay at -1 and not at some number that may belong to
  // another file.
  int sv[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sys::Fd(sv[0]), sys::Fd(sv[1])};
}

std::pair<sys::Fd, sys::Fd> tcpPair() {
  sys::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // The port is left at zero, so the system picks a free one. getsockname then puts it into the
  // same structure, which connect uses.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  sys::Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listener's backlog, so connect and accept can
  // follow each other on one thread.
  EXPECT_EQ(::connect(out.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sys::Fd in(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The receiving end comes first and the sending end second. The listener is closed on return,
  // which does not affect the accepted connection.
  return {std::move(in), std::move(out)};
}

// Sends bytes in pieces of ever other sizes, then closes its end.
class Sender {
 public:
  // The descriptor and the bytes are in place before the thread starts in the body, since it uses
  // both from its first step.
  Sender(sys::Fd fd, std::string bytes) : fd_(std::move(fd)), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
      const size_t sizes[] = {1, 7, 4096, 65536, 100003, 3, 262144};
      size_t i = 0;
      for (size_t at = 0; at < bytes_.size(); ++i) {
        size_t n = std::min(sizes[i % std::size(sizes)], bytes_.size() - at);
        // When the receiver has gone, MSG_NOSIGNAL makes send return an error in place of the
        // SIGPIPE that would end the process, and the loop stops. A send may also take fewer bytes
        // than asked; the position moves on by what was really sent.
        ssize_t sent = ::send(fd_.get(), bytes_.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
        // A short pause at every fifth piece, from the first single byte on, gives the receiver
        // time to run dry in the middle of an upload.
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Closing the socket is what the receiver sees as the end of the stream, also when the bytes
      // were cut short.
      fd_.reset();
    });
  }
  ~Sender() { thread_.join(); }

 private:
  sys::Fd fd_;
  std::string bytes_;
  std::thread thread_;
};

}  // namespace

TEST_F(StoreTest, UploadsArriveWholeHoweverTheNetworkSplitsThem) {
  // A command line comes first, so part of the first piece is read with it.
  const std::vector<size_t> pieces = {1, 4095, 4097, 65539, 300001, (1 << 20) + 5, 2 << 20};
  struct Case {
    const char* what;
    std::function<std::pair<sys::Fd, sys::Fd>()> connect;
    size_t cut;  // the sender stops after this many bytes of the pieces
  };
  // 3519466 bytes. The cut case stops at 2458545: the first six pieces take 1422314, so the stream
  // ends 1036231 bytes into the last piece of 2 MiB.
  size_t all = std::accumulate(pieces.begin(), pieces.end(), size_t{0});
  const Case cases[] = {
      {"a Unix socket", unixPair, all},
      {"TCP over loopback", tcpPair, all},
      {"TCP, the client gone half way through a piece", tcpPair, all - (1 << 20) - 12345},
  };
  Store store(settings());
  store.sessionQueue().add(1);
  auto session = store.openSlot(1, "joe", "split", true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Random content, with another seed for each case, so that a block which is swapped, repeated
    // or left from an earlier case shows in the comparison.
    std::string bytes = randomBytes(all, static_cast<unsigned>(++n));
    auto [in, out] = c.connect();
    Sender sender(std::move(out), "putFileContinue\n" + bytes.substr(0, c.cut));
    InputStream stream(in.get());
    std::string line;
    // The stream may read beyond the newline into its buffer. The first bytes of the file then
    // come from there and the rest from the socket, and the order has to hold across the two.
    ASSERT_TRUE(stream.readLine(line, 100));
    std::string name = "f" + std::to_string(n);
    session->startFile(name.c_str());
    std::string error;
    for (size_t size : pieces) {
      try {
        session->continueFile(stream, static_cast<long long>(size));
      } catch (const Exception& e) {
        error = e.message.str();
        break;
      }
    }
    // The file is ended after an error too, and what had arrived by then is kept.
    session->endFile(0644, 0);
    // The sender was declared after this descriptor and is therefore destroyed before it, and its
    // destructor joins the thread. With the socket still open and nobody reading, that join could
    // wait for ever.
    in.reset();  // a sender still sending gives up
    EXPECT_EQ(error, c.cut < all ? "unexpected end of inStream" : "");
    std::string stored = readFile(session->path().str() + "/track001/" + name);
    EXPECT_EQ(stored.size(), c.cut) << "every byte that came is stored";
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of random bytes.
    EXPECT_TRUE(stored == bytes.substr(0, c.cut)) << "and in its place";
  }
}

TEST_F(StoreTest, NoBlocksAreLeftBeyondTheEndOfAFile) {
  // Blocks allocated ahead of the writes go back when the file closes.
  struct statfs fs {};
  ASSERT_EQ(::statfs(spool().c_str(), &fs), 0);
  if (fs.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the spool takes no blocks ahead here";
  Store::Settings s = settings();
  s.maxOpenSessions = 10;
  Store store(s);
  const long long mib = 1 << 20;
  struct Case {
    const char* what;
    std::function<void(Session&)> upload;
  };
  // Sends a piece that may be shorter than announced. The error this raises is expected and
  // swallowed, because the tests look at the blocks of the file afterwards.
  auto feed = [](Session& session, long long announced, long long sent) {
    Feed f(std::string(static_cast<size_t>(sent), 'p'));
    try {
      session.continueFile(f.stream(), announced);
    } catch (const Exception&) {
    }
  };
  // The ways a file can end: in order, cut short in either kind of upload, and with no endFile at
  // all, where closing the session has to give the blocks back.
  const Case cases[] = {
      {"pieces, then the end",
       [&](Session& session) {
         session.startFile("f");
         for (int i = 0; i < 3; ++i) feed(session, mib, mib);
         feed(session, 1000, 1000);
         session.endFile(0644, 0);
       }},
      {"one whole file",
       [&](Session& session) {
         Feed f(std::string(3 * mib + 7, 'w'));
         session.putFile(f.stream(), "f", 3 * mib + 7, 0644, 0);
       }},
      {"a piece cut short",
       [&](Session& session) {
         session.startFile("f");
         feed(session, 2 * mib, mib + 4321);
         session.endFile(0644, 0);
       }},
      {"a whole file cut short",
       [&](Session& session) {
         Feed f(std::string(mib + 99, 'w'));
         try {
           session.putFile(f.stream(), "f", 3 * mib, 0644, 0);
         } catch (const Exception&) {
         }
       }},
      {"the session closed with the file open",
       [&](Session& session) {
         session.startFile("f");
         feed(session, mib, mib);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store.sessionQueue().add(++n);
    // Declared outside the block so that the file is examined after the session has closed.
    std::string file;
    {
      auto session = store.openSlot(n, "joe", "blocks" + std::to_string(n), true);
      file = session->path().str() + "/track001/f";
      c.upload(*session);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    long long used = static_cast<long long>(st.st_blocks) * 512;
    // The size rounded up to whole blocks of 4096, and one block more. The first case has 3146728
    // bytes, so it may use 3149824 + 4096 = 3153920.
    EXPECT_LE(used, (st.st_size + 4095) / 4096 * 4096 + 4096) << "size " << st.st_size;
  }
}

// While a writer writes, spool writes wait so as not to starve it of the
// disk; once it has written everything (or does something else) they go on.
TEST_F(StoreTest, SpoolWritesWaitForAWriterThatIsWriting) {
  Store::Settings burning = settings();
  burning.writersBurning = [] { return writerTable().anyBurning(); };
  Store store(burning);
  // The table is shared by the whole process, so the test puts the writer back to free at its end;
  // otherwise it could hold up writes in later tests.
  WriterState& writer = writerTable().at(0);
  struct Case {
    WriterStateCode state;
    int percent;
    bool waits;
    bool progressing = true;  // its tool made progress just now
  };
  // A write is held in the one case where the writer is writing, is below 100 percent and has made
  // progress lately. The last case has the same state and percentage but no progress, so a stuck
  // writer holds nothing up.
  for (const Case& c : {Case{kWriting, 40, true}, Case{kWriting, 100, false}, Case{kFixating, 50, false},
                        Case{kReserved, 0, false}, Case{kVerifying, 10, false}, Case{kWriting, 40, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " at " << c.percent << "%"
                                      << (c.progressing ? "" : ", stuck"));
    // Progress noted in an earlier case would still count as recent, so it is dropped before each
    // one.
    writerprogress::forget(0);
    if (c.progressing) writerprogress::noteProgress(0);
    writer.state.store(c.state);
    writer.percent.store(c.percent);
    std::atomic<bool> written{false};
    std::thread upload([&] {
      write(store, "abc");
      written.store(true);
    });
    // Long enough to show that the write is really held and not merely slow. The other cases go
    // straight to the polling below.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.waits ? 1500 : 0));
    if (c.waits) {
      EXPECT_FALSE(written.load()) << "the write did not wait for the burner";
      // The held write is shown beside the writer that holds it.
      std::vector<HeldUpload> held = jobs().heldUploads();
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].writer, 0);
      EXPECT_GT(held[0].since, 0);
      // At 100 percent the writer has written everything, which releases the write although its
      // state still says writing.
      writer.percent.store(100);
    }
    // Waits up to 4 seconds in short steps, so a write that passes at once costs little time.
    for (int i = 0; i < 40 && !written.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(written.load()) << "the write is still held back";
    upload.join();
    EXPECT_TRUE(jobs().heldUploads().empty());
  }
  writer.state.store(kFree);
  writer.percent.store(0);
  EXPECT_EQ(fileSize(spool() + "/data"), 18);  // three bytes for each case
}

// A writer that goes on writing holds a spool write only for the bound,
// and the hold's mark ends with it.
TEST_F(StoreTest, ASpoolWriteWaitsForAWriterOnlyForTheBound) {
  Store::Settings burning = settings();
  burning.writersBurning = [] { return writerTable().anyBurning(); };
  // The longest time in seconds that a write is held back, kept short for the test.
  burning.maxHoldSeconds = 2;
  Store store(burning);
  WriterState& writer = writerTable().at(1);
  writer.state.store(kWriting);
  writer.percent.store(40);
  writerprogress::noteProgress(1);
  std::atomic<bool> progressing{true};
  // Plays a writer that never stops: progress is noted every 100 ms and the percentage stays at
  // 40. Neither a finished nor a stuck writer can then end the hold, which leaves the bound.
  std::thread tool([&] {
    while (progressing.load()) {
      writerprogress::noteProgress(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto start = std::chrono::steady_clock::now();
  write(store, "abc");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progressing.store(false);
  tool.join();
  writer.state.store(kFree);
  writer.percent.store(0);
  writerprogress::forget(1);
  // A little under the 2 seconds, to allow for the grain of the timing. The upper limit is wide so
  // that a busy machine does not fail the test, yet it still rules out an endless hold.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(fileSize(spool() + "/data"), 3);
  EXPECT_TRUE(jobs().heldUploads().empty());
}
