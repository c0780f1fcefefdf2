// The web client at /burn/ in a real browser (Debian's headless chromium
// through chromedriver) against the lab: a folder with blanks and umlauts
// in its names chosen through the folder dialog, burned with verify and
// read back from the disc, burned again from the account's kept sessions
// and deleted there; an audio CD from a WAV and an MP3 in the order
// the user set; a wrong password in English and German; a job cancelled
// while it waits for a medium (a file dropped on the page beside one
// chosen); an upload that broke off resumed with only what is missing; at
// 360 px nothing leaves the screen. The run leaves screenshots
// burn-before.png, burn-during.png, burn-after.png, burn-audio.png,
// burn-waiting-narrow.png and burn-login-de.png in build/screenshots.
#include <filesystem>
#include <fstream>
#include <functional>

#include "ApiWorkSupport.h"

namespace fs = std::filesystem;

namespace {

using apiwork::Json;
using webe2e::contains;

class WebClient : public apiwork::ApiWorkTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/chromedriver", X_OK) != 0)
      GTEST_SKIP() << "chromium or chromedriver is not installed";
    ApiWorkTest::SetUp();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::string dir(const std::string& name) {
    std::string d = instance().root() + "/" + name;
    fs::create_directories(d);
    return d;
  }
  std::unique_ptr<webe2e::Browser> browser(const std::vector<std::string>& flags = {}, const std::string& name = "b") {
    auto b = std::make_unique<webe2e::Browser>(dir("browser-" + name), flags);
    EXPECT_TRUE(b->ok()) << b->startReply() << burntest::readFile(dir("browser-" + name) + "/chromedriver.log");
    if (b->ok()) b->resize(1280, 1400);
    return b;
  }
  // Waits until script's value is what wanted wants; the last value.
  static Json waitFor(webe2e::Browser& b, const std::string& script, const std::function<bool(const Json&)>& wanted,
                      int timeoutMs = 30000) {
    Json value;
    for (int waited = 0; waited < timeoutMs; waited += 200) {
      value = b.evaluate(script);
      if (wanted(value)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return value;
  }
  static void keepScreenshot(webe2e::Browser& b, const std::string& name) {
    std::string shots = webe2e::screenshotDir();
    fs::create_directories(shots);
    std::string png = b.screenshot();
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    std::ofstream(shots + "/" + name, std::ios::binary) << png;
  }
  // Logs in through the form (an empty user: goes on anonymously); true
  // once the page shows what goes on the disc, false once it shows an error.
  bool logIn(webe2e::Browser& b, const std::string& user, const std::string& password) {
    b.open(url("/burn/"));
    if (waitFor(
            b, "return !!document.querySelector('#login-form') && !document.getElementById('burn').hidden",
            [](const Json& v) { return v == true; }, 10000) != true)
      return false;
    if (user.empty()) {
      b.click(b.element("#anonymous-button"));
    } else {
      b.type(b.element("#login-form input[name=user]"), user);
      b.type(b.element("#login-form input[name=password]"), password);
      b.click(b.element("#login-button"));
    }
    return waitFor(
               b,
               "return !document.getElementById('compose').hidden ||"
               " (!document.getElementById('login-error').hidden && 'refused')",
               [](const Json& v) { return v == true || v == "refused"; }, 10000) == true;
  }
  // Clicks Burn and waits until the page names its job; the job's number.
  long long startBurn(webe2e::Browser& b) {
    b.click(b.element("#start"));
    Json job = waitFor(
        b, "return document.getElementById('burn').dataset.followedJob || null",
        [](const Json& v) { return v.is_string(); }, 60000);
    EXPECT_TRUE(job.is_string()) << b.evaluate("return document.getElementById('progress').innerText").dump();
    return job.is_string() ? std::stoll(job.get<std::string>()) : 0;
  }
  // The result line, once there is one.
  static Json waitForResult(webe2e::Browser& b, int timeoutMs = 240000) {
    return waitFor(
        b,
        "const r = document.getElementById('result');"
        "return r.hidden ? null : {text: r.textContent, ok: r.classList.contains('ok')}",
        [](const Json& v) { return v.is_object(); }, timeoutMs);
  }
  // What at the window's width lies beyond the screen's edges.
  static Json outside(webe2e::Browser& b, int width) {
    b.resize(width, 1600);
    return waitFor(
        b, R"(
      const width = document.documentElement.clientWidth;
      const out = [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && getComputedStyle(e).opacity !== '0' && (r.left < -0.5 || r.right > width + 0.5);
      }).map((e) => e.tagName + '#' + e.id + ' ' + e.textContent.slice(0, 40));
      return {innerWidth: innerWidth, page: document.documentElement.scrollWidth, width: width, out: out};
    )",
        [&](const Json& v) { return v.is_object() && v["innerWidth"] == width; }, 5000);
  }
  static void expectFits(webe2e::Browser& b, int width) {
    Json fit = outside(b, width);
    EXPECT_EQ(fit["innerWidth"], width) << fit.dump();
    EXPECT_LE(fit["page"].get<int>(), fit["width"].get<int>()) << fit.dump();
    EXPECT_TRUE(fit["out"].empty()) << fit.dump();
  }
};

}  // namespace

TEST_F(WebClient, FolderChosenInTheBrowserIsBurnedWithVerifyReadBackBurnedAgainAndDeleted) {
  // Slow enough to be seen writing.
  sim({"speed", "4"});
  sim({"insert", "0", "CD-R"});
  std::string folder = dir("Urlaub 2024");
  struct File {
    const char* path;
    std::string content;
  } files[] = {
      {"read me.txt", "ardentis web client burn\n"},
      {"Fotos/Strand Süd.txt", std::string(2500000, 's') + "end"},
      {"Fotos/Über uns/Möwe.txt", "kreisch\n"},
  };
  for (const File& f : files) {
    fs::create_directories(fs::path(folder + "/" + f.path).parent_path());
    std::ofstream(folder + "/" + f.path, std::ios::binary) << f.content;
  }

  auto b = browser();
  ASSERT_TRUE(b->ok());
  ASSERT_TRUE(logIn(*b, "alice", "secret")) << b->source();
  EXPECT_EQ(b->evaluate("return document.getElementById('who').textContent"), "Logged in as alice");
  b->type(b->element("#pick-folder"), folder);
  Json listed = waitFor(*b, "return [...document.querySelectorAll('#items li')].map((li) => li.textContent)",
                        [](const Json& v) { return v.is_array() && v.size() == 1 && !contains(v[0], "Nothing"); });
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  // The folder's contents go to the top of the disc, as with ardburn.
  EXPECT_TRUE(contains(listed[0], "Urlaub 2024/")) << listed.dump();
  EXPECT_TRUE(contains(listed[0], "3 files")) << listed.dump();
  EXPECT_TRUE(contains(b->evaluate("return document.getElementById('size-text').textContent").get<std::string>(),
                       "2.4 MB of 702.8 MB"));
  EXPECT_EQ(b->evaluate("return document.getElementById('verify').checked"), true);
  b->type(b->element("#session-name"), "urlaub");
  keepScreenshot(*b, "burn-before.png");

  long long job = startBurn(*b);
  ASSERT_GT(job, 0);
  Json during = waitFor(
      *b, "return document.getElementById('step').textContent",
      [](const Json& v) { return v.is_string() && contains(v, ": Writing"); }, 120000);
  EXPECT_TRUE(contains(during, "Job " + std::to_string(job) + ": Writing")) << during.dump();
  EXPECT_TRUE(std::regex_search(b->evaluate("return document.getElementById('detail').textContent").get<std::string>(),
                                std::regex("^Drive \\d+: .* \\d+%")));
  keepScreenshot(*b, "burn-during.png");

  Json result = waitForResult(*b);
  EXPECT_EQ(result["text"], "Done: the disc is ready.") << result.dump() << instance().log();
  EXPECT_EQ(result["ok"], true);
  Json ended = waitForJob(job);
  EXPECT_EQ(ended["state"], "done");
  EXPECT_EQ(ended["user"], "alice");
  EXPECT_TRUE(contains(instance().log(), "verif")) << "no verification in the log";
  // The account keeps the session, to burn it again.
  Json kept = waitFor(
      *b, "return [...document.querySelectorAll('#kept-list li[data-session]')].map((li) => li.dataset.session)",
      [](const Json& v) { return v.is_array() && !v.empty(); }, 10000);
  EXPECT_EQ(kept, Json::array({"urlaub"}));
  keepScreenshot(*b, "burn-after.png");

  std::vector<std::string> discs = discsHolding("ardentis web client burn");
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    e2e::ProgramResult r = e2e::runProgram(
        {"/usr/bin/isoinfo", "-R", "-i", discs[0], "-x", "/" + apiwork::latin1(f.path)});
    EXPECT_TRUE(r.output == f.content) << r.output.size() << " bytes read back, not " << f.content.size();
  }

  // Burned again from the kept sessions, then deleted there.
  sim({"insert", "0", "CD-R"});
  b->click(b->element("#kept-list li[data-session='urlaub'] .tools button:first-child"));
  Json again = waitForResult(*b);
  EXPECT_EQ(again["text"], "Done: the disc is ready.") << again.dump() << instance().log();
  EXPECT_NE(b->evaluate("return document.getElementById('burn').dataset.followedJob"), std::to_string(job));
  EXPECT_EQ(discsHolding("ardentis web client burn").size(), 2u) << simStatus();
  b->execute("window.confirm = () => true");
  b->click(b->element("#kept-list li[data-session='urlaub'] .tools button:last-child"));
  EXPECT_EQ(waitFor(
                *b, "return document.querySelectorAll('#kept-list li[data-session]').length",
                [](const Json& v) { return v == 0; }, 10000),
            0);
  // HTTP Basic of alice:secret.
  EXPECT_EQ(ask("GET", "/api/v1/sessions", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n").json(), Json::array());
}

TEST_F(WebClient, AudioCdFromAWavAndAnMp3InTheOrderTheUserSet) {
  sim({"insert", "0", "CD-R"});
  std::string work = dir("audio");
  e2e::tone(work, "short", 2, {"-r", "44100", "-c", "2", "-b", "16"});
  e2e::tone(work, "long.mp3", 4, {"-r", "44100", "-c", "2", "-b", "16"}, "lame");

  auto b = browser();
  ASSERT_TRUE(b->ok());
  ASSERT_TRUE(logIn(*b, "", ""));
  EXPECT_EQ(b->evaluate("return document.getElementById('who').textContent"), "Working without an account");
  b->click(b->element("input[name=kind][value=audio]"));
  b->type(b->element("#pick-tracks"), work + "/short.wav\n" + work + "/long.mp3");
  const std::string names =
      "return [...document.querySelectorAll('#items li[data-track] .name')].map((e) => e.textContent)";
  ASSERT_EQ(waitFor(*b, names, [](const Json& v) { return v.is_array() && v.size() == 2; }),
            Json::array({"short.wav", "long.mp3"}));
  // The MP3 first: its Up button.
  b->click(b->element("#items li[data-track='2'] button"));
  EXPECT_EQ(b->evaluate(names), Json::array({"long.mp3", "short.wav"}));
  // Audio CDs only: no DVD on offer, and the length counted in time.
  Json media = b->evaluate("return [...document.querySelectorAll('#medium option')].map((o) => o.value)");
  for (const Json& m : media) EXPECT_FALSE(contains(m, "DVD")) << media.dump();
  Json length = waitFor(
      *b, "return document.getElementById('size-text').textContent",
      [](const Json& v) { return v.is_string() && contains(v, "0:06 of 80:00"); }, 10000);
  EXPECT_TRUE(contains(length, "0:06 of 80:00")) << length.dump();

  long long job = startBurn(*b);
  ASSERT_GT(job, 0);
  Json result = waitForResult(*b);
  EXPECT_EQ(result["text"], "Done: the disc is ready.") << result.dump() << instance().log();
  keepScreenshot(*b, "burn-audio.png");
  EXPECT_EQ(waitForJob(job)["state"], "done");

  // The disc's tracks in the order chosen: four seconds, then two.
  std::vector<std::vector<std::string>> discs = discTracks();
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  ASSERT_EQ(discs[0].size(), 2u) << ::testing::PrintToString(discs[0]);
  const long seconds[] = {4, 2};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(discs[0][i]);
    int session = 0;
    long start = 0, frames = 0;
    char mode[16] = {};
    ASSERT_EQ(std::sscanf(discs[0][i].c_str(), "%d %15s %ld %ld", &session, mode, &start, &frames), 4);
    EXPECT_STREQ(mode, "audio");
    EXPECT_GE(frames, seconds[i] * 75);
    EXPECT_LE(frames, seconds[i] * 75 + 10);
  }
}

TEST_F(WebClient, AWrongPasswordIsRefusedAndThePageSpeaksTheBrowsersLanguage) {
  // One user each: the server waits longer after each wrong password.
  struct Case {
    const char* language;
    const char* user;
    const char* refused;
    const char* screenshot;
  } cases[] = {
      {"en", "alice", "The user name or the password is wrong.", nullptr},
      {"de", "bob", "Der Benutzername oder das Passwort ist falsch.", "burn-login-de.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    auto b = browser({std::string("--accept-lang=") + c.language, std::string("--lang=") + c.language}, c.language);
    ASSERT_TRUE(b->ok());
    EXPECT_FALSE(logIn(*b, c.user, "not-the-password"));
    Json seen = waitFor(
        *b, R"(
      const e = document.getElementById('login-error');
      return e.hidden ? null : {error: e.textContent, lang: document.documentElement.lang,
                                token: sessionStorage.getItem('ardentis.burn.token'),
                                compose: !document.getElementById('compose').hidden,
                                password: document.querySelector('#login-form input[name=password]').value};
    )",
        [](const Json& v) { return v.is_object(); }, 10000);
    ASSERT_TRUE(seen.is_object()) << b->source();
    EXPECT_EQ(seen["error"], c.refused);
    EXPECT_EQ(seen["lang"], c.language);
    EXPECT_TRUE(seen["token"].is_null());
    EXPECT_EQ(seen["compose"], false);
    if (c.screenshot) keepScreenshot(*b, c.screenshot);
    // Going on without an account, the words the script writes are the
    // page's language too (the script fails until the drives are listed).
    b->click(b->element("#anonymous-button"));
    Json in = waitFor(
        *b, R"(
      return document.getElementById('compose').hidden ? null
          : {who: document.getElementById('who').textContent, nothing: document.querySelector('#items li').textContent,
             size: document.getElementById('size-text').textContent, drive: document.querySelector('#drive option').textContent};
    )",
        [](const Json& v) { return v.is_object() && !v.contains("error"); }, 10000);
    ASSERT_TRUE(in.is_object() && !in.contains("error")) << in.dump();
    bool german = std::string(c.language) == "de";
    EXPECT_EQ(in["who"], german ? "Ohne Konto" : "Working without an account");
    EXPECT_EQ(in["nothing"], german ? "Noch nichts ausgewählt." : "Nothing chosen yet.");
    EXPECT_EQ(in["size"], german ? "0.0 MB von 702.8 MB (CD-R)" : "0.0 MB of 702.8 MB (CD-R)");
    EXPECT_EQ(in["drive"], german ? "ein beliebiger Brenner" : "any writer");
  }
  // The right password still works after the wrong one.
  auto b = browser({}, "again");
  ASSERT_TRUE(b->ok());
  EXPECT_TRUE(logIn(*b, "alice", "secret"));
}

TEST_F(WebClient, CancelWhileTheJobWaitsForAMediumAndNothingLeavesAPhonesScreen) {
  std::string work = dir("cancel");
  std::ofstream(work + "/note.txt") << "ardentis web client cancel\n";
  auto b = browser();
  ASSERT_TRUE(b->ok());
  b->open(url("/burn/"));
  expectFits(*b, 360);
  ASSERT_TRUE(logIn(*b, "", ""));
  b->type(b->element("#pick-files"), work + "/note.txt");
  // A file dropped on the drop zone joins it; its long name wraps on a phone.
  b->execute(R"(
    const transfer = new DataTransfer();
    transfer.items.add(new File(['dropped by the test\n'], 'ein-sehr-langer-dateiname-ohne-jede-luecke-der-umbrechen-muss.txt', {type: 'text/plain'}));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
  )");
  EXPECT_EQ(waitFor(
                *b, "return [...document.querySelectorAll('#items li .name')].map((e) => e.textContent)",
                [](const Json& v) { return v.is_array() && v.size() == 2; }, 5000),
            Json::array({"note.txt", "ein-sehr-langer-dateiname-ohne-jede-luecke-der-umbrechen-muss.txt"}));
  b->execute("document.querySelector('details.more').open = true");
  expectFits(*b, 360);

  // No disc in any writer: the job waits for one.
  long long job = startBurn(*b);
  ASSERT_GT(job, 0);
  Json waiting = waitFor(
      *b, "return document.getElementById('step').textContent",
      [](const Json& v) { return v.is_string() && contains(v, "Please put a CD-R into drive"); }, 60000);
  ASSERT_TRUE(contains(waiting, "Please put a CD-R into drive")) << waiting.dump();
  expectFits(*b, 360);
  keepScreenshot(*b, "burn-waiting-narrow.png");
  b->click(b->element("#cancel"));
  Json result = waitForResult(*b, 60000);
  EXPECT_EQ(result["text"].get<std::string>().rfind("Cancelled", 0), 0u) << result.dump();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(waitForJob(job)["state"], "cancelled");
  EXPECT_TRUE(discsHolding("ardentis web client cancel").empty());
}

TEST_F(WebClient, AnUploadThatBrokeOffIsResumedWithOnlyTheMissingFiles) {
  sim({"insert", "0", "CD-R"});
  std::string folder = dir("Reise");
  const std::pair<const char*, std::string> files[] = {{"erste.txt", "ardentis web client resumed\n"},
                                                       {"Tag 2/zweite.txt", std::string(400000, 'z')}};
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(folder + "/" + path).parent_path());
    std::ofstream(folder + "/" + path, std::ios::binary) << content;
  }
  // The first file arrived whole, the second broke off; the visit ended.
  std::string token = login("alice", "secret");
  ASSERT_EQ(ask("POST", "/api/v1/sessions", apiwork::bearer(token), R"({"id": "reise"})").status(), 201);
  ASSERT_EQ(ask("PUT", "/api/v1/sessions/reise/files/erste.txt", apiwork::bearer(token), files[0].second).status(),
            201);
  webe2e::http(port(),
               "PUT /api/v1/sessions/reise/files/Tag%202/zweite.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                   apiwork::bearer(token) + "Content-Length: 400000\r\n\r\n" + files[1].second.substr(0, 1000),
               nullptr, 30000, true);
  ASSERT_EQ(ask("POST", "/api/v1/logout", apiwork::bearer(token)).status(), 200);

  auto b = browser();
  ASSERT_TRUE(b->ok());
  ASSERT_TRUE(logIn(*b, "alice", "secret"));
  ASSERT_EQ(waitFor(
                *b,
                "return [...document.querySelectorAll('#kept-list li[data-session]')].map((li) => li.dataset.session)",
                [](const Json& v) { return v.is_array() && !v.empty(); }, 10000),
            Json::array({"reise"}));
  b->type(b->element("#pick-folder"), folder);
  b->type(b->element("#session-name"), "reise");
  b->click(b->element("#resume"));
  // The kept sessions and the chosen folder fit a phone too.
  expectFits(*b, 360);
  b->resize(1280, 1400);
  long long job = startBurn(*b);
  ASSERT_GT(job, 0);
  Json result = waitForResult(*b);
  EXPECT_EQ(result["text"], "Done: the disc is ready.") << result.dump() << instance().log();
  EXPECT_EQ(waitForJob(job)["state"], "done");

  // Only the missing file went up again; the disc has both.
  std::string log = instance().log();
  EXPECT_EQ(burntest::countOf(log, "\"PUT /api/v1/sessions/reise/files/erste.txt"), 1) << log;
  EXPECT_EQ(burntest::countOf(log, "\"PUT /api/v1/sessions/reise/files/Tag%202/zweite.txt"), 2) << log;
  std::vector<std::string> discs = discsHolding("ardentis web client resumed");
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    e2e::ProgramResult r = e2e::runProgram({"/usr/bin/isoinfo", "-R", "-i", discs[0], "-x", std::string("/") + path});
    EXPECT_TRUE(r.output == content) << r.output.size() << " bytes read back, not " << content.size();
  }
}
