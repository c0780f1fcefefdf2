// The web pages in a real browser (Debian's headless chromium): the status
// page while a lab burn writes, with a screenshot left in
// build/screenshots/status.png, and the configuration form filled in and
// posted through chromedriver with a wrong and with the right password.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Harness.h"
#include "TestFiles.h"
#include "WebSupport.h"

namespace {

using webe2e::contains;

using testsupport::readFile;

class BrowserTest : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    o.adminPassword = "Sesame7";
    return o;
  }
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    InstanceTest::SetUp();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(instance().port()) + path; }
  std::string browserDir() {
    std::string dir = instance().root() + "/browser";
    std::filesystem::create_directories(dir);
    return dir;
  }
  // chromium run once with the test's flags and more.
  e2e::ProgramResult chromium(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"/usr/bin/chromium"};
    for (const std::string& flag : webe2e::chromiumFlags(browserDir() + "/once")) argv.push_back(flag);
    argv.insert(argv.end(), more.begin(), more.end());
    return e2e::runProgram(argv, {}, "", 120);
  }
};

}  // namespace

TEST_F(BrowserTest, StatusPageShowsTheWriterWriting) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  // Slow enough to watch: a real drive's pace for some megabytes.
  ASSERT_EQ(instance().ardsim({"speed", "2"}).status, 0);

  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(c->greeting().ok());
  ASSERT_TRUE(c->command("setProtocol 4").ok());
  ASSERT_TRUE(c->command("newSession").ok());
  std::string content(12 * 1024 * 1024, 'a');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_TRUE(c->sendLine("putFile big.dat " + std::to_string(content.size()) + " 644 0"));
  ASSERT_TRUE(c->sendBytes(content));
  ASSERT_TRUE(c->readReply().ok());
  ASSERT_TRUE(c->sendLine("burnSession"));
  // The writer opens its tray for the medium; the user puts one in.
  bool reserved = false;
  for (std::optional<std::string> line; !reserved && (line = c->readLine(60000));) {
    ASSERT_NE(line->rfind("ERR", 0), 0u) << *line;
    reserved = *line == "HINT writer reserved";
  }
  ASSERT_TRUE(reserved);
  ASSERT_EQ(instance().ardsim({"insert", "0", "CD-R"}).status, 0);
  ASSERT_EQ(instance().ardsim({"insert", "1", "CD-R"}).status, 0);

  // Wait until the daemon reports the writing step, then look with the browser.
  static const std::regex writing("writing \\(cdrecord\\)</td><td[^>]*>&nbsp;(\\d+)%");
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = std::regex_search(webe2e::get(instance().port(), "/status.html").body(), writing);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen) << instance().log();

  e2e::ProgramResult dom = chromium({"--dump-dom", url("/status.html")});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.output, m, writing)) << dom.output;
  EXPECT_LE(std::stoi(m[1]), 100);
  // The lab has a reading drive besides its writers.
  EXPECT_TRUE(contains(dom.output, "<h2>Drives</h2>"));

  std::string shots = webe2e::screenshotDir();
  std::filesystem::create_directories(shots);
  std::string shot = shots + "/status.png";
  std::filesystem::remove(shot);
  e2e::ProgramResult png = chromium({"--hide-scrollbars", "--window-size=1280,1500", "--screenshot=" + shot,
                                     url("/status.html")});
  EXPECT_TRUE(std::filesystem::exists(shot)) << png.output;
  EXPECT_EQ(readFile(shot).substr(1, 3), "PNG");

  e2e::Reply done = c->readReply(300000);
  EXPECT_EQ(done.final, "OK cdrecord success") << done.dump();
}

TEST_F(BrowserTest, ConfigurationFormPostedThroughTheBrowser) {
  if (::access("/usr/bin/chromedriver", X_OK) != 0) GTEST_SKIP() << "chromedriver is not installed";
  webe2e::Browser browser(browserDir());
  ASSERT_TRUE(browser.ok()) << browser.startReply() << readFile(browserDir() + "/chromedriver.log");
  std::string before = readFile(instance().configFile());
  ASSERT_TRUE(contains(before, "logLevel=5\n"));

  struct Case {
    const char* password;
    const char* logLevel;
    bool accepted;
  } cases[] = {{"Guess", "3", false}, {"Sesame7", "4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    browser.open(url("/config/general.html"));
    std::string level = browser.element("input[name=logLevel]");
    ASSERT_FALSE(level.empty()) << browser.source();
    browser.clear(level);
    browser.type(level, c.logLevel);
    browser.type(browser.element("input[name=password]"), c.password);
    // Marks the page, so that its successor can be told from it.
    browser.execute("document.documentElement.setAttribute('data-before-post', '1')");
    ASSERT_TRUE(contains(browser.source(), "data-before-post"));
    browser.click(browser.element("button[type=submit]"));
    std::string page;
    auto answered = [&page] { return contains(page, "</footer>") && !contains(page, "data-before-post"); };
    for (int i = 0; i < 100 && !answered(); ++i) {
      page = browser.source();
      if (!answered()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answered()) << page;
    std::string file = readFile(instance().configFile());
    EXPECT_FALSE(contains(page, "Sesame7"));
    if (c.accepted) {
      EXPECT_FALSE(contains(page, "Invalid password")) << page;
      EXPECT_TRUE(contains(file, "logLevel=4\n")) << file;
      EXPECT_TRUE(contains(page, "name=\"logLevel\" value=\"4\"")) << page;
    } else {
      EXPECT_TRUE(contains(page, "<font color=\"#FF0000\">Invalid password</font>")) << page;
      EXPECT_EQ(file, before);
    }
  }
}
