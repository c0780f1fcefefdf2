// A session directory as uploads build it: the data track's tree, track
// numbering, the info file, names that must stay inside the data track,
// links, the size limit, and the stream staying in step after failures.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "StoreTestSupport.h"
#include "core/Exception.h"

using namespace storetest;

namespace {

// Starts each test with session joe-0001 open in a store with a low size limit. Tests that need a
// restart reset the session and open it again by name.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "spool").c_str(), 0700);
    ::mkdir((dir / "export").c_str(), 0700);
    Store::Settings s = settingsFor(dir / "spool");
    s.maxMBytesPerSession = 1;  // 1024 KiB
    store = std::make_unique<Store>(s);
    session = open("joe-0001");
  }

  // A name used before leads to the same directory, so this both creates sessions and reopens
  // them.
  std::unique_ptr<Session> open(const std::string& name) {
    return std::make_unique<Session>(*store, 1, name, dir / ("spool/" + name));
  }
  std::string spool(const std::string& rel) const { return dir / ("spool/joe-0001/" + rel); }

  // The feed holds exactly the announced bytes. For uploads that are expected to fail use
  // failing(), which also shows what is left on the stream.
  void putFile(const std::string& name, const std::string& bytes, int mode = 0644, long long time = 1000000000) {
    Feed feed(bytes);
    session->putFile(feed.stream(), name.c_str(), static_cast<long long>(bytes.size()), mode, time);
  }

  // Runs an upload that must fail; the message, and what the stream holds
  // after it.
  template <typename F>
  std::pair<std::string, std::string> failing(const std::string& bytes, F&& upload) {
    Feed feed(bytes + "NEXT\n");
    // Tells an upload that did not throw from one that threw an empty message.
    std::string message = "<no error>";
    try {
      upload(feed.stream());
    } catch (const Exception& e) {
      message = e.message.str();
    }
    return {message, feed.rest()};
  }

  // The order matters: the session refers to the store and the store works in the directory, so
  // destruction has to run from the session back to the directory.
  TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Session> session;
};

}  // namespace

// startFile creates the missing parent directories, and the first file opens track001. A second
// file in the same data track raises the file count but not the track count.
TEST_F(SessionTest, FilesGrowTheDataTree) {
  Feed feed("");
  session->startFile("a/b/c.txt");
  // Ends the file with no mode given (-1); nothing was written, so an empty file must exist.
  session->endFile(-1, 0);
  EXPECT_TRUE(isDirectory(spool("track001/a/b")));
  EXPECT_EQ(fileSize(spool("track001/a/b/c.txt")), 0);
  EXPECT_EQ(session->files(), 1);
  EXPECT_EQ(session->tracks(), 1);

  putFile("a/d.txt", "abc", 0640, 1000000000);
  struct stat st {};
  ASSERT_EQ(::stat(spool("track001/a/d.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(readFile(spool("track001/a/d.txt")), "abc");
  EXPECT_EQ(session->files(), 2);
  EXPECT_EQ(session->tracks(), 1);
}

// Consecutive continueFile calls append to the one open file. The mode and time given at the end
// apply to the whole file, and a time of 0 is set as it stands.
TEST_F(SessionTest, PiecesOfOneFileAndItsMode) {
  Feed feed(std::string(10, 'a') + std::string(5, 'b'));
  session->startFile("x");
  session->continueFile(feed.stream(), 10);
  session->continueFile(feed.stream(), 5);
  session->endFile(0600, 0);
  EXPECT_EQ(readFile(spool("track001/x")), "aaaaaaaaaabbbbb");
  struct stat st {};
  ASSERT_EQ(::stat(spool("track001/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, 0);
}

// Data trees and images draw from one counter. A file put after an image cannot go back into
// track001 and opens track003 instead.
TEST_F(SessionTest, TracksShareOneNumbering) {
  putFile("f", "1");
  Feed raw("isodata");
  session->newTrack("iso", false);
  session->storeTrack(raw.stream(), 7);
  EXPECT_EQ(session->currentTrack(), spool("track002.iso"));
  EXPECT_EQ(readFile(spool("track002.iso")), "isodata");
  putFile("g", "2");  // a new data track after the image
  EXPECT_EQ(readFile(spool("track003/g")), "2");
  Feed other("xyz");
  session->newTrack("Continue", false);  // any other word: a raw track
  session->storeTrack(other.stream(), 3);
  EXPECT_EQ(readFile(spool("track004")), "xyz");
  EXPECT_EQ(session->tracks(), 4);

  session->prepareForBurn();
  std::vector<std::string> order;
  // nextTrack gives an empty string after the last track. The order must be that of the numbers,
  // whatever kind each track is.
  for (String t = session->nextTrack(); !t.isEmpty(); t = session->nextTrack()) order.push_back(t.str());
  EXPECT_EQ(order,
            (std::vector<std::string>{spool("track001"), spool("track002.iso"), spool("track003"), spool("track004")}));
}

// Sizes are rounded up to whole KiB per file: 1025 bytes count 2 and 1 byte counts 1, together the
// 3 in the info file.
TEST_F(SessionTest, CountersSurviveClosingAndReopening) {
  putFile("a", std::string(1025, 'x'));
  putFile("b", "y");
  // Destroying the session is what closes it; the info file is read only after that.
  session.reset();
  EXPECT_EQ(readFile(dir / "spool/joe-0001/ARDserver.info"), "sizeInKBytes=3\nfiles=2\ntracks=1\n");
  session = open("joe-0001");
  EXPECT_EQ(session->files(), 2);
  EXPECT_EQ(session->tracks(), 1);
  EXPECT_EQ(session->sizeInKBytes(), 3);
  putFile("c", "z");  // into the same data track, which the burn takes
  EXPECT_EQ(readFile(spool("track001/c")), "z");
  EXPECT_EQ(session->tracks(), 1);

  // After an image, a new data track; after that data track, the same one.
  Feed raw("iso");
  session->newTrack("iso", false);
  session->storeTrack(raw.stream(), 3);
  // Reopened right after the image, so the next file must start track003. The second reopening
  // finds track003 as the last track and goes on in it.
  session.reset();
  session = open("joe-0001");
  putFile("d", "1");
  EXPECT_EQ(readFile(spool("track003/d")), "1");
  session.reset();
  session = open("joe-0001");
  putFile("e", "2");
  EXPECT_EQ(readFile(spool("track003/e")), "2");
  EXPECT_EQ(session->tracks(), 3);
}

// Calls readInfo directly on handwritten files, without a session or store.
TEST_F(SessionTest, InfoFileLineSyntax) {
  struct Case {
    const char* text;
    // Initialised in the order files, tracks, size, which is not the order of the lines in the
    // info file.
    Store::SessionInfo expected;
  };
  // Keys match in any letter case, with blanks around them and either = or white space before the
  // value. Unknown keys, lines starting with # and empty values change nothing, and the last line
  // needs no newline.
  const Case cases[] = {
      {"sizeInKBytes=12\nfiles=3\ntracks=2\n", {3, 2, 12}},
      {"  FILES = 7\n#tracks=9\nTRACKS\t4\n", {7, 4, 0}},
      {"sizeinkbytes 5\nunknown=99\n", {0, 0, 5}},
      {"files=8", {8, 0, 0}},
      {"files=\r\ntracks=2\r\n", {0, 2, 0}},
      {"", {0, 0, 0}},
      // Files that grew after the info file was written count by what they
      // gained (3000 bytes in f, 1025 in "a b").
      {"sizeInKBytes=4\ngrowing=1000 track001/f\n", {0, 0, 6}},
      {"sizeInKBytes=4\ngrowing=0 track001/f\ngrowing=0 track001/a%20b\n", {0, 0, 9}},
      {"sizeInKBytes=4\ngrowing=5000 track001/f\n", {0, 0, 4}},
      {"growing=0 track001/missing\ngrowing=0 track001\n", {0, 0, 0}},
      {"growing=0 ../info/track001/f\ngrowing=0 /etc/passwd\ngrowing=x track001/f\n", {0, 0, 0}},
  };
  // 3000 bytes take 3 KiB and 1025 take 2. With 1000 bytes of f already counted as 1 KiB, a stored
  // size of 4 becomes 4 + 3 - 1 = 6; with both files counted from 0 it becomes 4 + 3 + 2 = 9. A
  // file now shorter than recorded takes nothing away, and paths that leave the session directory
  // are ignored.
  writeFile(dir / "info/track001/f", std::string(3000, 'f'));
  writeFile(dir / "info/track001/a b", std::string(1025, 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(dir / "info/ARDserver.info", c.text);
    // New for each case, so a counter missing from the text cannot keep its value from the case
    // before.
    Store::SessionInfo info;
    ASSERT_TRUE(Session::readInfo(dir / "info", info));
    EXPECT_EQ(info.files, c.expected.files);
    EXPECT_EQ(info.tracks, c.expected.tracks);
    EXPECT_EQ(info.sizeInKBytes, c.expected.sizeInKBytes);
  }
  Store::SessionInfo none;
  // A missing info file is reported by the return value, not by an exception.
  EXPECT_FALSE(Session::readInfo(dir / "nothing", none));
}

// A daemon killed at any moment leaves an info file from which the next one
// gets the counters the session had (each case leaves its session open).
TEST_F(SessionTest, CountersAreRightAfterAKill) {
  writeFile(dir / "export/x", "linked");
  std::string wav = AudioFiles(dir).wav("export/a.wav", 1, 22050, 1);
  struct Case {
    const char* what;
    std::function<void(Session&)> steps;
  };
  // Appends n bytes to the open file as one upload and leaves the file open.
  auto feed = [](Session& s, size_t n, char c) {
    Feed f(std::string(n, c));
    s.continueFile(f.stream(), static_cast<long long>(n));
  };
  // Uploads a complete file in one call, which also ends it.
  auto whole = [](Session& s, const char* name, size_t n) {
    Feed f(std::string(n, 'w'));
    s.putFile(f.stream(), name, static_cast<long long>(n), 0644, 0);
  };
  // The steps stop at points where the counters in memory could be ahead of the info file: files
  // still growing, tracks still open, and content just removed or replaced.
  const Case cases[] = {
      {"pieces of a file not ended",
       [&](Session& s) {
         s.startFile("big");
         // Three pieces of 64 KiB and 100 bytes more make 193 KiB, although no file has been
         // ended.
         for (int i = 0; i < 3; ++i) feed(s, 64 * 1024, 'a');
         feed(s, 100, 'b');
       }},
      {"a whole file, then pieces of the next",
       [&](Session& s) {
         whole(s, "a", 3000);
         s.startFile("b");
         feed(s, 5000, 'b');
       }},
      {"names with spaces, percent signs and newlines",
       [&](Session& s) {
         // The info file has one entry per line, so a newline or blank in a name has to be escaped
         // there, and a literal %25 must come back as %25 and not as a percent sign.
         whole(s, "dir/with space %25 and\nnewline", 2048);
         s.startFile("x y\n");
         feed(s, 1500, 'x');
       }},
      {"an image track in two uploads",
       [&](Session& s) {
         s.newTrack("iso", false);
         Feed f(std::string(4096 + 10000, 'i'));
         // One feed serves both uploads, the second starting where the first stopped: 14096 bytes
         // in all, or 14 KiB.
         s.storeTrack(f.stream(), 4096);
         s.storeTrack(f.stream(), 10000);
       }},
      {"an audio track being converted",
       [&](Session& s) {
         s.newTrack("wav", false);
         std::string bytes = readFile(wav);
         Feed f(bytes);
         // closeAudioTrack is left out, so the track is still open when the counters are compared.
         s.storeTrack(f.stream(), static_cast<long long>(bytes.size()));
       }},
      {"a whole file removed",
       [&](Session& s) {
         whole(s, "gone", 5000);
         s.remove("gone");
       }},
      {"a whole file replaced by a link",
       [&](Session& s) {
         whole(s, "l", 5000);
         s.linkFile(dir / "export/x", "l");
       }},
      {"the open file started again",
       [&](Session& s) {
         s.startFile("r");
         feed(s, 8000, 'r');
         // Starting the same name again drops the 8000 bytes written before, so their size must go
         // from the accounts too.
         s.startFile("r");
         feed(s, 100, 's');
       }},
      {"an ended file",
       [&](Session& s) {
         s.startFile("e");
         feed(s, 3000, 'e');
         s.endFile(0644, 0);
       }},
  };
  // Keeps the sessions alive until the end of the test. Destroying one would close it and write
  // its info file, and there would be no kill to recover from.
  std::vector<std::unique_ptr<Session>> sessions;
  // Begins with the fixture's own session, which the scan will find as well.
  long long total = session->sizeInKBytes();
  // Number 1 belongs to the fixture's session.
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char name[16];
    std::snprintf(name, sizeof name, "joe-%04d", n++);
    sessions.push_back(open(name));
    Session& s = *sessions.back();
    c.steps(s);
    Store::SessionInfo info;
    // Compares what is on disk with what the living session knows.
    ASSERT_TRUE(Session::readInfo(s.path().str(), info));
    EXPECT_EQ(info.files, s.files());
    EXPECT_EQ(info.tracks, s.tracks());
    EXPECT_EQ(info.sizeInKBytes, s.sizeInKBytes());
    total += s.sizeInKBytes();
  }
  // What the next daemon's start-up scan finds.
  Store::Settings settings = store->settings();
  // Enough for the ten sessions that are in the spool by now.
  settings.maxOpenSessions = 20;
  Store again(settings);
  EXPECT_EQ(again.sizeInKBytes(), total);
  // n started at 2 and rose once per case: nine cases leave 11, and with the fixture's session
  // there are 10.
  EXPECT_EQ(again.sessionsTotal(), n - 1);
}

// Empty components, single dots and leading or trailing slashes are dropped from a name. If
// nothing remains the name is invalid, and a .. component is refused rather than resolved.
TEST_F(SessionTest, NamesStayInsideTheDataTrack) {
  putFile("keep", "k");
  struct Case {
    const char* name;
    const char* error;   // null: accepted
    const char* stored;  // where it lands, below track001
  };
  const Case cases[] = {
      {"", "invalid file name", nullptr},
      {"/", "invalid file name", nullptr},
      {".", "invalid file name", nullptr},
      {"./", "invalid file name", nullptr},
      {"a/../../x", "file name contains /../", nullptr},
      {"..", "file name contains /../", nullptr},
      {"/abs/file", nullptr, "abs/file"},
      {"//two//slashes/", nullptr, "two/slashes"},
      {"./dot/./name", nullptr, "dot/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused names too come with four bytes of content, which must be taken off the stream before
    // the error is reported.
    auto [message, rest] = failing("data", [&](InputStream& in) { session->putFile(in, c.name, 4, 0644, 0); });
    EXPECT_EQ(rest, "NEXT\n");
    if (c.error) {
      EXPECT_EQ(message, c.error);
    } else {
      EXPECT_EQ(message, "<no error>");
      EXPECT_EQ(readFile(spool(std::string("track001/") + c.stored)), "data");
    }
    EXPECT_EQ(readFile(spool("track001/keep")), "k") << "the data track must survive";
  }
  // These names mean the data track itself. Accepting them would delete the whole track or put a
  // link in its place.
  for (const char* name : {"", "/", "."}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(session->remove(name), Exception);
    EXPECT_THROW(session->linkFile(dir / "export", name), Exception);
  }
  EXPECT_EQ(readFile(spool("track001/keep")), "k");
  session->makeDirectory("/", 0755, 5);  // the track itself: nothing to do but the time
  EXPECT_TRUE(isDirectory(spool("track001")));
}

// A link in the data track leads out of the session, so no operation may use it as a directory on
// the way to its target. As the last part of a name it may be replaced or removed, but not taken
// for a directory.
TEST_F(SessionTest, NoNameRunsThroughALink) {
  writeFile(dir / "export/outside/secret", "s");
  session->linkFile(dir / "export/outside", "l");
  EXPECT_TRUE(isLink(spool("track001/l")));
  EXPECT_EQ(session->links(), 1);
  // The steps take no stream, since a name is refused before any content is read.
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"file below the link", [&] { session->startFile("l/new"); }},
      {"file deeper below", [&] { session->startFile("l/a/b"); }},
      {"directory below", [&] { session->makeDirectory("l/d", 0755, 0); }},
      {"the link as a directory", [&] { session->makeDirectory("l", 0755, 0); }},
      {"removal below", [&] { session->remove("l/secret"); }},
      {"link below", [&] { session->linkFile(dir / "export", "l/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "file name contains link");
    }
  }
  // The errors alone would not show whether something was changed outside before they were thrown.
  EXPECT_EQ(readFile(dir / "export/outside/secret"), "s");
  EXPECT_FALSE(pathExists(dir / "export/outside/new"));
  // The link itself may be replaced or removed; what it points to stays.
  putFile("l", "file now");
  // The upload replaced the link with a regular file instead of writing through it.
  EXPECT_FALSE(isLink(spool("track001/l")));
  session->remove("l");
  EXPECT_FALSE(pathExists(spool("track001/l")));
  EXPECT_EQ(readFile(dir / "export/outside/secret"), "s");
}

TEST_F(SessionTest, ALinkMadeEarlierIsCheckedAfterReopening) {
  session->linkFile(dir / "export", "l");
  session.reset();
  session = open("joe-0001");
  // The link count is not carried over a reopening. This is the premise of the test: the check
  // must find the link on disk and cannot rely on the counter.
  ASSERT_EQ(session->links(), 0);
  session->makeDirectory("d", 0755, 0);  // back in the same data track
  EXPECT_THROW(session->startFile("l/x"), Exception);
  EXPECT_FALSE(pathExists(dir / "export/x"));
}

TEST_F(SessionTest, RemoveDeletesFilesAndTrees) {
  putFile("t/a/1", "1");
  putFile("t/b/2", "2");
  putFile("f", "3");
  session->remove("t");
  session->remove("f");
  // Removing a name that does not exist is no error.
  session->remove("missing");
  EXPECT_FALSE(pathExists(spool("track001/t")));
  EXPECT_FALSE(pathExists(spool("track001/f")));
  // The counter tells how many files were uploaded; removals do not lower it.
  EXPECT_EQ(session->files(), 3);
}

// Missing parents are created as well; the time is checked on the last directory. An existing
// regular file is not replaced by a directory.
TEST_F(SessionTest, MakeDirectorySetsTheTime) {
  session->makeDirectory("a/b/c", 0755, 123456789);
  struct stat st {};
  ASSERT_EQ(::stat(spool("track001/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtime, 123456789);
  putFile("file", "x");
  EXPECT_THROW(session->makeDirectory("file", 0755, 0), Exception);
}

// The cases share one session and leave it nearly full, so their order counts: what one leaves
// behind is there for the next.
TEST_F(SessionTest, UploadFailuresConsumeTheAnnouncedBytes) {
  // Leaves 24 KiB, so the uploads of 30 KiB below must exceed the limit while small ones still
  // fit.
  putFile("base", std::string(1000 * 1024, 'b'));  // 1000 of 1024 KiB
  int before = session->sizeInKBytes();
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(InputStream&)> upload;
    const char* error;
  };
  std::string big(30 * 1024, 'x');
  const Case cases[] = {
      {"putFile over the limit", big, [&](InputStream& in) { session->putFile(in, "big", 30 * 1024, 0644, 0); },
       "session to big"},
      {"continue over the limit", big,
       [&](InputStream& in) {
         session->startFile("big2");
         session->continueFile(in, 30 * 1024);
       },
       "session to big"},
      {"continue without a file", "12345",
       [&](InputStream& in) {
         // Makes sure that no file is open, whatever the case before left behind.
         session->endFile(-1, 0);
         session->continueFile(in, 5);
       },
       "no open file"},
      {"track over the limit", big,
       [&](InputStream& in) {
         session->newTrack("image", false);
         session->storeTrack(in, 30 * 1024);
       },
       "session to big"},
      {"continue of nothing", "abc",
       [&](InputStream& in) {
         // A session without a track has nothing that the bytes could continue.
         auto fresh = open("joe-0002");
         fresh->storeTrack(in, 3);
       },
       "cannot store track"},
      {"stream ends early", "short", [&](InputStream& in) { session->putFile(in, "s", 100, 0644, 0); },
       "unexpected end of inStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [message, rest] = failing(c.bytes, c.upload);
    EXPECT_EQ(message, c.error);
    // When the stream has run out there is no next command left to compare.
    if (std::string(c.error) != "unexpected end of inStream") {
      EXPECT_EQ(rest, "NEXT\n") << "the next command must be read where the client sent it";
    }
  }
  // The early end had announced 100 bytes but found the five of "short" and the five of the
  // marker; ten bytes count as 1 KiB.
  EXPECT_EQ(session->sizeInKBytes(), before + 1) << "refused bytes do not count, the ten that came before the end do";
  EXPECT_EQ(readFile(spool("track001/base")).size(), 1000u * 1024) << "stored data stays";
  // A file refused in one piece leaves no part of it to be burned.
  EXPECT_FALSE(pathExists(spool("track001/big")));
}

// Runs steps one after another on the same session and compares the session's size and the store's
// total with a fresh count from disk after each. A mistake in one step therefore shows in the
// later ones too.
TEST_F(SessionTest, TheAccountedSizeFollowsTheDisk) {
  // What the session's files hold, in whole KiB per file.
  auto onDisk = [&] {
    long long k = 0;
    walkTree(dir / "spool/joe-0001", [&](const std::string& path, const struct stat& st) {
      // Rounds up per file: (3000 + 1023) / 1024 = 3. Links are no regular files and count
      // nothing, and the info file is left out.
      if (S_ISREG(st.st_mode) && path.find("ARDserver.info") == std::string::npos) k += (st.st_size + 1023) / 1024;
    });
    return k;
  };
  // A header without samples is enough for a file that counts as CD audio and can be linked.
  auto h = AudioToWAV::header(0);
  writeFile(dir / "export/cd.wav", std::string(reinterpret_cast<const char*>(h.data()), h.size()));
  writeFile(dir / "export/exported", std::string(5000, 'e'));
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a file", [&] { putFile("a", std::string(3000, 'a')); }},
      {"the file overwritten, smaller", [&] { putFile("a", std::string(1025, 'a')); }},
      {"the file overwritten in pieces",
       [&] {
         session->startFile("a");
         // 300 uploads of one byte make one file of 300 bytes, which is 1 KiB. Rounding up per
         // upload would count 300.
         for (int i = 0; i < 300; ++i) {
           Feed one("p");
           session->continueFile(one.stream(), 1);
         }
         session->endFile(0644, 0);
       }},
      {"a tree",
       [&] {
         // 2 KiB and 1 KiB in nested directories, so the removal in the next step has to give back
         // 3 KiB for the whole tree.
         putFile("t/x", std::string(2048, 'x'));
         putFile("t/u/y", std::string(10, 'y'));
       }},
      {"the tree removed", [&] { session->remove("t"); }},
      {"a file replaced by a link",
       [&] {
         // The upload counts 4 KiB, which the link must give back; the 5000 bytes it points to are
         // not the session's.
         putFile("l", std::string(4096, 'l'));
         session->linkFile(dir / "export/exported", "l");
       }},
      {"a file cut short by the stream's end",
       [&] { failing(std::string(1500, 's'), [&](InputStream& in) { session->putFile(in, "s", 4000, 0644, 0); }); }},
      {"a refused file",
       [&] {
         // About twice the session's limit. Nothing of the file may stay, on disk or in the
         // accounts.
         failing(std::string(2000 * 1024, 'r'),
                 [&](InputStream& in) { session->putFile(in, "r", 2000 * 1024, 0644, 0); });
       }},
      {"an image track in two pieces",
       [&] {
         // The track grows from 700 to 1400 bytes, so it is to count 1 KiB after the first piece
         // and 2 after the second.
         Feed a(std::string(700, 'i')), b(std::string(700, 'j'));
         session->newTrack("iso", false);
         session->storeTrack(a.stream(), 700);
         session->storeTrack(b.stream(), 700);
       }},
      {"an audio track that does not decode",
       [&] {
         // failing() keeps the exception from ending the step. Its result is not looked at, as the
         // size comparison that follows is the check.
         failing(std::string(5000, 'n'), [&](InputStream& in) {
           session->newTrack("wav", false);
           session->storeTrack(in, 5000);
           session->closeAudioTrack();
         });
       }},
      {"a linked track", [&] { session->linkTrack(dir / "export/cd.wav", "wav"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(session->sizeInKBytes(), onDisk());
    EXPECT_EQ(store->sizeInKBytes(), onDisk()) << "the spool's total moves with the session";
  }
  EXPECT_EQ(readFile(spool("track001/a")), std::string(300, 'p'));
  // Closed first, so that the new store starts from what was written down and not from a living
  // session.
  session.reset();
  Store again(settingsFor(dir / "spool"));
  EXPECT_EQ(again.sizeInKBytes(), onDisk()) << "and is what the info file keeps";
}

// linkOpenFile may put the local file itself into the track under a second name. Setting a mode or
// time through that name would then change the user's file, so ending the file must leave both
// alone.
TEST_F(SessionTest, ALocalFileTakenIsNeverChangedByTheSession) {
  writeFile(dir / "export/local", std::string(3000, 'l'));
  ::chmod((dir / "export/local").c_str(), 0600);
  struct stat local {};
  ::stat((dir / "export/local").c_str(), &local);
  sys::Fd from(sys::openFile((dir / "export/local").c_str(), O_RDONLY));
  session->startFile("taken");
  // False means that no link was made; the content must then still have arrived, as a copy.
  bool linked = session->linkOpenFile(from.get());
  session->endFile(-1, 0);
  // A later end with a mode, as a client may send it, and the session's
  // close leave the local file as it was.
  session->endFile(0777, 0);
  struct stat st {};
  ASSERT_EQ(::stat(spool("track001/taken").c_str(), &st), 0);
  EXPECT_EQ(readFile(spool("track001/taken")), std::string(3000, 'l'));
  if (linked) {
    // The same inode number shows that both names lead to one file.
    EXPECT_EQ(st.st_ino, local.st_ino);
  }
  // 3000 bytes count 3 KiB whether they were linked or copied, and the removal below gives the
  // same 3 back.
  EXPECT_EQ(session->sizeInKBytes(), 3) << "accounted as a copy";
  ::stat((dir / "export/local").c_str(), &local);
  EXPECT_EQ(local.st_mode & 07777, 0600u);
  // endFile was called with time 0; had it reached the local file, this would be 0.
  EXPECT_NE(local.st_mtime, 0);
  // Takes away the session's name for the file; the local one and its content stay.
  session->remove("taken");
  EXPECT_EQ(session->sizeInKBytes(), 0);
  EXPECT_EQ(readFile(dir / "export/local"), std::string(3000, 'l'));
}

// The current track is a link to a file outside the session, so appending to it would write into
// that file. The upload is refused and its four bytes are still taken off the stream.
TEST_F(SessionTest, ContinueAfterALinkedTrackTakesNoBytes) {
  auto h = AudioToWAV::header(0);
  writeFile(dir / "export/cd.wav", std::string(reinterpret_cast<const char*>(h.data()), h.size()));
  session->linkTrack(dir / "export/cd.wav", "wav");
  auto [message, rest] = failing("more", [&](InputStream& in) { session->storeTrack(in, 4); });
  EXPECT_EQ(message, "cannot store track");
  EXPECT_EQ(rest, "NEXT\n");
  EXPECT_EQ(fileSize(dir / "export/cd.wav"), 44) << "the linked file is never written";
}

// Files that need no conversion, CD audio and images, become links; other audio is decoded into a
// track of the session's own. The converted tracks count towards the fixture's 1024 KiB at 173 KiB
// or a little more each, which limits how many such cases can be added.
TEST_F(SessionTest, LinkTrackLinksCDAudioAndConvertsTheRest) {
  AudioFiles audio(dir);
  struct Case {
    const char* name;
    std::string file;
    const char* type;
    bool linked;
    const char* error;
  };
  // In the entries with a comma expression, the file is written first and the expression then
  // yields its path.
  const Case cases[] = {
      {"CD-audio WAV", audio.wav("export/cd.wav", 1, 44100, 2), "wav", true, nullptr},
      {"22050 Hz WAV", audio.wav("export/half.wav", 1, 22050, 2), "WAV", false, nullptr},
      {"float WAV", audio.wav("export/float.wav", 1, 44100, 2, {"-e", "floating-point", "-b", "32"}), "wav", false,
       nullptr},
      {"MP3", audio.mp3("export/a.mp3", 1, 44100, 2), "mp3", false, nullptr},
      {"Ogg", audio.ogg("export/a.ogg", 1, 44100, 1), "ogg", false, nullptr},
      {"an image", (writeFile(dir / "export/i.iso", "iso"), dir / "export/i.iso"), "iso", true, nullptr},
      {"random bytes as MP3", (writeFile(dir / "export/bad.mp3", randomBytes(50000)), dir / "export/bad.mp3"), "mp3",
       false, "cannot decode audio"},
      {"missing file", dir / "export/none.mp3", "mp3", false, "Cannot open track"},
  };
  // Counts the successes so far. A failing case must leave the session's number where it was.
  int tracks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      session->linkTrack(c.file, c.type);
      // Reached when linkTrack returned normally, so a case that expects an error fails here.
      ASSERT_EQ(c.error, nullptr);
    } catch (const Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.message.str();
      EXPECT_NE(e.message.str().find(c.error), std::string::npos) << e.message.str();
      EXPECT_EQ(session->tracks(), tracks) << "no track is left behind";
      continue;
    }
    EXPECT_EQ(session->tracks(), ++tracks);
    std::string track = session->currentTrack();
    // Tested on the track's own path, without following it.
    EXPECT_EQ(isLink(track), c.linked);
    if (!c.linked) {
      WavHeader h = wavHeader(track);
      EXPECT_EQ(h.rate, 44100u);
      EXPECT_EQ(h.channels, 2);
      // A lower bound, because MP3 adds some silence to the one second of sound.
      EXPECT_GE(h.dataSize, 176400u);
      EXPECT_FALSE(session->hasAudioTrack()) << "a linked-in file is a complete track";
    }
  }
}
