// The export area's boundary: paths and links that stay inside, links that
// lead out (directly, through a directory, in a circle, dangling), an export
// directory that is itself a link, and the links of a session directory.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempTree.h"
#include "TestFiles.h"
#include "core/Files.h"
#include "server/ExportArea.h"

namespace {

class ExportAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree_.path();
    for (const char* d : {"/area", "/area/sub", "/area/sub/deeper", "/area/clean", "/outside", "/bin", "/session"})
      ::mkdir((root + d).c_str(), 0700);
    file("/area/a.txt");
    file("/area/sub/b.txt");
    file("/outside/secret.txt");
    file("/bin/tool.jar");
    link(root + "/area/a.txt", "/area/alias");                  // inside, absolute
    link("sub/b.txt", "/area/relative");                        // inside, relative
    link(root + "/outside/secret.txt", "/area/escape");         // out
    link("../outside", "/area/outdir");                         // out, a directory
    link(root + "/area/sub", "/area/subdir");                   // inside, a directory
    link("../../../outside/secret.txt", "/area/sub/deeper/x");  // out, two levels down
    link(root + "/area/sub", "/area/sub/loop");                 // a circle
    file("/area/clean/c.txt");
    link(root + "/area/clean", "/area/clean/again");  // a circle with no way out
    link("../a.txt", "/area/clean/up");
    link(root + "/nowhere", "/area/dangling");
    link(root + "/area", "/arealink");
  }
  void file(const std::string& rel) { testsupport::writeFile(root + rel, rel); }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root + rel).c_str()), 0);
  }

  testsupport::TempTree tree_{"ardexport"};
  std::string root;
};

}  // namespace

TEST_F(ExportAreaTest, PathsLeadInsideOrOut) {
  struct Case {
    const char* relative;
    ExportArea::Where where;
  };
  const Case cases[] = {
      {"a.txt", ExportArea::Where::kInside},
      {"/", ExportArea::Where::kInside},
      {"alias", ExportArea::Where::kInside},
      {"relative", ExportArea::Where::kInside},
      {"subdir/b.txt", ExportArea::Where::kInside},
      {"sub/loop/b.txt", ExportArea::Where::kInside},
      {"escape", ExportArea::Where::kOutside},
      {"outdir", ExportArea::Where::kOutside},
      {"outdir/secret.txt", ExportArea::Where::kOutside},
      {"sub/deeper/x", ExportArea::Where::kOutside},
      {"dangling", ExportArea::Where::kMissing},
      {"missing", ExportArea::Where::kMissing},
  };
  // The same whether the configured directory is the real one or a link
  // to it.
  for (const std::string& dir : {root + "/area", root + "/arealink/"}) {
    ExportArea area(dir);
    for (const auto& c : cases) {
      SCOPED_TRACE(dir + " " + c.relative);
      EXPECT_EQ(area.locate(area.join(c.relative)), c.where);
    }
  }
  EXPECT_EQ(ExportArea(root + "/none").locate(root + "/area/a.txt"), ExportArea::Where::kOutside)
      << "no export directory, nothing inside";
  EXPECT_EQ(ExportArea("/").locate(root + "/outside/secret.txt"), ExportArea::Where::kInside);
}

TEST_F(ExportAreaTest, DirectoriesAreSearchedForLinksThatLeadOut) {
  ExportArea area(root + "/area");
  struct Case {
    const char* relative;
    std::string escape;
  };
  const Case cases[] = {
      {"sub/deeper", "x"}, {"sub", "deeper/x"}, {"subdir", "deeper/x"}, {"clean", ""}, {"a.txt", ""}, {"/", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    std::string found = area.firstEscape(area.join(c.relative));
    if (c.escape.empty()) {
      EXPECT_EQ(found, "") << "nothing leads out";
    } else {
      // Which way out comes first may depend on the directory order.
      if (c.escape != "?") {
        EXPECT_EQ(found, c.escape);
      }
      EXPECT_EQ(area.locate(area.join(c.relative) + "/" + found), ExportArea::Where::kOutside) << found;
    }
  }
}

TEST_F(ExportAreaTest, SessionLinksAreCheckedWhereTheyLeadNow) {
  ExportArea area(root + "/area", {root + "/bin/tool.jar"});
  std::string track = root + "/session/track001";
  ::mkdir(track.c_str(), 0700);
  ::mkdir((track + "/d").c_str(), 0700);
  file("/session/track001/d/uploaded");
  link(root + "/area/a.txt", "/session/track001/d/a");
  link(root + "/bin/tool.jar", "/session/track001/tool.jar");
  link(root + "/area/sub/b.txt", "/session/track002.iso");
  EXPECT_EQ(area.firstEscapingLink(root + "/session"), "");

  struct Case {
    const char* what;
    std::string target;
    std::string name;
    std::string found;
  };
  const Case cases[] = {
      {"a link straight out", root + "/outside/secret.txt", "/session/track001/d/s", "track001/d/s"},
      {"a linked directory with a way out", root + "/area/sub", "/session/track001/tree", "track001/tree/deeper/x"},
      {"a track", root + "/area/escape", "/session/track003.iso", "track003.iso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link(c.target, c.name);
    EXPECT_EQ(area.firstEscapingLink(root + "/session"), c.found);
    ::unlink((root + c.name).c_str());
  }
  // A file of the area swapped for a link out after it was linked.
  ::unlink((root + "/area/a.txt").c_str());
  link(root + "/outside/secret.txt", "/area/a.txt");
  EXPECT_EQ(area.firstEscapingLink(root + "/session"), "track001/d/a");
}
