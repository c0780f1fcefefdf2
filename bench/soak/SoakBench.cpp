// A day's work in minutes: protocol clients that each, over and over,
// connect, log in, upload a small folder, burn it and remove the session,
// on a lab of four writers at unlimited speed, while a browser polls the
// status page. Printed: jobs done, errors, and the daemon's resident
// memory, open descriptors and threads (from /proc/PID) at the start
// (idle), at every report and after the load, as ratios of the idle
// figures and of the first report.
//
//   soak_bench [--clients N] [--seconds S] [--report-seconds S]
//              [--pages-per-second N] [--writers N]
//
// Defaults: 50 clients, 600 s, a report every 60 s, 200 pages a second, 4
// writers. Exit 0 when no job or page failed, the descriptors and threads
// were back at their idle counts within 30 s after the load, and (for runs
// with at least two reports) resident memory grew by less than 10 % after
// the first report; 1 otherwise, 77 without ARD_PREFIX.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "LoadSupport.h"
#include "config/Accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int clients = 50;
  int seconds = 600;
  int reportSeconds = 60;
  int pagesPerSecond = 200;
  int writers = 4;
};

// The "VmRSS:" figure of /proc/PID/status in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Sample {
  double atSeconds;
  long rssKiB;
  int fds;
  int threads;
};

Sample sample(pid_t pid, Clock::time_point start) {
  return {std::chrono::duration<double>(Clock::now() - start).count(), residentKiB(pid), loadtest::descriptorsOf(pid),
          loadtest::threadsOf(pid)};
}

// Counts of the whole run; the first few failures are kept to be shown.
class Tally {
 public:
  void job() { ++jobs_; }
  void page() { ++pages_; }
  void failed(const std::string& what) {
    ++errors_;
    std::lock_guard lock(mutex_);
    if (shown_.size() < 10) shown_.push_back(what);
  }
  long jobs() const { return jobs_; }
  long pages() const { return pages_; }
  long errors() const { return errors_; }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::atomic<long> jobs_{0}, pages_{0}, errors_{0};
  mutable std::mutex mutex_;  // guards shown_
  std::vector<std::string> shown_;
};

// One client's cycle; false (with the failure counted) when a step failed.
bool cycle(const e2e::Instance& instance, int client, long round, Tally& tally) {
  auto c = instance.connect(e2e::Connection::Entry::kArdp);
  std::string who = "client " + std::to_string(client) + " round " + std::to_string(round) + ": ";
  auto expect = [&](const e2e::Reply& r, const char* step) {
    if (r.ok()) return true;
    tally.failed(who + step + ": " + (r.final.empty() ? "no reply" : r.final));
    return false;
  };
  if (!expect(c->greeting(30000), "greeting")) return false;
  if (!expect(c->command("setProtocol 4"), "setProtocol")) return false;
  std::string user = "soak" + std::to_string(client);
  if (!expect(c->command("login " + user + " pw" + std::to_string(client)), "login")) return false;
  std::string id = "r" + std::to_string(round);
  if (!expect(c->command("newSession " + id), "newSession")) return false;
  if (!expect(c->command("mkdir folder 755 0"), "mkdir")) return false;
  if (!expect(c->command("mkdir folder/sub 755 0"), "mkdir")) return false;
  for (const char* name : {"folder/a.txt", "folder/b.txt", "folder/sub/c.txt"}) {
    std::string content = std::string(name) + " of " + who + std::string(2000, 's') + "\n";
    c->sendLine(std::string("putFile ") + name + " " + std::to_string(content.size()) + " 644 0");
    c->sendBytes(content);
    if (!expect(c->readReply(), "putFile")) return false;
  }
  if (!expect(c->command("burnSession", 600000), "burnSession")) return false;
  tally.job();
  if (!expect(c->command("removeSession " + id), "removeSession")) return false;
  expect(c->command("quit"), "quit");
  return true;
}

bool pageServed(int port) {
  e2e::Connection browser(port, e2e::Connection::Entry::kRaw);
  if (!browser.sendBytes("GET /status.html HTTP/1.0\r\n\r\n")) return false;
  std::string page = browser.readAll(10000);
  return page.rfind("HTTP/1.0 200 OK", 0) == 0 && page.find("</html>") != std::string::npos;
}

double ratio(double value, double base) { return base > 0 ? value / base : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  const std::pair<const char*, int*> flags[] = {{"--clients", &s.clients},
                                                {"--seconds", &s.seconds},
                                                {"--report-seconds", &s.reportSeconds},
                                                {"--pages-per-second", &s.pagesPerSecond},
                                                {"--writers", &s.writers}};
  for (int i = 1; i + 1 < argc; i += 2)
    for (const auto& [name, value] : flags)
      if (std::string(argv[i]) == name) *value = std::max(1, std::atoi(argv[i + 1]));
  if (e2e::installPrefix().empty()) {
    std::printf("soak_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }

  e2e::InstanceOptions options;
  options.labInit = {"--writers", std::to_string(s.writers), "--readers", "0"};
  // Quiet enough that the log is not what is measured; every client has
  // a connection and a session slot of its own.
  options.config = {"logLevel=1",
                    "maxOpenConnections=" + std::to_string(s.clients + 10),
                    "maxOpenSessions=" + std::to_string(s.clients + 10),
                    "maxMBytesInSpoolDir=100000",
                    "reservedMBytes=0",
                    "verify=off",
                    "ejectOnReservation=off",
                    "waitForCD=10"};
  for (int i = 0; i < s.clients; ++i)
    options.accounts += "soak" + std::to_string(i) + ":" +
                        Accounts::hashPassword(("pw" + std::to_string(i)).c_str()).str() + ":\n";
  e2e::Instance instance(options);
  if (!instance.start() || instance.ardsim({"speed", "unlimited"}).status != 0 ||
      instance.ardsim({"autoload", "on"}).status != 0) {
    std::fprintf(stderr, "soak_bench: no daemon on a lab: %s\n", instance.startError().c_str());
    return 1;
  }
  for (int w = 0; w < s.writers; ++w) instance.ardsim({"insert", std::to_string(w), "CD-R"});
  pid_t pid = instance.pid();
  int port = instance.port();
  Clock::time_point start = Clock::now();
  // One page before the idle figures: the web side's own first use.
  pageServed(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sample idle = sample(pid, start);

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int client = 0; client < s.clients; ++client)
    threads.emplace_back([&, client] {
      for (long round = 0; !stop; ++round)
        if (!cycle(instance, client, round, tally)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  // The pages, each poller at its share of the rate.
  const int pollers = std::min(8, s.pagesPerSecond);
  for (int p = 0; p < pollers; ++p)
    threads.emplace_back([&] {
      auto interval = std::chrono::microseconds(1000000LL * pollers / s.pagesPerSecond);
      for (auto next = Clock::now(); !stop; next += interval) {
        if (pageServed(port))
          tally.page();
        else
          tally.failed("status page");
        std::this_thread::sleep_until(next + interval);
      }
    });

  std::printf("soak: %d clients, %d writers at unlimited speed, status page %d times a second, %d s\n", s.clients,
              s.writers, s.pagesPerSecond, s.seconds);
  std::printf("  %7s %8s %8s %10s %6s %8s\n", "time", "jobs", "errors", "RSS KiB", "fds", "threads");
  auto print = [&](const char* label, const Sample& x) {
    std::printf("  %7s %8ld %8ld %10ld %6d %8d\n", label, tally.jobs(), tally.errors(), x.rssKiB, x.fds, x.threads);
  };
  print("idle", idle);
  std::vector<Sample> reports;
  Clock::time_point end = start + std::chrono::seconds(s.seconds);
  while (Clock::now() < end) {
    Clock::time_point next = std::min(end, Clock::now() + std::chrono::seconds(s.reportSeconds));
    std::this_thread::sleep_until(next);
    reports.push_back(sample(pid, start));
    print((std::to_string(static_cast<int>(reports.back().atSeconds)) + " s").c_str(), reports.back());
  }
  stop = true;
  for (auto& t : threads) t.join();

  // The connections close, the sessions and jobs end: back to idle.
  Sample after = sample(pid, start);
  bool back = loadtest::waitFor(
      [&] {
        after = sample(pid, start);
        return after.fds <= idle.fds && after.threads <= idle.threads;
      },
      30000);
  print("after", after);

  double rssGrowth = reports.size() >= 2 ? ratio(static_cast<double>(after.rssKiB), reports.front().rssKiB) : 0;
  std::printf("  jobs %ld (%.1f a minute), status pages %ld, errors %ld\n", tally.jobs(),
              tally.jobs() * 60.0 / s.seconds, tally.pages(), tally.errors());
  std::printf("  after/idle: descriptors %.2f, threads %.2f, RSS %.2f; RSS after/first report %s\n",
              ratio(after.fds, idle.fds), ratio(after.threads, idle.threads),
              ratio(static_cast<double>(after.rssKiB), idle.rssKiB),
              reports.size() >= 2 ? (std::to_string(rssGrowth).substr(0, 4)).c_str() : "(one report: not judged)");
  for (const std::string& what : tally.shown()) std::printf("  failed: %s\n", what.c_str());
  bool memoryHeld = reports.size() < 2 || rssGrowth < 1.10;
  bool ok = tally.errors() == 0 && back && memoryHeld && tally.jobs() > 0;
  if (!back) std::printf("  NOT back at the idle descriptors and threads within 30 s\n");
  if (!memoryHeld) std::printf("  resident memory grew by %.0f %% after the first report\n", (rssGrowth - 1) * 100);
  instance.stop();
  return ok ? 0 : 1;
}
