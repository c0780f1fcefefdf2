// Upload rate of the web client against ardburn, in the same run on the
// same daemon: a folder of files (200 MiB by default) chosen through the
// folder dialog of /burn/ in headless chromium (driven by chromedriver) and
// uploaded, against `ardburn upload` of the same folder. The browser's time
// runs from the click on Burn until the page says the upload ended (its
// session is made within it); ardburn's is the whole command. The two
// sides take turns, each round starting with the other one. Printed: the
// best round of each side, their ratio (goal: the browser at least 0.5 of
// ardburn) and the median of the rounds' ratios. Needs ARD_PREFIX,
// chromium and chromedriver (exit 77 without).
//
//   webclient_bench [--mib N] [--files K] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "WebSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  long long mib = 200;
  int files = 20;
  int runs = 3;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A folder of files of equal size, their bytes not all alike.
void makeFolder(const std::string& dir, const Figures& f) {
  std::filesystem::create_directories(dir + "/sub folder");
  long long each = f.mib * 1048576 / f.files;
  std::string block(1 << 20, '\0');
  for (int i = 0; i < f.files; ++i) {
    std::string path = dir + (i % 2 ? "/sub folder" : "") + "/file " + std::to_string(i) + ".bin";
    std::ofstream out(path, std::ios::binary);
    for (long long left = each; left > 0;) {
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i * 31 + j / 4096);
      long long n = std::min<long long>(left, static_cast<long long>(block.size()));
      out.write(block.data(), n);
      left -= n;
    }
  }
}

// Waits until the script's value is not null; the value, or null.
nlohmann::json waitFor(webe2e::Browser& b, const std::string& script, int timeoutMs, int stepMs = 20) {
  for (int waited = 0; waited < timeoutMs; waited += stepMs) {
    nlohmann::json v = b.evaluate(script);
    if (!v.is_null()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return nullptr;
}

// One upload through the web client; seconds, or a negative number.
double browserRound(webe2e::Browser& b, const std::string& url, const std::string& folder) {
  b.open(url);
  // The first round logs in; later ones find the visit in the tab.
  nlohmann::json shown = waitFor(
      b,
      "return !document.getElementById('compose').hidden ? 'compose'"
      " : !document.getElementById('login').hidden && !document.getElementById('burn').hidden"
      " ? 'login' : null",
      20000);
  if (shown == "login") {
    b.click(b.element("#anonymous-button"));
    if (waitFor(b, "return document.getElementById('compose').hidden ? null : true", 20000).is_null()) return -1;
  } else if (shown != "compose") {
    return -1;
  }
  b.type(b.element("#pick-folder"), folder);
  if (waitFor(b, "return document.getElementById('start').disabled ? null : true", 20000).is_null()) return -1;
  Clock::time_point start = Clock::now();
  b.click(b.element("#start"));
  nlohmann::json done = waitFor(
      b,
      "const d = document.getElementById('burn').dataset;"
      "const r = document.getElementById('result');"
      "return d.uploadSeconds ? d.uploadSeconds : (r.hidden ? null : 'failed: ' + r.textContent)",
      600000);
  double seconds = since(start);
  if (!done.is_string() || done.get<std::string>().rfind("failed", 0) == 0) {
    std::fprintf(stderr, "webclient_bench: the browser's upload failed: %s\n", done.dump().c_str());
    return -1;
  }
  // No disc in the lab: the job waits for one and is cancelled.
  waitFor(b, "return document.getElementById('burn').dataset.followedJob || null", 60000);
  b.click(b.element("#cancel"));
  waitFor(b, "return document.getElementById('result').hidden ? null : true", 60000, 100);
  return seconds;
}

double ardburnRound(e2e::Instance& instance, const std::string& folder) {
  Clock::time_point start = Clock::now();
  e2e::ProgramResult r = e2e::runProgram(
      {instance.prefix() + "/bin/ardburn", "--port", std::to_string(instance.port()), "upload", folder},
      instance.environment(), "", 600);
  double seconds = since(start);
  if (r.status != 0) {
    std::fprintf(stderr, "webclient_bench: ardburn failed:\n%s\n", r.output.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Figures f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long long v = std::atoll(argv[i + 1]);
    if (a == "--mib")
      f.mib = v;
    else if (a == "--files")
      f.files = static_cast<int>(v);
    else if (a == "--runs")
      f.runs = static_cast<int>(v);
  }
  f.mib = std::max(1LL, f.mib);
  f.files = std::max(1, f.files);
  f.runs = std::max(1, f.runs);
  if (e2e::installPrefix().empty()) {
    std::printf("webclient_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/chromedriver", X_OK) != 0) {
    std::printf("webclient_bench: chromium or chromedriver is not installed; skipped\n");
    return 77;
  }
  e2e::InstanceOptions options;
  options.config = {"maxMBytesInSpoolDir=2000000", "maxMBytesPerSession=1000000", "reservedMBytes=0",
                    "ejectOnReservation=off", "waitForCD=10"};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "webclient_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  std::string folder = instance.root() + "/Ordner 200";
  makeFolder(folder, f);
  std::string browserDir = instance.root() + "/browser";
  std::filesystem::create_directories(browserDir);
  webe2e::Browser browser(browserDir);
  if (!browser.ok()) {
    std::fprintf(stderr, "webclient_bench: no browser: %s\n", browser.startReply().c_str());
    return 1;
  }
  browser.resize(1280, 1200);
  std::string url = "http://127.0.0.1:" + std::to_string(instance.port()) + "/burn/";

  std::vector<double> web, cli, ratios;
  for (int run = 0; run < f.runs; ++run) {
    double w = 0, c = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side + run) % 2 == 0)
        w = browserRound(browser, url, folder);
      else
        c = ardburnRound(instance, folder);
    }
    if (w <= 0 || c <= 0) return 1;
    web.push_back(w);
    cli.push_back(c);
    ratios.push_back(c / w);
  }
  double mib = static_cast<double>(f.mib);
  double bestWeb = *std::min_element(web.begin(), web.end());
  double bestCli = *std::min_element(cli.begin(), cli.end());
  std::sort(ratios.begin(), ratios.end());
  std::printf("folder of %lld MiB in %d files, %d rounds\n", f.mib, f.files, f.runs);
  std::printf("  ardburn upload:          %8.1f MiB/s (best %.2f s)\n", mib / bestCli, bestCli);
  std::printf("  web client in chromium:  %8.1f MiB/s (best %.2f s)\n", mib / bestWeb, bestWeb);
  std::printf("  ratio web/ardburn:       %8.2f (goal >= 0.50), median of rounds %.2f\n", bestCli / bestWeb,
              ratios[ratios.size() / 2]);
  return 0;
}
