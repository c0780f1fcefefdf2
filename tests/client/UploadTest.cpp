/*
 * Checks how local files and folders become an upload plan, and which plans are turned down before
 * a connection is involved. planUpload lists the items with their remote names and attributes, and
 * collects notes on what it left out. checkSendable then looks for names the protocol cannot
 * carry, and checkServerTakes compares the plan with the hints in the server's greeting. Trouble
 * comes as a LocalError, whose text the tests compare. The fixture builds real files in a
 * temporary tree with fixed modes and times, so that the plan can be compared exactly.
 */
#include "TempTree.h"
#include "TestFiles.h"
#include "Upload.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;
using ardclient::UploadItem;
using Kind = ardclient::UploadItem::Kind;

namespace {

class UploadPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tree_.path(); }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // The time is set last, since writing the content would move it to now.
  void file(const std::string& rel, const std::string& content, mode_t mode = 0644, time_t mtime = 1000000000) {
    testsupport::writeFile(path(rel), content, mode);
    stamp(rel, mtime);
  }
  // Also works on a folder that exists already, to give it its final mode and time. chmod is
  // needed because the mode of a newly created folder depends on the umask.
  void dir(const std::string& rel, mode_t mode = 0755, time_t mtime = 1000000000) {
    fs::create_directories(path(rel));
    chmod(path(rel).c_str(), mode);
    stamp(rel, mtime);
  }
  // Sets access and modification time alike, in whole seconds.
  void stamp(const std::string& rel, time_t mtime) {
    utimbuf t{mtime, mtime};
    utime(path(rel).c_str(), &t);
  }

  testsupport::TempTree tree_{"ardclient-upload"};
  std::string root_;
};

struct Expected {
  Kind kind;
  std::string remote;
  uint64_t size;
  unsigned mode;
  long long mtime;
};

// A wrong count ends this helper before the loop could index past the end of the plan. It does not
// end the calling test, whose later checks still run.
void expectItems(const ardclient::UploadPlan& plan, const std::vector<Expected>& expected) {
  ASSERT_EQ(plan.items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].remote);
    EXPECT_EQ(plan.items[i].kind, expected[i].kind);
    EXPECT_EQ(plan.items[i].remote, expected[i].remote);
    EXPECT_EQ(plan.items[i].size, expected[i].size);
    EXPECT_EQ(plan.items[i].mode, expected[i].mode);
    EXPECT_EQ(plan.items[i].mtime, expected[i].mtime);
  }
}

}  // namespace

TEST_F(UploadPlanTest, AFoldersContentsGoToTheTopInNameOrder) {
  file("top/b.txt", "bb", 0640, 1111);
  file("top/a.txt", "a", 0600, 2222);
  dir("top/empty", 0700, 3333);
  file("top/sub/deeper/c", "ccc", 0644, 4444);
  // Folders are stamped after their contents, the inner one first, because creating an entry
  // changes the modification time of the folder around it.
  dir("top/sub/deeper", 0755, 5555);
  dir("top/sub", 0750, 6666);
  file("loose/readme", "12345", 0444, 7777);
  // The order by name holds within one argument, and arguments keep their own order: readme comes
  // after sub although it sorts before it. Each folder precedes its contents, and top itself
  // leaves no trace in the remote names.
  auto plan = ardclient::planUpload({path("top"), path("loose/readme")}, false);
  expectItems(plan, {{Kind::File, "a.txt", 1, 0600, 2222},
                     {Kind::File, "b.txt", 2, 0640, 1111},
                     {Kind::Directory, "empty", 0, 0700, 3333},
                     {Kind::Directory, "sub", 0, 0750, 6666},
                     {Kind::Directory, "sub/deeper", 0, 0755, 5555},
                     {Kind::File, "sub/deeper/c", 3, 0644, 4444},
                     {Kind::File, "readme", 5, 0444, 7777}});
  // 1 + 2 + 3 + 5 bytes of files; folders count as 0.
  EXPECT_EQ(plan.bytes(), 11u);
  EXPECT_EQ(plan.count(Kind::Directory), 3u);
  EXPECT_TRUE(plan.notes.empty());
}

TEST_F(UploadPlanTest, NamesAreKeptAsTheyAre) {
  file("top/with blank.txt", "x");
  file("top/caf\xc3\xa9%41", "y");
  // The slash at the end must not show up doubled in the local paths. The %41 in the name is plain
  // text and must not turn into an A.
  auto plan = ardclient::planUpload({path("top") + "/"}, false);
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].remote, "caf\xc3\xa9%41");
  EXPECT_EQ(plan.items[1].remote, "with blank.txt");
  EXPECT_EQ(plan.items[1].local, path("top") + "/with blank.txt");
}

TEST_F(UploadPlanTest, WhatIsLeftOutAndWhatIsRefused) {
  file("top/ok", "1");
  mkfifo(path("top/pipe").c_str(), 0600);
  // Following this link would lead back into top and go on without end.
  fs::create_directory_symlink(path("top"), path("top/loop"));
  fs::create_symlink(path("top/ok"), path("top/link-to-ok"));
  fs::create_symlink(path("nowhere"), path("top/dangling"));
  auto plan = ardclient::planUpload({path("top")}, false);
  std::vector<std::string> remotes;
  for (const UploadItem& i : plan.items) remotes.push_back(i.remote);
  // Links are followed; a link back up and a dangling one are left out.
  EXPECT_EQ(remotes, (std::vector<std::string>{"link-to-ok", "ok"}));
  // The notes come in name order: dangling, loop, pipe.
  ASSERT_EQ(plan.notes.size(), 3u);
  EXPECT_NE(plan.notes[0].find("dangling: left out"), std::string::npos) << plan.notes[0];
  EXPECT_NE(plan.notes[1].find("loop: left out, a link back to a folder above it"), std::string::npos);
  EXPECT_NE(plan.notes[2].find("pipe: left out, not a regular file"), std::string::npos);

  file("other/ok", "2");
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  // Two items may not share a remote name. Since a folder's own name is dropped, top/ok and
  // other/ok collide as contents of two folders just as they do when named directly. A pipe found
  // inside a folder is only noted, but one named as an argument is an error.
  const Case cases[] = {
      {{path("top"), path("other")}, path("top") + "/ok and " + path("other") + "/ok would both be stored as ok"},
      {{path("top/ok"), path("other/ok")}, path("top/ok") + " and " + path("other/ok") + " would both be stored as ok"},
      {{path("missing")}, "cannot use " + path("missing") + ": No such file or directory"},
      {{path("top/pipe")}, path("top/pipe") + " is neither a folder nor a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      ardclient::planUpload(c.paths, false);
      ADD_FAILURE() << "planned";
    } catch (const ardclient::LocalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(UploadPlanTest, NamesThatCannotTravelAreRefusedBeforeAnythingIsSent) {
  // The protocol carries characters up to U+FFFF and lines of 1022
  // characters; an upload that met such a name half-way would leave half a
  // session behind.
  file("fine/a.txt", "a");
  file("emoji/ok.txt", "o");
  file("emoji/smile \xf0\x9f\x98\x80.txt", "s");
  file("emoji/sub \xf0\x9f\x98\x81/x", "x");
  // Five parts of 200 and four slashes make 1004 characters, which leaves 18 of the 1022 for the
  // rest of the command. The name is split up because Linux file systems commonly limit a single
  // name to 255 bytes.
  std::string part(200, 'n'), longName = part + "/" + part + "/" + part + "/" + part + "/" + part;
  file("deep/" + longName, "d");
  struct Case {
    std::string folder;
    bool audio;
    std::string message;  // empty: accepted
  };
  // The "2 more" in the emoji folder are the folder with the second symbol and the file x inside
  // it, whose remote path contains that symbol too. ok.txt is not counted.
  const Case cases[] = {
      {"fine", false, ""},
      {"emoji", false,
       "cannot upload " + path("emoji") +
           "/smile \xf0\x9f\x98\x80.txt: the character U+1F600 cannot be sent "
           "to the server (in \"smile \xf0\x9f\x98\x80.txt\") (and 2 more); nothing was sent"},
      {"deep", false, "cannot upload " + path("deep") + "/" + longName + ": putFile: the command would be "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto plan = ardclient::planUpload({path(c.folder)}, c.audio);
    try {
      ardclient::checkSendable(plan);
      EXPECT_EQ(c.message, "");
    } catch (const ardclient::LocalError& e) {
      // Only the start is compared, as the message about the long command goes on after the
      // expected part. An empty expected message would match anything this way, so the next check
      // catches a refusal of the accepted case.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
      EXPECT_FALSE(c.message.empty()) << e.what();
    }
  }
}

TEST_F(UploadPlanTest, AudioFilesBecomeTracksInOrder) {
  file("album/02 second.MP3", "mp3data");
  file("album/01 first.wav", "wavdata!");
  file("album/cover.jpg", "jpg");
  file("album/disc2/03 third.ogg", "ogg");
  file("single.wav", "w");
  // Tracks lose their folders: disc2/03 third.ogg becomes 03 third.ogg. The suffix is matched in
  // any case, while the remote name keeps its spelling, as in 02 second.MP3.
  auto plan = ardclient::planUpload({path("album"), path("single.wav")}, true);
  std::vector<std::pair<std::string, std::string>> tracks;
  for (const UploadItem& i : plan.items) {
    EXPECT_EQ(i.kind, Kind::Track);
    tracks.emplace_back(i.remote, i.type);
  }
  EXPECT_EQ(tracks,
            (std::vector<std::pair<std::string, std::string>>{
                {"01 first.wav", "wav"}, {"02 second.MP3", "mp3"}, {"03 third.ogg", "ogg"}, {"single.wav", "wav"}}));
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_NE(plan.notes[0].find("cover.jpg: left out, no audio file"), std::string::npos);
  // The same picture that is skipped with a note inside a folder is an error when it is named
  // itself.
  EXPECT_THROW(ardclient::planUpload({path("album/cover.jpg")}, true), ardclient::LocalError);
}

TEST(Upload, AudioTypesAndWhatTheServerTakes) {
  struct TypeCase {
    std::string name;
    std::string type;
  };
  // The type comes from the suffix of the last path part: "wav" has no dot, and the dot in
  // "dir.mp3/x" belongs to the folder.
  const TypeCase types[] = {{"a.wav", "wav"}, {"a.WaV", "wav"}, {"b.mp3", "mp3"},  {"c.ogg", "ogg"},
                            {"d.flac", ""},   {"wav", ""},      {"dir.mp3/x", ""}, {".ogg", "ogg"}};
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ardclient::audioType(c.name), c.type);
  }

  struct Case {
    std::vector<std::string> hints;
    std::vector<std::string> trackTypes;
    uint64_t fileBytes;
    std::string refusal;  // empty: accepted
  };
  const uint64_t MB = 1 << 20;
  // WAV needs just audioCDSupport, while MP3 and Ogg need their own hints as well. The size limit
  // is inclusive: exactly 800 MB passes. One byte more is refused and reported rounded up as 801
  // MB, and in the last case that byte is the track.
  const Case cases[] = {
      {{"audioCDSupport", "mp3", "ogg"}, {"wav", "mp3", "ogg"}, 0, ""},
      {{}, {}, 0, ""},
      {{}, {"wav"}, 0, "the server does not write audio CDs"},
      {{"audioCDSupport"}, {"wav", "mp3"}, 0, "the server does not decode MP3 files"},
      {{"audioCDSupport", "mp3"}, {"ogg"}, 0, "the server does not decode Ogg Vorbis files"},
      {{"maxMBTransferPerProject 800"}, {}, 800 * MB, ""},
      {{"maxMBTransferPerProject 800"},
       {},
       800 * MB + 1,
       "the upload holds 801 MB; the server takes at most 800 MB per session"},
      {{"maxMBTransferPerProject 800"},
       {"wav"},
       800 * MB,
       "the upload holds 801 MB; the server takes at most 800 MB per session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ardclient::Greeting g;
    g.hints = c.hints;
    ardclient::UploadPlan plan;
    // Each track counts one byte towards the upload.
    for (const std::string& t : c.trackTypes) plan.items.push_back({Kind::Track, "x", "x." + t, t, 1, 0, 0});
    if (c.fileBytes) plan.items.push_back({Kind::File, "f", "f", "", c.fileBytes, 0644, 0});
    try {
      ardclient::checkServerTakes(g, plan);
      EXPECT_EQ(c.refusal, "");
    } catch (const ardclient::LocalError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}
