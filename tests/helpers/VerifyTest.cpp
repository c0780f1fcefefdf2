// ARDverify against discs built by the real genisoimage.
#include "DiscImages.h"
#include "HelperProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <unistd.h>

using namespace helpertest;
namespace fs = std::filesystem;

namespace {

const std::string blobPath = "data/blob.bin";
// Nine folders deep, one more than the eight levels ISO 9660 allows, so genisoimage has to
// relocate the folder and the comparison has to find it again.
const std::string deepPath = "a/b/c/d/e/f/g/h/i/deep.txt";
const std::string unicodeName = "Grüße und Leerzeichen.txt";
// 3150728 bytes: enough for the progress to reach 3 MB, and no multiple of 2048, so the last
// sector holds only 904 bytes of the file.
constexpr std::size_t blobSize = 3 * 1024 * 1024 + 5000;

Result verify(std::vector<std::string> args) {
  args.insert(args.begin(), ARDVERIFY);
  return run(args);
}

// A session folder, its image and a virtual disc holding it as session one.
struct Lab {
  // Comes first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  std::string source = dir / "track001";
  std::string device = dir / "sr0";
  std::string image = dir / "first.iso";

  // With fullTree false the folder lacks the deep path, the name beyond ASCII and the link, which
  // tests without Rock Ridge names cannot expect to find under their own names.
  explicit Lab(bool fullTree = true) {
    fs::create_directories(source + "/docs");
    fs::create_directories(source + "/data");
    writeFile(source + "/readme.txt", "first edition\n");
    writeFile(source + "/docs/manual.txt", patternBytes(5000, 1));
    // The same arguments give the same bytes again, which lets a test look up this content on the
    // disc later.
    writeFile(source + "/" + blobPath, patternBytes(blobSize, 2));
    if (fullTree) {
      fs::create_directories(source + "/" + fs::path(deepPath).parent_path().string());
      writeFile(source + "/" + deepPath, "nine folders down\n");
      writeFile(source + "/" + unicodeName, "a name beyond ASCII\n");
      // The target is relative, so it is looked up next to the link, inside the source folder.
      fs::create_symlink("readme.txt", source + "/alias.txt");
    }
  }

  // Returns an empty string on success and otherwise the problem, in which case nothing is placed
  // on the device. The tests therefore stop unless the result is empty.
  std::string burn(const std::vector<std::string>& options = {"-joliet", "-rational-rock"}) {
    std::string problem = makeImage(source, image, firstPreparer, {}, options);
    if (problem.empty()) placeImage(device, 0, image);
    return problem;
  }

  std::string at(const std::string& relative) const { return source + "/" + relative; }
};

// The number of error lines must equal the number of expected errors, so one report too many fails
// as well. The order does not matter, because each expected text is looked for in all error lines.
// The last line must be the verdict that fits the exit code.
void expectOutcome(const Result& result, int exitCode, const std::vector<std::string>& errors) {
  EXPECT_EQ(result.exitCode, exitCode) << result.text();
  std::vector<std::string> lines = result.linesStarting("error: ");
  EXPECT_EQ(lines.size(), errors.size()) << result.text();
  for (const std::string& error : errors) {
    bool found = false;
    for (const std::string& line : lines) found |= line.find(error) != std::string::npos;
    EXPECT_TRUE(found) << "no error line with \"" << error << "\" in\n" << result.text();
  }
  // This ASSERT leaves only this function, before back() would read from an empty list; the
  // caller's loop goes on.
  ASSERT_FALSE(result.lines.empty());
  EXPECT_TRUE(result.lines.back().starts_with(exitCode == 0 ? "verify OK" : "verify failed")) << result.text();
}

TEST(VerifyFolder, ReportsEachDifferingOrMissingFileByName) {
  struct Case {
    const char* name;
    // Since the disc is already written, the change is the only difference between folder and
    // disc.
    std::function<void(Lab&)> change;  // applied after the burn
    int exitCode;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"folder and disc alike", [](Lab&) {}, 0, {}},
      {"one byte changed on the disc",
       [](Lab& lab) {
         // The place on the disc is found by 64 of the blob's own bytes, taken from offset
         // 1000000. The byte overwritten there is therefore byte 1000000 of the file, the number
         // the error must give.
         auto where = find(lab.device, patternBytes(blobSize, 2).substr(1000000, 64));
         // An ASSERT in a lambda leaves only the lambda. The test then goes on with an unchanged
         // disc but is already marked as failed.
         ASSERT_TRUE(where);
         writeAt(lab.device, *where, "#");
       },
       1,
       {blobPath + " differs at byte 1000000"}},
      {"one byte changed in the folder",
       [](Lab& lab) { writeAt(lab.at("docs/manual.txt"), 10, "#"); },
       1,
       {"docs/manual.txt differs at byte 10"}},
      {"a file that is not on the disc",
       [](Lab& lab) { writeFile(lab.at("docs/later.txt"), "late\n"); },
       1,
       {"docs/later.txt is missing on the disc"}},
      {"a file of another size",
       [](Lab& lab) { writeFile(lab.at("docs/manual.txt"), "shorter\n"); },
       1,
       {"docs/manual.txt differs in size"}},
      {"an empty folder that is not on the disc",
       [](Lab& lab) { fs::create_directory(lab.at("later")); },
       1,
       {"the folder later is missing on the disc"}},
      {"a changed file in a relocated deep folder",
       [](Lab& lab) { writeAt(lab.at(deepPath), 0, "N"); },
       1,
       {deepPath + " differs at byte 0"}},
      {"a changed file with a name beyond ASCII",
       [](Lab& lab) { writeAt(lab.at(unicodeName), 2, "N"); },
       1,
       {unicodeName + " differs at byte 2"}},
      {"a link is compared as the file it leads to",
       [](Lab& lab) {
         // At the burn the link led to the 14 bytes of readme.txt; now it leads to the 5000 bytes
         // of manual.txt, so the sizes must differ.
         fs::remove(lab.at("alias.txt"));
         fs::create_symlink("docs/manual.txt", lab.at("alias.txt"));
       },
       1,
       {"alias.txt differs in size"}},
      {"files only on the disc are fine", [](Lab& lab) { fs::remove(lab.at("docs/manual.txt")); }, 0, {}},
      {"a dangling link is skipped", [](Lab& lab) { fs::create_symlink("nowhere", lab.at("dangling")); }, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lab for each case, so that no change carries over into the next.
    Lab lab;
    ASSERT_EQ(lab.burn(), "");
    c.change(lab);
    expectOutcome(verify({lab.source, lab.device}), c.exitCode, c.errors);
  }
}

TEST(VerifyFolder, PrintsProgressAsTheComparisonGoes) {
  Lab lab;
  ASSERT_EQ(lab.burn(), "");
  Result result = verify({"maxSpeed=8", lab.source, lab.device});
  ASSERT_EQ(result.exitCode, 0) << result.text();
  std::vector<std::pair<int, int>> progress;
  for (const std::string& line : result.lines) {
    int mb = 0;
    int second = 0;
    // sscanf returns 2 only if both numbers were read, so lines of any other form are passed over.
    if (std::sscanf(line.c_str(), "%d MB, %d", &mb, &second) == 2) progress.emplace_back(mb, second);
  }
  ASSERT_GE(progress.size(), 4u) << result.text();  // 0, 1, 2 and 3 MB at least
  // The megabytes may repeat from one line to the next but must not go back.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
  // The tree is a little over 3 MB, nearly all of it the blob, so the last line must show 3 whole
  // megabytes and 100 as its second number.
  EXPECT_EQ(progress.back().first, 3);
  EXPECT_EQ(progress.back().second, 100);
}

TEST(VerifyFolder, NamesFromJolietOrPlainIsoWithoutRockRidge) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool addLater;
    int exitCode;
  };
  // Without options the disc holds names such as README.TXT;1, which must still be matched with
  // readme.txt in the folder. The rows with a later file show that this loose matching does not
  // hide a missing one.
  const Case cases[] = {
      {"Joliet names", {"-joliet"}, false, 0},
      {"Joliet names, a file not on the disc", {"-joliet"}, true, 1},
      {"plain ISO 9660 names", {}, false, 0},
      {"plain ISO 9660 names, a file not on the disc", {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab(false);
    ASSERT_EQ(lab.burn(c.options), "");
    if (c.addLater) writeFile(lab.at("docs/later.txt"), "late\n");
    expectOutcome(verify({lab.source, lab.device}), c.exitCode,
                  c.addLater ? std::vector<std::string>{"docs/later.txt is missing"} : std::vector<std::string>{});
  }
}

// Three sessions as the lab writes them: the second at the end of the first
// + 11400 (after some padding), the third at the end of the second + 6900.
struct MultiSessionLab {
  // Declared first, as the paths below are built from it. The two sector numbers stay 0 until
  // build has run.
  TempDir dir;
  std::string device = dir / "sr0";
  std::string s1 = dir / "s1", s2 = dir / "s2", s3 = dir / "s3";
  std::string i1 = dir / "first.iso", i2 = dir / "second.iso", i3 = dir / "third.iso";
  std::uint64_t nwa2 = 0, nwa3 = 0;

  // Writes the sessions strictly in order, since each one builds on those before it. Returns an
  // empty string, or the problem of the first image that could not be made.
  std::string build() {
    fs::create_directories(s1 + "/docs");
    writeFile(s1 + "/readme.txt", "first edition\n");
    writeFile(s1 + "/docs/manual.txt", patternBytes(5000, 1));
    fs::create_directories(s2);
    writeFile(s2 + "/readme.txt", "second edition!\n");
    writeFile(s2 + "/new.txt", patternBytes(70000, 3));
    fs::create_directories(s3);
    writeFile(s3 + "/third.txt", "third\n");

    if (auto problem = makeImage(s1, i1, firstPreparer); !problem.empty()) return problem;
    placeImage(device, 0, i1);
    // All counts are sectors. If the first image had 2000 of them, the second session would start
    // at 2000 + 11400 + 37 = 13437; with 1500 sectors in the second image, the third would start
    // at 13437 + 1500 + 6900 = 21837.
    nwa2 = volumeSize(i1) + 11400 + 37;
    // -C names the start of the previous session and that of the new one, and -M where the
    // previous one is read, so that its files are carried on. The first image alone is enough here
    // because its session starts at sector 0.
    if (auto problem = makeImage(s2, i2, "Second session", {"-C", "0," + std::to_string(nwa2), "-M", i1});
        !problem.empty())
      return problem;
    placeImage(device, nwa2, i2);
    nwa3 = nwa2 + volumeSize(i2) + 6900;
    // The previous session now starts at nwa2, a position that exists on the device but not in the
    // second image by itself. So -M has to be given the device, with the second session already
    // placed on it.
    if (auto problem = makeImage(s3, i3, "Third session",
                                 {"-C", std::to_string(nwa2) + "," + std::to_string(nwa3), "-M", device});
        !problem.empty())
      return problem;
    placeImage(device, nwa3, i3);
    return {};
  }
};

TEST(VerifyMultisession, ComparesTheLastSession) {
  MultiSessionLab lab;
  ASSERT_EQ(lab.build(), "");
  // The space at the end keeps the number from matching the start of a longer one.
  std::string third = "sector " + std::to_string(lab.nwa3) + " ";
  struct Case {
    const char* name;
    std::string source;
    int exitCode;
    std::vector<std::string> errors;
    std::string fragment;
  };
  // A folder is compared with the last session, whichever session it was burnt in, while an image
  // is compared at the place where it was written. For s1 only readme.txt may differ: 14 bytes in
  // the folder against the 16 bytes of the second edition. Its manual.txt was carried on
  // unchanged.
  const Case cases[] = {
      {"the last session's own files", lab.s3, 0, {}, "session at " + third},
      {"the second session's files, carried on", lab.s2, 0, {}, "session at " + third},
      {"a file the second session replaced", lab.s1, 1, {"readme.txt differs in size"}, "session at " + third},
      {"the last session's image", lab.i3, 0, {}, "from sector " + std::to_string(lab.nwa3)},
      {"the second session's image", lab.i2, 0, {}, "from sector " + std::to_string(lab.nwa2)},
      {"the first session's image", lab.i1, 0, {}, "from sector 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = verify({c.source, lab.device});
    expectOutcome(result, c.exitCode, c.errors);
    EXPECT_TRUE(result.has(c.fragment)) << result.text();
  }
}

TEST(VerifyImage, ReportsDifferingSectorsAndAShortDisc) {
  struct Case {
    const char* name;
    std::function<void(MultiSessionLab&)> change;
    // Functions rather than plain values, because the paths and sector numbers belong to a lab
    // that is built anew for each case.
    std::function<std::string(const MultiSessionLab&)> image;
    std::function<std::string(const MultiSessionLab&)> error;
  };
  // The error has to count in two ways. With a session at sector 13437, the changed byte lies in
  // sector 20 of the image and in sector 13457 of the disc.
  const Case cases[] = {
      {"a byte changed in the session",
       [](MultiSessionLab& lab) { writeAt(lab.device, (lab.nwa2 + 20) * sector + 7, "#"); },
       [](const MultiSessionLab& lab) { return lab.i2; },
       [](const MultiSessionLab& lab) { return "in sector 20 (disc sector " + std::to_string(lab.nwa2 + 20) + ")"; }},
      {"the disc ends inside the image",
       [](MultiSessionLab& lab) { fs::resize_file(lab.device, (lab.nwa3 + 20) * sector); },
       [](const MultiSessionLab& lab) { return lab.i3; },
       [](const MultiSessionLab& lab) { return "the disc ends at disc sector " + std::to_string(lab.nwa3 + 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiSessionLab lab;
    ASSERT_EQ(lab.build(), "");
    c.change(lab);
    expectOutcome(verify({c.image(lab), lab.device}), 1, {c.error(lab)});
  }
}

TEST(VerifyHeader, PrintsThePreparerOfTheSessionAtStart) {
  MultiSessionLab lab;
  ASSERT_EQ(lab.build(), "");
  struct Case {
    std::string start;
    int exitCode;
    std::string preparer;  // empty: no preparer line expected
  };
  // Exit code 0 means a header was found, 1 that the number is valid but no header can be read
  // there, as inside the first session or past the end, and 2 that the start is not a valid
  // number.
  const Case cases[] = {
      {"0", 0, firstPreparer},
      {std::to_string(lab.nwa2), 0, "Second session"},
      {std::to_string(lab.nwa3), 0, "Third session"},
      {"5", 1, ""},
      {std::to_string(lab.nwa3 + 100000), 1, ""},
      {"-1", 2, ""},
      {"12x", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + c.start);
    Result result = verify({"-readISOHeader", c.start, lab.device});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.text();
    std::vector<std::string> lines = result.linesStarting("preparer ID = ");
    if (c.preparer.empty()) {
      EXPECT_TRUE(lines.empty()) << result.text();
      // The exit code decides which line must explain the failure: the usage for a malformed
      // start, an error for a place without a header.
      EXPECT_FALSE(result.linesStarting(c.exitCode == 2 ? "usage: " : "error: ").empty()) << result.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << result.text();
      EXPECT_EQ(lines[0], "preparer ID = " + c.preparer);
    }
  }
}

TEST(VerifyCopy, ComparesTheSourceDiscsImageWithTheCopy) {
  struct Case {
    const char* name;
    std::function<void(Lab&, const std::string& source)> change;
    int exitCode;
    std::vector<std::string> errors;
  };
  // The changed byte is at 30 * 2048 + 100 = 61540, which is in sector 30. Cutting the copy to 20
  // sectors makes it end while the image still goes on.
  const Case cases[] = {
      {"an exact copy", [](Lab&, const std::string&) {}, 0, {}},
      {"a byte changed in the copy",
       [](Lab& lab, const std::string&) { writeAt(lab.device, 30 * sector + 100, "#"); },
       1,
       {"differs from the disc in sector 30"}},
      {"a copy shorter than the image",
       [](Lab& lab, const std::string&) { fs::resize_file(lab.device, 20 * sector); },
       1,
       {"the disc ends"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab(false);
    ASSERT_EQ(lab.burn(), "");
    // The source drive holds more than its file system: only that is copied.
    std::string source = lab.dir / "sr1";
    placeImage(source, 0, lab.image);
    // Writing at the end of the file makes it 10 sectors longer. These are missing on the copy, so
    // a comparison of the whole source would wrongly fail.
    writeAt(source, fs::file_size(lab.image), patternBytes(10 * sector, 9));
    c.change(lab, source);
    Result result = verify({source, lab.device});
    expectOutcome(result, c.exitCode, c.errors);
    if (c.exitCode == 0) {
      // The count must be the volume size stated in the image, without the 10 extra sectors.
      EXPECT_TRUE(result.has(std::to_string(volumeSize(lab.image)) + " sectors match")) << result.text();
    }
  }
}

TEST(VerifyGarbage, DamagedDiscsGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::function<void(Lab&)> damage;
    std::string named;  // a fragment the error must contain, if any
  };
  // Sector 16 holds the primary volume descriptor and sector 17 Joliet's. In a descriptor the
  // volume size is at byte 80 and the root's directory record at byte 156, with the directory's
  // start sector 2 bytes into the record. Cutting the disc to 18 sectors leaves both descriptors
  // but none of the directories they point to.
  const Case cases[] = {
      {"an empty device file", [](Lab& lab) { fs::resize_file(lab.device, 0); }, "no ISO 9660"},
      {"random bytes", [](Lab& lab) { writeFile(lab.device, patternBytes(1 << 20, 5)); }, "no ISO 9660"},
      {"truncated after the volume descriptors", [](Lab& lab) { fs::resize_file(lab.device, 18 * sector); },
       "beyond the end"},
      {"a root directory beyond the end",
       [](Lab& lab) {
         // in the primary descriptor and in Joliet's, which would stand in
         writeAt(lab.device, 16 * sector + 156 + 2, both32(0x00ffffff));
         writeAt(lab.device, 17 * sector + 156 + 2, both32(0x00ffffff));
       },
       "beyond the end"},
      {"a damaged directory record",
       [](Lab& lab) {
         auto record = recordOffset(lab.device, rootLsn(lab.device), "DOCS");
         ASSERT_TRUE(record);
         // The first byte of a directory record is its length. The fixed fields alone take 33
         // bytes, so a length of 7 cannot be right.
         writeAt(lab.device, *record, std::string(1, '\x07'));
       },
       "damaged record"},
      {"a directory that loops back to the root",
       [](Lab& lab) {
         auto record = recordOffset(lab.device, rootLsn(lab.device), "DOCS");
         ASSERT_TRUE(record);
         // Now docs leads back to the root, where there is no manual.txt, hence the missing file.
         // A reader that followed every folder would go down docs/docs/docs without end.
         setRecordExtent(lab.device, *record, rootLsn(lab.device));
       },
       "docs/manual.txt is missing"},
      {"a file extent beyond the end",
       [](Lab& lab) {
         auto data = recordOffset(lab.device, rootLsn(lab.device), "DATA");
         ASSERT_TRUE(data);
         // The blob's record is in the directory of DATA, so the start of that directory has to be
         // read from its own record in the root first.
         auto blob = recordOffset(lab.device, recordExtent(lab.device, *data), "BLOB.BIN;1");
         ASSERT_TRUE(blob);
         // As a byte position this is about 4.4 TB, far beyond 32 bits, so it also tests the
         // arithmetic on sector numbers.
         setRecordExtent(lab.device, *blob, 0x7ffffff0);
       },
       blobPath + " lies beyond the end"},
      {"a name that is not valid",
       [](Lab& lab) {
         auto record = recordOffset(lab.device, rootLsn(lab.device), "README.TXT;1");
         ASSERT_TRUE(record);
         // The Rock Ridge name, in the record's system use area.
         std::string bytes = readFile(lab.device).substr(*record, 255);
         // The upper-case ISO name is in the same record; the lower-case spelling occurs only in
         // the Rock Ridge name.
         auto name = bytes.find("readme.txt");
         ASSERT_NE(name, std::string::npos);
         // The new name is also 10 characters long, so the lengths stored in the record still hold
         // and only the slash, which no file name may contain, is wrong.
         writeAt(lab.device, *record + name, "read/e.txt");
       },
       "readme.txt is missing"},
      {"a huge volume size", [](Lab& lab) { writeAt(lab.device, 16 * sector + 80, both32(0x7ffffff0)); }, ""},
      {"a volume size beyond any disc", [](Lab& lab) { writeAt(lab.device, 16 * sector + 80, both32(0xfffffff0)); },
       "no ISO 9660"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab(false);
    ASSERT_EQ(lab.burn(), "");
    c.damage(lab);
    auto started = std::chrono::steady_clock::now();
    Result result = verify({lab.source, lab.device});
    // Catches a comparison that runs in circles or reads as far as a false size claims.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Ending by a signal would be a crash; damage has to be reported through the exit code and an
    // error line.
    EXPECT_EQ(result.signal, 0) << result.text();
    // Only the huge but still possible volume size has no error text: a folder is compared file by
    // file, so the false size must not matter.
    if (c.named.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.text();  // the files themselves are intact
      continue;
    }
    EXPECT_NE(result.exitCode, 0) << result.text();
    bool named = false;
    for (const std::string& line : result.linesStarting("error: ")) named |= line.find(c.named) != std::string::npos;
    EXPECT_TRUE(named) << result.text();
  }
}

TEST(VerifyArguments, RefusesWhatItCannotCompare) {
  Lab lab(false);
  ASSERT_EQ(lab.burn(), "");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstWord;
  };
  // Exit code 2 covers both wrong usage and paths that cannot be opened; the expected word tells
  // them apart. The last row shows that a valid speed is accepted with the same folder and disc.
  const Case cases[] = {
      {{}, 2, "usage:"},
      {{lab.source}, 2, "usage:"},
      {{lab.source, lab.device, "extra"}, 2, "usage:"},
      {{"maxSpeed=fast", lab.source, lab.device}, 2, "usage:"},
      {{"maxSpeed=0", lab.source, lab.device}, 2, "usage:"},
      {{"-readISOHeader", "0"}, 2, "usage:"},
      {{"-compare", lab.source, lab.device}, 2, "usage:"},
      {{lab.source, lab.dir / "sr9"}, 2, "error:"},
      {{lab.dir / "nothing", lab.device}, 2, "error:"},
      {{lab.dir / "nothing.iso", lab.device}, 2, "error:"},
      {{"maxSpeed=4", lab.source, lab.device}, 0, "comparing"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("ARDverify" + shown);
    Result result = verify(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.text();
    ASSERT_FALSE(result.lines.empty());
    // The word may stand anywhere in the output, not just at its start.
    EXPECT_TRUE(result.text().find(c.firstWord) != std::string::npos) << result.text();
  }
}

TEST(VerifyCancel, EndsSoonAfterTheCancelFileOrSigterm) {
  struct Case {
    const char* name;
    bool byFile;
  };
  const Case cases[] = {{"cancel file", true}, {"SIGTERM", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two sparse "discs" whose file system claims 8 GB: long enough that
    // only a cancel ends the comparison early.
    Lab lab(false);
    ASSERT_EQ(lab.burn(), "");
    // Sectors 0 to 16, so the copy ends with the primary volume descriptor, the last part that is
    // needed here.
    std::string header = readFile(lab.image).substr(0, 17 * sector);
    // The volume size is stored twice, in both byte orders, and so takes 8 bytes. 4 << 20 is
    // 4194304 sectors, and times 2048 that is 8589934592 bytes.
    header.replace(16 * sector + 80, 8, both32(4u << 20));
    std::string source = lab.dir / "sr1";
    for (const std::string& disc : {source, lab.device}) {
      writeFile(disc, header);
      // The same size in bytes, as << 11 multiplies by 2048. It needs the 64-bit type because it
      // does not fit into 32 bits. Growing the file writes no data, so it takes up hardly any
      // space.
      fs::resize_file(disc, std::uint64_t{4} << 20 << 11);
    }
    Child child({ARDVERIFY, source, lab.device});
    // The name contains the process id of the running helper, so it is known only after the start.
    std::string cancelFile = "/tmp/ARDcancel-" + std::to_string(child.pid());
    bool running = false;
    // Waits for a progress line above 0 MB, so the cancel arrives in the middle of the comparison.
    // If the output ends or stays silent for 10 s, the loop ends and the ASSERT below fails.
    while (auto line = child.readLine(std::chrono::seconds(10))) {
      int mb = 0;
      if (std::sscanf(line->c_str(), "%d MB,", &mb) == 1 && mb > 0) {
        running = true;
        break;
      }
    }
    ASSERT_TRUE(running);
    auto asked = std::chrono::steady_clock::now();
    if (c.byFile)
      writeFile(cancelFile, "");
    else
      ::kill(child.pid(), SIGTERM);
    Result result = child.finish(std::chrono::seconds(20));
    // Taken after finish has returned, so it covers the whole time from the request to the end of
    // the process.
    auto took = std::chrono::steady_clock::now() - asked;
    ::unlink(cancelFile.c_str());
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_FALSE(result.has("verify OK")) << result.text();
    // The cancel file leads to an orderly end with its own exit code and message, while SIGTERM
    // ends the process as a signal does, without an exit code of its own.
    if (c.byFile) {
      EXPECT_EQ(result.exitCode, 3) << result.text();
      EXPECT_TRUE(result.has("verify cancelled")) << result.text();
      EXPECT_FALSE(fs::exists(cancelFile));
    } else {
      EXPECT_EQ(result.signal, SIGTERM) << result.text();
    }
  }
}

}  // namespace
