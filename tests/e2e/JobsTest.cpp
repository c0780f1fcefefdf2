// Jobs seen and handled from outside their connection: numbers, the web
// API, ardburn's jobs, status, wait and cancel, the drive inventory.
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ClientSupport.h"
#include "WebSupport.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using clienttest::ArdburnTest;
using webe2e::contains;

class JobsTest : public ArdburnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnTest::options();
    // The lab's trays stay as the test leaves them.
    o.config.push_back("ejectOnReservation=off");
    o.config.push_back("administrators=boss");
    // A hung tool is ended by a forced cancel in these tests, never by the watchdog.
    o.config.push_back("toolStallTimeout=300");
    return o;
  }
  void SetUp() override {
    ArdburnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  }

  Json api(const std::string& path) {
    webe2e::HttpAnswer a = webe2e::get(instance().port(), path);
    Json doc = Json::parse(a.body(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << a.raw;
    return doc;
  }

  // A logged-in protocol connection at level 5 whose burn job waits for a
  // medium; its job number.
  long long waitingJob(e2e::Connection& c, const std::string& user, const std::string& password) {
    EXPECT_TRUE(c.greeting().ok());
    EXPECT_TRUE(c.command("setProtocol 5").ok());
    EXPECT_TRUE(c.command("login " + user + " " + password).ok());
    EXPECT_TRUE(c.command("newSession mine").ok());
    std::string content = "a job of " + user + "\n";
    EXPECT_TRUE(c.sendLine("putFile readme.txt " + std::to_string(content.size()) + " 644 0"));
    EXPECT_TRUE(c.sendBytes(content));
    EXPECT_TRUE(c.readReply().ok());
    EXPECT_TRUE(c.sendLine("burnSession"));
    long long id = 0;
    for (std::optional<std::string> line; (line = c.readLine(60000));) {
      if (line->rfind("HINT job ", 0) == 0) id = std::stoll(line->substr(9));
      if (*line == "HINT writer reserved" || line->rfind("ERR", 0) == 0) break;
    }
    EXPECT_GT(id, 0);
    return id;
  }

  // The lab's status line of its drive 0, with the server's number of it.
  std::string labDrive0() {
    e2e::ProgramResult r = instance().ardsim({"status", "--server", std::to_string(instance().port())});
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("0 ", 0) == 0) return line;
    return r.output;
  }

  // A logged-in job at level 5 on drive 2 whose cdrecord hangs half-way (no
  // watchdog strikes within a test's time); its number once the hang struck.
  // The server counts the reading drive first: its drive 2 is the lab's 0.
  long long hungJob(e2e::Connection& c, const std::string& user, const std::string& password) {
    sim({"fault", "0", "hang", "--once"});
    // In before the job: one put in while it waits is only seen at its next look.
    sim({"insert", "0", "CD-R"});
    EXPECT_TRUE(c.greeting().ok());
    EXPECT_TRUE(c.command("setProtocol 5").ok());
    EXPECT_TRUE(c.command("login " + user + " " + password).ok());
    EXPECT_TRUE(c.command("newSession hung").ok());
    std::string content(2 << 20, 'h');
    EXPECT_TRUE(c.sendLine("putFile filler.bin " + std::to_string(content.size()) + " 644 0"));
    EXPECT_TRUE(c.sendBytes(content));
    EXPECT_TRUE(c.readReply().ok());
    EXPECT_TRUE(c.command("setWriter 2").ok());
    EXPECT_TRUE(c.sendLine("burnSession"));
    long long id = 0;
    for (std::optional<std::string> line; (line = c.readLine(60000));) {
      if (line->rfind("HINT job ", 0) == 0) id = std::stoll(line->substr(9));
      if (*line == "HINT cdrecord started" || line->rfind("ERR", 0) == 0) break;
    }
    EXPECT_GT(id, 0);
    // A fault given once is cleared when it strikes.
    std::string drive;
    for (int i = 0; i < 100 && !contains(drive = labDrive0(), " fault=none"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(contains(drive, " fault=none")) << drive;
    EXPECT_TRUE(contains(drive, " server=2")) << drive;
    return id;
  }

  std::string jobState(long long id) { return api("/api/v1/jobs/" + std::to_string(id)).value("state", "?"); }
};

}  // namespace

TEST_F(JobsTest, AnotherUsersCancelIsRefusedAndTheJobGoesOn) {
  auto alice = account("alice", "alice-pw");
  auto bob = account("bob", "bob-pw");
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  long long id = waitingJob(*c, "alice", "alice-pw");
  ASSERT_GT(id, 0);

  std::vector<std::string> args = bob;
  args.insert(args.end(), {"cancel", std::to_string(id)});
  e2e::ProgramResult refused = ardburn(args);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.output, "ardburn: cancel: job " + std::to_string(id) + " is not yours\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(jobState(id), "running");
  Json queue = api("/api/v1/queue");
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["jobId"], id);
  EXPECT_EQ(queue[0]["waitsFor"], "medium");
  EXPECT_EQ(queue[0]["user"], "alice");

  // The job goes on to its end.
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  e2e::Reply r = c->readReply(120000);
  EXPECT_EQ(r.final, "OK cdrecord success") << r.dump();
  EXPECT_EQ(jobState(id), "done");
  EXPECT_EQ(discsHolding("a job of alice").size(), 1u);
  // The sessions line ends with the job's number.
  std::string sessions = clienttest::readFile(instance().logDir() + "/sessions");
  EXPECT_TRUE(contains(sessions, " OK " + std::to_string(id) + "\n")) << sessions;
}

TEST_F(JobsTest, OwnersAndAdministratorsCancel) {
  auto alice = account("alice", "alice-pw");
  auto boss = account("boss", "boss-pw");
  struct Case {
    std::vector<std::string> who;
  } cases[] = {{alice}, {boss}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.who[1]);
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    long long id = waitingJob(*c, "alice", "alice-pw");
    ASSERT_GT(id, 0);
    std::vector<std::string> args = k.who;
    args.insert(args.end(), {"cancel", std::to_string(id)});
    e2e::ProgramResult done = ardburn(args);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(done.output, "cancelling job " + std::to_string(id) + "\n");
    // The wait ends at its next round, as with the client's own cancel.
    e2e::Reply r = c->readReply(60000);
    EXPECT_EQ(r.final, "ERR reservation cancelled") << r.dump();
    EXPECT_EQ(jobState(id), "cancelled");
    EXPECT_TRUE(api("/api/v1/jobs/" + std::to_string(id))["cancelRequested"].get<bool>());
    EXPECT_TRUE(c->command("quit").ok());
  }
}

// A job whose tool hangs: another user's forced cancel is refused, the
// owner's and an administrator's stop the tool at once, after the warning
// that the disc is lost; the writer then takes the next job.
TEST_F(JobsTest, AForcedCancelStopsAHungToolForItsOwnerAndAnAdministrator) {
  auto alice = account("alice", "alice-pw");
  auto bob = account("bob", "bob-pw");
  auto boss = account("boss", "boss-pw");
  struct Case {
    std::vector<std::string> who;
    const char* logged;
  } cases[] = {{alice, "by alice:"}, {boss, "by boss (administrator):"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.who[1]);
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    long long id = hungJob(*c, "alice", "alice-pw");
    ASSERT_GT(id, 0);
    std::string n = std::to_string(id);

    std::vector<std::string> args = bob;
    args.insert(args.end(), {"cancel", "--force", "--yes", n});
    e2e::ProgramResult refused = ardburn(args);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "ardburn: cancel: job " + n + " is not yours\n")) << refused.output;
    EXPECT_TRUE(instance().waitForLog("forced cancel of job " + n + " refused for bob"));
    EXPECT_EQ(jobState(id), "running");

    // Without a terminal to ask on, only --yes confirms.
    args = k.who;
    args.insert(args.end(), {"cancel", "--force", n});
    e2e::ProgramResult unasked = ardburn(args);
    EXPECT_EQ(unasked.status, 2) << unasked.output;
    EXPECT_TRUE(contains(unasked.output, "cancel --force needs --yes: there is no terminal to confirm on"))
        << unasked.output;
    EXPECT_EQ(jobState(id), "running");

    args.insert(args.end() - 1, "--yes");
    e2e::ProgramResult done = ardburn(args);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_TRUE(contains(done.output, "job " + n +
                                          ": a forced cancel stops its tools at once: the disc in drive 2 "
                                          "will be lost\n"))
        << done.output;
    EXPECT_TRUE(contains(done.output, "cancelling job " + n + " by force: the disc in drive 2 is lost\n"))
        << done.output;
    e2e::Reply r = c->readReply(30000);
    EXPECT_EQ(r.final, "ERR cancelled by force: the disc in drive 2 is lost") << r.dump();
    EXPECT_EQ(jobState(id), "cancelled");
    EXPECT_TRUE(instance().waitForLog("job " + n + " cancelled by force " + k.logged + " the disc in drive 2 is lost"));
    EXPECT_TRUE(instance().waitForNoLabTool());
    EXPECT_TRUE(c->command("quit").ok());
  }
  // The writer is free: the next job on it runs to its end.
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(c->greeting().ok());
  ASSERT_TRUE(c->command("newSession").ok());
  ASSERT_TRUE(c->sendLine("putFile after.txt 6 644 0"));
  ASSERT_TRUE(c->sendBytes("after\n"));
  ASSERT_TRUE(c->readReply().ok());
  ASSERT_TRUE(c->command("setWriter 2").ok());
  sim({"insert", "0", "CD-R"});
  ASSERT_TRUE(c->sendLine("burnSession"));
  e2e::Reply next = c->readReply(120000);
  EXPECT_EQ(next.final, "OK cdrecord success") << next.dump();
}

// The protocol's words: a warning first, nothing cancelled; wrong words get
// the command's usage, as before.
TEST_F(JobsTest, AForcedCancelWarnsBeforeItIsConfirmed) {
  account("alice", "alice-pw");
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  long long id = waitingJob(*c, "alice", "alice-pw");
  ASSERT_GT(id, 0);
  std::string n = std::to_string(id);
  auto other = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(other->greeting().ok());
  ASSERT_TRUE(other->command("setProtocol 5").ok());
  ASSERT_TRUE(other->command("login alice alice-pw").ok());
  struct Case {
    std::string line;
    std::string final;
  } cases[] = {
      {"cancelJob " + n + " force",
       "OK warning: the disc in drive 2 will be lost; confirm with: cancelJob " + n + " force confirm"},
      {"cancelJob " + n + " forced", "ERR cancelJob <job>"},
      {"cancelJob " + n + " force yes", "ERR cancelJob <job>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(other->command(k.line).final, k.final);
  }
  EXPECT_EQ(jobState(id), "running");
  // Waiting for a medium, the job ends as any cancelled wait does.
  EXPECT_EQ(other->command("cancelJob " + n + " force confirm").final,
            "OK cancelling job " + n + " by force: the disc in drive 2 is lost");
  e2e::Reply r = c->readReply(60000);
  EXPECT_EQ(r.final, "ERR reservation cancelled") << r.dump();
  EXPECT_EQ(jobState(id), "cancelled");
}

TEST_F(JobsTest, AnOfflineBurnIsFollowedToItsEnd) {
  auto alice = account("alice", "alice-pw");
  std::string dir = file("disc/notes.txt", "followed from outside\n");
  sim({"insert", "0", "CD-R"});
  std::vector<std::string> args = alice;
  args.insert(args.end(), {"burn", fs::path(dir).parent_path().string(), "--session", "trip", "--offline"});
  e2e::ProgramResult burn = ardburn(args);
  ASSERT_EQ(burn.status, 0) << burn.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(burn.output, m, std::regex("\njob ([0-9]+)\n"))) << burn.output;
  std::string id = m[1];
  EXPECT_TRUE(contains(burn.output, "follow it with: ardburn wait " + id + "\n")) << burn.output;

  e2e::ProgramResult wait = ardburn({"wait", id});
  EXPECT_EQ(wait.status, 0) << wait.output;
  EXPECT_TRUE(contains(wait.output, "following job " + id + "\n")) << wait.output;
  EXPECT_TRUE(contains(wait.output, "job " + id + " done\n")) << wait.output;

  e2e::ProgramResult status = ardburn({"status", id});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(status.output.rfind("job " + id + ": burn, done\n", 0), 0u) << status.output;
  EXPECT_TRUE(contains(status.output, "  session: trip\n")) << status.output;
  e2e::ProgramResult json = ardburn({"status", id, "--json"});
  Json ended = Json::parse(json.output, nullptr, false);
  EXPECT_EQ(ended.value("result", ""), "OK") << json.output;
  EXPECT_EQ(ended.value("copiesDone", -1), 1) << "one disc asked for, one made\n" << json.output;
  e2e::ProgramResult jobs = ardburn({"jobs"});
  EXPECT_TRUE(std::regex_search(jobs.output, std::regex("\n +" + id + "  done +burn +alice "))) << jobs.output;

  // The drive's last medium is the disc the job wrote.
  Json drives = api("/api/v1/drives");
  bool written = false;
  for (const Json& d : drives)
    if (d["medium"].is_object() && d["medium"]["jobId"] == std::stoll(id)) written = d["medium"]["status"] == "closed";
  EXPECT_TRUE(written) << drives.dump();

  // A waited-for job that failed ends ardburn wait with a failure.
  e2e::ProgramResult unknown = ardburn({"wait", "99999"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.output, "ardburn: status: no job 99999\n");
}

TEST_F(JobsTest, NumbersGrowAcrossRestartsEvenWhenTheirFileIsLost) {
  auto alice = account("alice", "alice-pw");
  sim({"insert", "0", "CD-R"});
  std::string dir = file("one/a.txt", "first\n");
  std::vector<std::string> args = alice;
  args.insert(args.end(), {"burn", fs::path(dir).parent_path().string(), "--session", "one"});
  e2e::ProgramResult first = ardburn(args);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(contains(first.output, "job 1\n")) << first.output;

  instance().stop();
  fs::remove(instance().logDir() + "/lastJobId");
  ASSERT_TRUE(instance().start());
  sim({"insert", "0", "CD-R"});
  dir = file("two/b.txt", "second\n");
  args = alice;
  args.insert(args.end(), {"burn", fs::path(dir).parent_path().string(), "--session", "two"});
  e2e::ProgramResult second = ardburn(args);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(contains(second.output, "job 2\n")) << second.output;
  // The first is still known, from the history.
  Json old = api("/api/v1/jobs/1");
  EXPECT_EQ(old.value("source", ""), "history") << old.dump();
  EXPECT_EQ(old.value("state", ""), "done");
  EXPECT_EQ(clienttest::readFile(instance().logDir() + "/lastJobId"), "2\n");
}

TEST_F(JobsTest, DrivesAreInspectedOnRequestAndOneDriveCanBeAskedFor) {
  sim({"insert", "1", "DVD+RW"});
  e2e::ProgramResult inspected = ardburn({"drives", "--inspect"});
  ASSERT_EQ(inspected.status, 0) << inspected.output;
  // The lab's reading drive is the server's drive 1, its writers 2 and 3.
  std::vector<std::string> lines;
  std::istringstream in(inspected.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << inspected.output;
  EXPECT_TRUE(contains(lines[0], "empty (")) << inspected.output;
  EXPECT_TRUE(contains(lines[1], "empty (")) << inspected.output;
  EXPECT_TRUE(contains(lines[2], "DVD+RW blank, 4482.6 MB free (")) << inspected.output;
  // For anybody, not again at once.
  e2e::ProgramResult again = ardburn({"drives", "--inspect"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.output, "at most every 30 seconds")) << again.output;

  // --drive: the job takes that drive only, though the other one is free.
  auto alice = account("alice", "alice-pw");
  sim({"insert", "0", "CD-R"});
  std::string dir = file("d/x.txt", "on drive three\n");
  std::vector<std::string> args = alice;
  args.insert(args.end(), {"burn", fs::path(dir).parent_path().string(), "--drive", "3", "--medium", "DVD+RW"});
  e2e::ProgramResult burn = ardburn(args);
  ASSERT_EQ(burn.status, 0) << burn.output;
  EXPECT_EQ(api("/api/v1/jobs/1").value("drive", 0), 3);
  EXPECT_TRUE(contains(clienttest::readFile(instance().labDir() + "/dev/sr1"), "on drive three"));
  std::vector<std::string> bad = alice;
  bad.insert(bad.end(), {"burn", fs::path(dir).parent_path().string(), "--drive", "1"});
  e2e::ProgramResult reader = ardburn(bad);
  EXPECT_EQ(reader.status, 1);
  EXPECT_TRUE(contains(reader.output, "drive 1 does not write CD-R at 1x")) << reader.output;
}

class JobsOnTheStatusPort : public JobsTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = JobsTest::options();
    statusPort_ = e2e::freeLoopbackPort();
    o.config.push_back("statusPortNo=" + std::to_string(statusPort_));
    return o;
  }
  int statusPort_ = 0;
};

TEST_F(JobsOnTheStatusPort, TheApiAnswersThereAndBrowsersAreSentOn) {
  webe2e::HttpAnswer status;
  for (int i = 0; i < 50 && status.raw.empty(); ++i) {
    status = webe2e::get(statusPort_, "/api/v1/status");
    if (status.raw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.statusLine(), "HTTP/1.0 200 OK") << status.raw;
  Json doc = Json::parse(status.body(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.raw;
  EXPECT_EQ(doc["drives"].size(), 3u);
  EXPECT_EQ(webe2e::get(statusPort_, "/api/v1/jobs/abc").statusLine(), "HTTP/1.0 400 Bad Request");
  EXPECT_TRUE(contains(webe2e::get(statusPort_, "/metrics").body(), "ardserver_connections_open "));
  EXPECT_EQ(webe2e::get(statusPort_, "/status.html").statusLine(), "HTTP/1.0 301 Moved Permanently");
}

TEST_F(JobsTest, ArdsimStatusShowsTheServersNumberBesideItsOwn) {
  // The lab adds the reading drive last; the server numbers it first.
  std::string port = std::to_string(instance().port());
  e2e::ProgramResult r = instance().ardsim({"status", "--server", port});
  ASSERT_EQ(r.status, 0) << r.output;
  Json drives = api("/api/v1/drives");
  ASSERT_EQ(drives.size(), 3u) << drives.dump();
  for (const Json& d : drives) {
    std::string device = d.value("device", "");
    ASSERT_EQ(device.rfind("sr", 0), 0u) << d.dump();
    std::string labNo = device.substr(2);
    std::string line;
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(labNo + " dev=", 0) == 0) line = l;
    SCOPED_TRACE(line);
    EXPECT_TRUE(contains(line, " server=" + std::to_string(d.value("number", 0)))) << r.output;
    EXPECT_EQ(contains(line, " reader "), !d.value("writer", true)) << r.output;
  }
  EXPECT_TRUE(contains(r.output, "reader") && contains(r.output, " server=1\n")) << r.output;

  // Without the server the lines are today's; a server that is not there
  // is said so and its column left open.
  EXPECT_FALSE(contains(instance().ardsim({"status"}).output, "server="));
  e2e::ProgramResult away = instance().ardsim({"status", "--server", std::to_string(e2e::freeLoopbackPort())});
  EXPECT_EQ(away.status, 0);
  EXPECT_TRUE(contains(away.output, " server=?") && contains(away.output, "ardsim: server ")) << away.output;
}
