// Hostile peers against the installed daemon, and what they cost it: a
// flood of fire-and-forget Java Web Start links, browsers whose request
// heads trickle in without end, and protocol peers that never speak. A
// normal client (a protocol connection working on, a browser fetching the
// status page) is served throughout. The daemon's threads and descriptors
// (/proc/PID/status, /proc/PID/fd) must be back at their idle counts
// within the time-outs of its configuration; the figures are printed with
// their peaks as ratios of the idle counts.
//
//   load_bench [--jnlp N] [--slow-http N] [--silent N] [--ardp 0|1]
//              [--http-timeout S] [--idle-timeout S]
//
// Defaults: 300 links, 200 slow browsers, 50 silent peers that wait for
// the ten-second sniff (--ardp 1: they enter with "ARDP" and are greeted
// at once), httpTimeout=2, idleTimeout=2. Exit 0 when everything was back
// in time and the normal client never failed, 1 otherwise, 77 without
// ARD_PREFIX.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Harness.h"
#include "LoadSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  int jnlp = 300;
  int slowHttp = 200;
  int silent = 50;
  bool ardp = false;
  int httpTimeout = 2;
  int idleTimeout = 2;
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The normal client's two kinds of work: a command on its protocol
// connection, and a status page on a new connection. Each returns the time
// it took in ms, or a negative value when it failed.
double normalCommand(e2e::Connection& protocol) {
  auto start = Clock::now();
  return protocol.command("noop", 5000).ok() ? msSince(start) : -1;
}

double normalPage(int port) {
  auto start = Clock::now();
  e2e::Connection browser(port, e2e::Connection::Entry::kRaw);
  if (!browser.sendBytes("GET /status.html HTTP/1.0\r\n\r\n")) return -1;
  std::string page = browser.readAll(5000);
  if (page.rfind("HTTP/1.0 200 OK", 0) != 0 || page.find("</html>") == std::string::npos) return -1;
  return msSince(start);
}

// Repeats work every 100 ms on a thread of its own until stopped, counting
// rounds and failures and keeping the slowest round.
class Worker {
 public:
  explicit Worker(std::function<double()> work)
      : thread_([this, work = std::move(work)] {
          while (!stop_) {
            double took = work();
            ++rounds_;
            if (took < 0) ++failures_;
            slowestMs_ = std::max(slowestMs_.load(), static_cast<int>(took));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Worker() { stop(); }
  int rounds() const { return rounds_; }
  int failures() const { return failures_; }
  int slowestMs() const { return slowestMs_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> slowestMs_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Figures f;
  int ardp = 0;
  const std::pair<const char*, int*> flags[] = {
      {"--jnlp", &f.jnlp}, {"--slow-http", &f.slowHttp},       {"--silent", &f.silent},
      {"--ardp", &ardp},   {"--http-timeout", &f.httpTimeout}, {"--idle-timeout", &f.idleTimeout}};
  for (int i = 1; i + 1 < argc; i += 2)
    for (const auto& [name, value] : flags)
      if (std::string(argv[i]) == name) *value = std::atoi(argv[i + 1]);
  f.ardp = ardp != 0;
  f.httpTimeout = std::max(f.httpTimeout, 1);
  f.idleTimeout = std::max(f.idleTimeout, 1);
  if (e2e::installPrefix().empty()) {
    std::printf("load_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  e2e::InstanceOptions options;
  options.labInit = {"--writers", "1", "--readers", "0"};
  options.config = {"maxOpenConnections=" + std::to_string(f.silent + 8),
                    "httpTimeout=" + std::to_string(f.httpTimeout), "idleTimeout=" + std::to_string(f.idleTimeout)};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "load_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  int port = instance.port();
  pid_t pid = instance.pid();

  auto normal = instance.connect(e2e::Connection::Entry::kArdp);
  if (!normal->greeting(10000).ok() || normalCommand(*normal) < 0 || normalPage(port) < 0) {
    std::fprintf(stderr, "load_bench: the normal client is not served even without load\n");
    return 1;
  }
  // The normal client works from before the load to after it: its
  // protocol connection and its browser each on a thread of their own.
  Worker commands([&] { return normalCommand(*normal); });
  Worker pages([&] { return normalPage(port); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The normal client's own connection and a page now and then are part
  // of the idle counts.
  int idleThreads = loadtest::threadsOf(pid) + 1;
  int idleFds = loadtest::descriptorsOf(pid) + 1;

  auto start = Clock::now();
  for (int i = 0; i < f.jnlp; ++i) {
    e2e::Connection link(port, e2e::Connection::Entry::kRaw);
    link.sendBytes("GET /lumora/lumora.jnlp?-user&flood" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  double jnlpMs = msSince(start);
  loadtest::Tricklers slow(port, f.slowHttp, "GET /status.html HTTP/1.0\r\nX-Slow: ");
  std::vector<std::unique_ptr<e2e::Connection>> silent;
  for (int i = 0; i < f.silent; ++i)
    silent.push_back(instance.connect(f.ardp ? e2e::Connection::Entry::kArdp : e2e::Connection::Entry::kRaw));

  // Everything is over after the sniff (for peers that wait for it), the
  // first-command limit, the head time-out and its bounded close, and a
  // margin for the machine.
  double boundMs = ((f.ardp ? 0 : 10) + std::min(f.idleTimeout, 30) + 2 * f.httpTimeout + 5) * 1000.0;
  int peakThreads = idleThreads;
  int peakFds = idleFds;
  double backMs = -1;
  while (msSince(start) < boundMs + 5000) {
    slow.trickle();
    int threads = loadtest::threadsOf(pid);
    int fds = loadtest::descriptorsOf(pid);
    peakThreads = std::max(peakThreads, threads);
    peakFds = std::max(peakFds, fds);
    if (threads <= idleThreads && fds <= idleFds && slow.closedByServer() == static_cast<int>(slow.size())) {
      backMs = msSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  commands.stop();
  pages.stop();
  bool normalStillServed = normalCommand(*normal) >= 0 && normalPage(port) >= 0;

  std::printf(
      "load: %d fire-and-forget JNLP links (sent in %.0f ms), %d slow browsers, %d silent protocol peers (%s); "
      "httpTimeout=%d, idleTimeout=%d\n",
      f.jnlp, jnlpMs, f.slowHttp, f.silent, f.ardp ? "ARDP entry" : "waiting for the sniff", f.httpTimeout,
      f.idleTimeout);
  std::printf("  threads: idle %d, peak %d (%.1fx), descriptors: idle %d, peak %d (%.1fx)\n", idleThreads, peakThreads,
              idleThreads > 0 ? static_cast<double>(peakThreads) / idleThreads : 0, idleFds, peakFds,
              idleFds > 0 ? static_cast<double>(peakFds) / idleFds : 0);
  if (backMs >= 0)
    std::printf("  back at the idle counts after %.1f s (bound %.1f s, %.2f of it)\n", backMs / 1000, boundMs / 1000,
                backMs / boundMs);
  else
    std::printf(
        "  NOT back at the idle counts after %.1f s: threads %d, descriptors %d, slow browsers closed %d of %zu\n",
        msSince(start) / 1000, loadtest::threadsOf(pid), loadtest::descriptorsOf(pid), slow.closedByServer(),
        slow.size());
  std::printf(
      "  normal client: %d commands (%d failed, slowest %d ms), %d status pages (%d failed, slowest %d ms), "
      "served after the load: %s\n",
      commands.rounds(), commands.failures(), commands.slowestMs(), pages.rounds(), pages.failures(), pages.slowestMs(),
      normalStillServed ? "yes" : "no");
  bool ok = backMs >= 0 && backMs <= boundMs && commands.failures() == 0 && pages.failures() == 0 && normalStillServed;
  return ok ? 0 : 1;
}
