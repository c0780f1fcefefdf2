// The web pages in a real browser (Debian's headless chromium): the status
// page while a lab burn writes, with a screenshot left in
// build/screenshots/status.png; the live status page followed through
// chromedriver while a job writes and another waits, on a desktop and at a
// phone's width, in English and German (screenshots status-live.png,
// status-live-narrow.png and status-live-de.png beside it), paused, when
// the server stops answering, and in a browser without scripts; and the
// configuration form filled in and posted with a wrong and with the right
// password.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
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
  // Writes a browser's screenshot into the screenshot folder.
  void keepScreenshot(webe2e::Browser& browser, const std::string& name) {
    std::string shots = webe2e::screenshotDir();
    std::filesystem::create_directories(shots);
    std::string png = browser.screenshot();
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    std::ofstream(shots + "/" + name, std::ios::binary) << png;
  }
};

// One writer, so that a second job waits for it; with the lab's reading
// drive the drive table is titled "Drives".
class LiveStatusTest : public BrowserTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BrowserTest::options();
    o.labInit = {"--writers", "1"};
    return o;
  }
  void SetUp() override {
    if (::access("/usr/bin/chromedriver", X_OK) != 0) GTEST_SKIP() << "chromedriver is not installed";
    BrowserTest::SetUp();
  }
  // An anonymous client at the protocol level that hears job numbers,
  // named user on host, with a new session (holding one file of size
  // bytes, unless size is 0).
  std::unique_ptr<e2e::Connection> client(const std::string& user, const std::string& host, size_t size) {
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    EXPECT_TRUE(c->greeting().ok());
    EXPECT_TRUE(c->command("setProtocol 5").ok());
    EXPECT_TRUE(c->command("user " + user + " " + host).ok());
    EXPECT_TRUE(c->command("newSession").ok());
    if (size > 0) {
      std::string content(size, 'a');
      for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
      EXPECT_TRUE(c->sendLine("putFile data.bin " + std::to_string(size) + " 644 0"));
      EXPECT_TRUE(c->sendBytes(content));
      EXPECT_TRUE(c->readReply().ok());
    }
    return c;
  }
  // Reads lines until one starts with prefix; that line, or "" (an error
  // or the end of the stream first). "HINT job N" lines go to job.
  static std::string readUntil(e2e::Connection& c, const std::string& prefix, long long& job) {
    for (std::optional<std::string> line; (line = c.readLine(60000));) {
      if (line->rfind("ERR", 0) == 0) return "";
      if (line->rfind("HINT job ", 0) == 0) job = std::stoll(line->substr(9));
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    return "";
  }
  nlohmann::json api(const std::string& path) {
    return nlohmann::json::parse(webe2e::get(instance().port(), path).body(), nullptr, false);
  }
  // Waits until the document says what wanted wants, evaluating script
  // every 250 ms; the last value seen.
  static nlohmann::json waitFor(webe2e::Browser& browser, const std::string& script,
                                const std::function<bool(const nlohmann::json&)>& wanted, int timeoutMs) {
    nlohmann::json value;
    for (int waited = 0; waited < timeoutMs; waited += 250) {
      value = browser.evaluate(script);
      if (wanted(value)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return value;
  }
};

// What the live page shows, read the way a person reads it.
constexpr const char* kLook = R"(
  const writer = [...document.querySelectorAll('#writers tr[data-drive]')].find((r) => r.querySelector('.bar'));
  const span = writer ? writer.querySelector('.bar > span') : null;
  const held = document.querySelector('#writers p.held');
  return {
    live: document.documentElement.classList.contains('live'),
    lang: document.documentElement.lang,
    marker: window.liveMarker || null,
    url: location.href,
    title: document.querySelector('#writers h2').textContent,
    note: document.querySelector('#live .live-state').textContent,
    drive: writer ? writer.cells[0].textContent : null,
    state: writer ? writer.cells[3].textContent : null,
    progress: writer ? writer.cells[4].textContent : null,
    percent: writer ? Number(writer.querySelector('.bar').getAttribute('aria-valuenow')) : -1,
    width: span ? span.getBoundingClientRect().width : -1,
    queue: [...document.querySelectorAll('#queue tr')].slice(1).map((r) => [...r.cells].map((c) => c.textContent)),
    queueMarkup: document.querySelectorAll('#queue td *').length,
    held: held ? held.textContent : '',
  };
)";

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
  e2e::ProgramResult png = chromium(
      {"--hide-scrollbars", "--window-size=1280,1500", "--screenshot=" + shot, url("/status.html")});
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

TEST_F(LiveStatusTest, StatusPageFollowsABurnInPlaceOnADesktopAndAPhone) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  // A real drive's pace: the writing lasts long enough for several looks.
  ASSERT_EQ(instance().ardsim({"speed", "real"}).status, 0);
  auto writing = client("alice", "pc1", 28 * 1024 * 1024);
  // The name a client gives itself is shown as text, never as markup.
  auto waiting = client("<b>bob<b>", "pc2", 64 * 1024);
  auto uploading = client("carol", "pc3", 0);

  long long writingJob = 0, waitingJob = 0;
  ASSERT_TRUE(writing->sendLine("burnSession"));
  ASSERT_EQ(readUntil(*writing, "HINT writer reserved", writingJob), "HINT writer reserved");
  ASSERT_EQ(instance().ardsim({"insert", "0", "CD-R"}).status, 0);
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    nlohmann::json drives = api("/api/v1/drives");
    for (const nlohmann::json& d : drives.is_array() ? drives : nlohmann::json::array())
      started = started || (d["state"] == "writing" && d["percent"].is_number() && d["percent"].get<int>() < 50);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(started) << instance().log();
  ASSERT_TRUE(waiting->sendLine("burnSession"));
  ASSERT_EQ(readUntil(*waiting, "HINT rank", waitingJob), "HINT rank 1");
  ASSERT_GT(waitingJob, writingJob);
  // An upload while the writer writes is held back.
  ASSERT_TRUE(uploading->sendLine("putFile late.txt 5 644 0"));
  ASSERT_TRUE(uploading->sendBytes("late\n"));

  webe2e::Browser browser(browserDir());
  ASSERT_TRUE(browser.ok()) << browser.startReply() << readFile(browserDir() + "/chromedriver.log");
  browser.resize(1280, 1100);
  // With a meta refresh every two seconds, which the script turns off.
  browser.open(url("/status.html?interval=2"));
  auto ready = [](const nlohmann::json& v) {
    return v.is_object() && v["live"] == true && v["percent"].get<int>() >= 0 && !v["held"].get<std::string>().empty();
  };
  nlohmann::json first = waitFor(browser, kLook, ready, 20000);
  ASSERT_TRUE(ready(first)) << first.dump();
  browser.execute("window.liveMarker = 'kept'");
  auto start = std::chrono::steady_clock::now();
  nlohmann::json second = waitFor(
      browser, kLook,
      [&](const nlohmann::json& v) {
        return v.is_object() && v["percent"].get<int>() > first["percent"].get<int>() &&
               std::chrono::steady_clock::now() - start > std::chrono::milliseconds(4500);
      },
      30000);
  SCOPED_TRACE(first.dump() + "\n" + second.dump());
  // The bar grew and the page is the same page: no reload, no refresh.
  EXPECT_GT(second["percent"].get<int>(), first["percent"].get<int>());
  EXPECT_GT(second["width"].get<double>(), first["width"].get<double>());
  EXPECT_EQ(second["marker"], "kept");
  EXPECT_EQ(second["url"], url("/status.html?interval=2"));
  EXPECT_EQ(second["lang"], "en");
  EXPECT_EQ(second["title"], "Drives");
  EXPECT_EQ(second["note"], "Updated every 2 seconds");
  EXPECT_EQ(second["state"], "writing (cdrecord)");
  std::string progress = second["progress"].get<std::string>();
  EXPECT_TRUE(std::regex_search(progress, std::regex("^\u00a0\\d+% .* \\d+:\\d\\d:\\d\\d left")));
  EXPECT_TRUE(std::regex_search(progress, std::regex(" job " + std::to_string(writingJob) + " by [^ ]*alice-pc1$")));
  bool listed = false;
  for (const nlohmann::json& row : second["queue"]) {
    if (row.size() != 5 || row[0] != "1") continue;
    listed = row[1] == std::to_string(waitingJob) && contains(row[2].get<std::string>(), "<b>bob<b>") &&
             row[4] == "a writer";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(second["queueMarkup"], 0);
  EXPECT_TRUE(contains(second["held"].get<std::string>(), "for drive " + second["drive"].get<std::string>()));
  // Everything the page loaded came from the server itself.
  nlohmann::json loaded = browser.evaluate(
      "return performance.getEntriesByType('resource').map((r) => r.name).concat([location.href])");
  ASSERT_TRUE(loaded.is_array());
  std::set<std::string> files;
  for (const nlohmann::json& name : loaded) {
    std::string u = name.get<std::string>();
    EXPECT_EQ(u.rfind(url("/"), 0), 0u) << u;
    files.insert(u.substr(0, u.find('?')));
  }
  EXPECT_TRUE(files.count(url("/status.js")) && files.count(url("/status.css")) && files.count(url("/api/v1/status")))
      << loaded.dump();
  keepScreenshot(browser, "status-live.png");

  // At a phone's width every table is a stack of cards within the screen,
  // down to the narrowest phones in use.
  for (int phone : {390, 360}) {
    SCOPED_TRACE(phone);
    browser.resize(phone, 2400);
    nlohmann::json narrow = waitFor(
        browser, R"(
      const width = document.documentElement.clientWidth;
      const outside = [...document.querySelectorAll('main *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && (r.left < -0.5 || r.right > width + 0.5);
      }).map((e) => e.tagName + ' ' + e.textContent.slice(0, 40));
      const scrolling = [...document.querySelectorAll('main table')].filter((t) => t.scrollWidth > t.parentElement.clientWidth + 0.5);
      const headers = [...document.querySelectorAll('main table tr[bgcolor]')].filter((r) => r.getClientRects().length > 0);
      return {innerWidth: innerWidth, page: document.documentElement.scrollWidth, width: width, outside: outside,
              scrolling: scrolling.length, headers: headers.length, marker: window.liveMarker || null};
    )",
        [&](const nlohmann::json& v) { return v.is_object() && v["innerWidth"] == phone; }, 5000);
    EXPECT_EQ(narrow["innerWidth"], phone) << narrow.dump();
    EXPECT_LE(narrow["page"].get<int>(), narrow["width"].get<int>()) << narrow.dump();
    EXPECT_TRUE(narrow["outside"].empty()) << narrow.dump();
    EXPECT_EQ(narrow["scrolling"], 0) << narrow.dump();
    EXPECT_EQ(narrow["headers"], 0) << narrow.dump();
    EXPECT_EQ(narrow["marker"], "kept");
    if (phone == 390) keepScreenshot(browser, "status-live-narrow.png");
  }

  // The same page for a German browser: every word the script writes is German.
  std::filesystem::create_directories(browserDir() + "/de");
  webe2e::Browser german(browserDir() + "/de", {"--accept-lang=de", "--lang=de"});
  ASSERT_TRUE(german.ok()) << german.startReply();
  german.resize(390, 2400);
  german.open(url("/status.html"));
  nlohmann::json de = waitFor(german, kLook, ready, 20000);
  ASSERT_TRUE(ready(de)) << de.dump();
  EXPECT_EQ(de["lang"], "de");
  EXPECT_EQ(de["title"], "Laufwerke");
  EXPECT_EQ(de["note"], "Aktualisiert alle 2 Sekunden");
  EXPECT_EQ(de["state"], "schreibe (cdrecord)");
  EXPECT_TRUE(contains(de["progress"].get<std::string>(), " übrig")) << de.dump();
  EXPECT_TRUE(contains(de["progress"].get<std::string>(), "Auftrag " + std::to_string(writingJob))) << de.dump();
  EXPECT_TRUE(contains(de["held"].get<std::string>(), "für Laufwerk")) << de.dump();
  bool germanQueue = false;
  for (const nlohmann::json& row : de["queue"])
    germanQueue = germanQueue || (row.size() == 5 && row[4] == "einen Brenner");
  EXPECT_TRUE(germanQueue) << de.dump();
  std::string text = german.evaluate("return document.querySelector('main').innerText").get<std::string>();
  for (const char* english : {" left", "job ", " by ", "a writer", "Uploads held", "for drive", "writing", "Nobody"})
    EXPECT_FALSE(contains(text, english)) << english << "\n" << text;
  keepScreenshot(german, "status-live-de.png");

  // The settings in force and the footer, in German too.
  german.open(url("/config.html"));
  nlohmann::json settings = german.evaluate(
      "return {lang: document.documentElement.lang, text: document.body.innerText,"
      " footer: document.querySelector('footer').innerText}");
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings["lang"], "de");
  EXPECT_TRUE(contains(settings["text"].get<std::string>(), "Geltende Einstellungen"));
  EXPECT_FALSE(contains(settings["text"].get<std::string>(), "Configuration of")) << settings.dump();
  EXPECT_TRUE(contains(settings["footer"].get<std::string>(), "die Entwickler von ardentis")) << settings.dump();
}

TEST_F(LiveStatusTest, PausesWhenAskedAndSaysWhenTheServerStopsAnswering) {
  webe2e::Browser browser(browserDir());
  ASSERT_TRUE(browser.ok()) << browser.startReply() << readFile(browserDir() + "/chromedriver.log");
  browser.open(url("/status.html"));
  const std::string look =
      "return {live: document.documentElement.classList.contains('live'),"
      " note: document.querySelector('#live .live-state').textContent,"
      " button: document.querySelector('#live .live-toggle').textContent,"
      " stamp: document.querySelector('p.meta .stamp').textContent,"
      " drives: document.querySelectorAll('#writers tr[data-drive]').length}";
  auto isLive = [](const nlohmann::json& v) { return v.is_object() && v["live"] == true; };
  nlohmann::json live = waitFor(browser, look, isLive, 10000);
  ASSERT_TRUE(isLive(live)) << live.dump();
  EXPECT_EQ(live["button"], "Pause");
  EXPECT_EQ(live["drives"], api("/api/v1/drives").size());

  // Paused, the page asks nothing: its server time stands still.
  browser.click(browser.element("#live .live-toggle"));
  nlohmann::json paused = browser.evaluate(look);
  EXPECT_EQ(paused["note"], "Updates paused");
  EXPECT_EQ(paused["button"], "Resume");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(browser.evaluate(look)["stamp"], paused["stamp"]);
  browser.click(browser.element("#live .live-toggle"));
  nlohmann::json resumed = waitFor(
      browser, look, [&](const nlohmann::json& v) { return v.is_object() && v["stamp"] != paused["stamp"]; }, 5000);
  EXPECT_NE(resumed["stamp"], paused["stamp"]) << resumed.dump();
  EXPECT_EQ(resumed["note"], "Updated every 2 seconds");

  // Without answers the page says since when, and keeps what it showed.
  instance().stop();
  nlohmann::json lost = waitFor(
      browser, look, [](const nlohmann::json& v) { return v.is_object() && v["note"] != "Updated every 2 seconds"; },
      10000);
  EXPECT_TRUE(std::regex_match(lost["note"].get<std::string>(),
                               std::regex("No answer from the server since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << lost.dump();
  EXPECT_EQ(lost["drives"], live["drives"]);
  EXPECT_EQ(lost["button"], "Pause");
}

TEST_F(LiveStatusTest, WithoutScriptsThePageRefreshesAsBeforeAndFitsAPhone) {
  std::filesystem::create_directories(browserDir() + "/noscript");
  webe2e::Browser browser(browserDir() + "/noscript", {"--blink-settings=scriptEnabled=false"});
  ASSERT_TRUE(browser.ok()) << browser.startReply();
  browser.resize(390, 2400);
  browser.open(url("/status.html?interval=2"));
  const std::string look = R"(
    const width = document.documentElement.clientWidth;
    const cards = [...document.querySelectorAll('main section.card')];
    const note = document.getElementById('live');
    return {live: document.documentElement.classList.contains('live'), marker: window.noScriptMarker || null,
            note: note ? note.getClientRects().length : -1, links: document.querySelectorAll('p.refresh a').length,
            refreshShown: document.querySelector('p.refresh').getClientRects().length > 0,
            page: document.documentElement.scrollWidth, width: width,
            outside: cards.filter((c) => c.getBoundingClientRect().right > width + 0.5).length,
            scrolls: cards.filter((c) => c.scrollWidth > c.clientWidth).length};
  )";
  nlohmann::json before = browser.evaluate(look);
  ASSERT_TRUE(before.is_object()) << before.dump();
  EXPECT_FALSE(before["live"]);
  EXPECT_EQ(before["note"], 0);
  EXPECT_EQ(before["links"], 5);
  EXPECT_TRUE(before["refreshShown"]);
  // A table too wide for the phone scrolls within its card; the page does not.
  EXPECT_LE(before["page"].get<int>(), before["width"].get<int>()) << before.dump();
  EXPECT_EQ(before["outside"], 0) << before.dump();
  EXPECT_GT(before["scrolls"].get<int>(), 0) << before.dump();

  // The meta refresh loads the page anew: what was set on window is gone.
  browser.execute("window.noScriptMarker = 'set'");
  ASSERT_EQ(browser.evaluate(look)["marker"], "set");
  nlohmann::json after = waitFor(
      browser, look, [](const nlohmann::json& v) { return v.is_object() && v["marker"].is_null(); }, 8000);
  EXPECT_TRUE(after.is_object() && after["marker"].is_null()) << after.dump();
  EXPECT_EQ(browser.url(), url("/status.html?interval=2"));
}
