// The internal mkisofs copy: genisoimage itself, with the lab drive behind
// an address given to -M.
#include "SimHarness.h"

namespace simtest {
namespace {

class MkisofsWrapper : public LabTest {};

TEST_F(MkisofsWrapper, ReportsGenisoimagesVersion) {
  Command c = command(Tools::mkisofs(), {"-version"});
  c.separate = true;
  Result r = run(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "genisoimage 1.1.11 (Linux)\n");
}

TEST_F(MkisofsWrapper, DriveAddressesGivenToMNameTheVirtualDisc) {
  ardsim({"init", "--force", "--writers", "1", "--readers", "0", "--ide"});
  ardsim({"insert", "0", "CD-R"});
  std::string one = makeImage("one.iso", makeTree("one", {{"old.txt", "old"}}));
  ASSERT_EQ(burnImage(0, one).status, 0);
  auto [s, nwa] = msinfo(0);
  std::string cs = std::to_string(s) + "," + std::to_string(nwa);
  // The forms a caller may give: SCSI and ATAPI addresses, system device names.
  for (const char* previous : {"0,0,0", "ATAPI:0,0,0", "/dev/hdc", "/dev/sr0"}) {
    SCOPED_TRACE(previous);
    std::string two = makeImage("two.iso", makeTree("two", {{"new.txt", "new"}}), {"-C", cs, "-M", previous});
    Command info = command(Tools::isoinfo, {"-l", "-R", "-i", two, "-N", std::to_string(nwa)});
    info.separate = true;
    std::string listing = run(info).out;
    EXPECT_NE(listing.find("old.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("new.txt"), std::string::npos) << listing;
  }
}

TEST_F(MkisofsWrapper, ReadsNamesAsLatin1UnlessTheCallerNamesACharacterSet) {
  // The daemon hands over "caf\xe9" for a client's "café": genisoimage in a
  // UTF-8 locale aborts on it for Joliet unless told the names' encoding.
  struct Case {
    const char* name;
    std::vector<std::string> charset;
    std::string file;
  } cases[] = {
      {"Latin-1 by default", {}, "caf\xe9.txt"},
      {"the caller's choice stands", {"-input-charset", "utf-8"}, "caf\xc3\xa9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tree = makeTree(std::string("names-") + std::to_string(&c - cases), {{c.file, "x"}});
    std::vector<std::string> args = c.charset;
    for (const char* a : {"-quiet", "-joliet", "-rational-rock", "-o"}) args.push_back(a);
    std::string image = scratch("names.iso");
    args.push_back(image);
    args.push_back(tree);
    Command make = command(Tools::mkisofs(), args);
    make.env.push_back("LANG=C.UTF-8");
    make.env.push_back("LC_ALL=C.UTF-8");
    make.separate = true;
    Result r = run(make);
    ASSERT_EQ(r.status, 0) << r.err;
    // Rock Ridge keeps the bytes as given, so a verification finds the file.
    EXPECT_EQ(isoExtract(image, "/" + c.file), "x");
  }
}

TEST_F(MkisofsWrapper, PassesEverythingThroughWithoutALab) {
  std::string tree = makeTree("t", {{"a.txt", "a"}});
  Command size = command(Tools::mkisofs(), {"-print-size", "-quiet", tree});
  size.env[0] = "ARDSIM_DIR=" + scratch("nowhere");
  size.separate = true;
  Result r = run(size);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(std::stol(r.out), 16);
  // A previous session from a plain file works as genisoimage's own -M.
  std::string first = scratch("first.iso");
  Command one = command(Tools::mkisofs(), {"-quiet", "-R", "-o", first, tree});
  one.env[0] = size.env[0];
  ASSERT_EQ(run(one).status, 0);
  long blocks = fileSize(first) / 2048;
  std::string nwa = std::to_string(blocks + 11400);
  Command two = command(Tools::mkisofs(), {"-quiet", "-R", "-C", "0," + nwa, "-M", first, "-o", scratch("second.iso"),
                                           makeTree("u", {{"b.txt", "b"}})});
  two.env[0] = size.env[0];
  ASSERT_EQ(run(two).status, 0);
  Command info = command(Tools::isoinfo, {"-l", "-R", "-i", scratch("second.iso"), "-N", nwa});
  info.separate = true;
  std::string listing = run(info).out;
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt"), std::string::npos) << listing;
}

}  // namespace
}  // namespace simtest
