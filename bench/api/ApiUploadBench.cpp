// Upload through the web API against upload through the protocol, in the
// same run on the same daemon: the same file of N MiB (1 GiB by default)
// sent by curl as one PUT into an account's session, and by ardburn's
// upload into another session of the same account. Both are whole
// programs started for each upload, both log in (Basic for curl, the
// protocol's login for ardburn), and each upload is checked to have
// arrived whole in the spool. The two take turns for several rounds, each
// round starting with the other one. Printed: the best round of each with
// their ratio, the median of the rounds' ratios, and the daemon's resident
// memory growth while the API uploads ran.
// Needs ARD_PREFIX (exit 77 without).
//
//   api_upload_bench [--mib N] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Harness.h"
#include "MemoryWatch.h"
#include "config/Accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A file of mib MiB of varied bytes.
bool makeFile(const std::string& path, long long mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7919 >> 3);
  bool ok = true;
  for (long long n = 0; n < mib && ok; ++n)
    ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
  return ::close(fd) == 0 && ok;
}

// Bytes per second of the program's run, or 0 when it failed or the file
// did not arrive whole at stored.
double rate(const std::vector<std::string>& argv, const std::string& stored, long long bytes, const char* what) {
  ::sync();
  auto start = Clock::now();
  e2e::ProgramResult r = e2e::runProgram(argv, {}, "", 1800);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", what, r.status, r.output.c_str());
    return 0;
  }
  if (fileSize(stored) != bytes) {
    std::fprintf(stderr, "%s: %lld of %lld bytes reached the spool\n", what, fileSize(stored), bytes);
    return 0;
  }
  return static_cast<double>(bytes) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 1024;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::max(1LL, std::atoll(argv[i + 1]));
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (e2e::installPrefix().empty()) {
    std::printf("api_upload_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  e2e::InstanceOptions options;
  options.config = {"maxMBytesInSpoolDir=2000000", "maxMBytesPerSession=1000000", "reservedMBytes=0"};
  options.accounts = "alice:" + Accounts::hashPassword("secret").str() + ":\n";
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "api_upload_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  std::string file = instance.root() + "/big.bin";
  std::string passwordFile = instance.root() + "/password";
  if (!makeFile(file, mib) || e2e::runProgram({"/bin/sh", "-c", "echo secret > " + passwordFile}).status != 0) {
    std::fprintf(stderr, "api_upload_bench: cannot make the files to upload\n");
    return 1;
  }
  long long bytes = mib << 20;
  std::string base = "http://127.0.0.1:" + std::to_string(instance.port());
  std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-f", "-u", "alice:secret", "-o", "/dev/null"};
  std::vector<std::string> made = curl;
  made.insert(made.end(), {"-X", "POST", "-d", R"({"id": "viaapi"})", base + "/api/v1/sessions"});
  if (e2e::ProgramResult r = e2e::runProgram(made); r.status != 0) {
    std::fprintf(stderr, "api_upload_bench: cannot make the API's session: %s\n", r.output.c_str());
    return 1;
  }
  std::vector<std::string> put = curl;
  put.insert(put.end(), {"-T", file, base + "/api/v1/sessions/viaapi/files/big.bin"});
  std::vector<std::string> ardburn = {instance.prefix() + "/bin/ardburn",
                                      "--port",
                                      std::to_string(instance.port()),
                                      "--user",
                                      "alice",
                                      "--password-file",
                                      passwordFile,
                                      "--session",
                                      "viaclient",
                                      "upload",
                                      file};

  std::vector<double> api, protocol, ratios;
  double growth = 0;
  bool failed = false;
  for (int round = 0; round < runs; ++round) {
    double a = 0, p = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        p = rate(ardburn, instance.spoolDir() + "/alice-viaclient/track001/big.bin", bytes, "ardburn upload");
      } else {
        bench::MemoryWatch watch(instance.pid());
        a = rate(put, instance.spoolDir() + "/alice-viaapi/track001/big.bin", bytes, "curl PUT");
        growth = std::max(growth, watch.growthMiB());
      }
    }
    if (a <= 0 || p <= 0) failed = true;
    api.push_back(a);
    protocol.push_back(p);
    ratios.push_back(p > 0 ? a / p : 0);
  }
  double bestApi = *std::max_element(api.begin(), api.end());
  double bestProtocol = *std::max_element(protocol.begin(), protocol.end());
  std::printf(
      "upload of %lld MiB: best through the API with curl %.0f MB/s, best through the protocol with ardburn "
      "%.0f MB/s, ratio %.2f; median of %d ratios %.2f (target >= 0.80)\n",
      mib, bestApi / 1e6, bestProtocol / 1e6, bestProtocol > 0 ? bestApi / bestProtocol : 0, runs, median(ratios));
  std::string each;
  for (int i = 0; i < runs; ++i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%.0f/%.0f", i ? " " : "", api[static_cast<size_t>(i)] / 1e6,
                  protocol[static_cast<size_t>(i)] / 1e6);
    each += buf;
  }
  std::printf("  rounds, curl/ardburn MB/s: %s\n", each.c_str());
  // The upload alone, as a visit makes it: logged in before, with its
  // token (the password's hashing is memory-hard and belongs to the login).
  std::vector<std::string> login = {
      "/usr/bin/curl",       "-sS", "-f", "-X", "POST", "-d", R"({"user": "alice", "password": "secret"})",
      base + "/api/v1/login"};
  e2e::ProgramResult visit = e2e::runProgram(login);
  size_t at = visit.output.find("\"token\":\"");
  std::string token = at == std::string::npos ? std::string() : visit.output.substr(at + 9, 32);
  double uploadGrowth = 0;
  if (token.size() == 32) {
    std::vector<std::string> tokenPut = {"/usr/bin/curl",
                                         "-sS",
                                         "-f",
                                         "-o",
                                         "/dev/null",
                                         "-H",
                                         "Authorization: Bearer " + token,
                                         "-T",
                                         file,
                                         base + "/api/v1/sessions/viaapi/files/big.bin"};
    bench::MemoryWatch watch(instance.pid());
    if (rate(tokenPut, instance.spoolDir() + "/alice-viaapi/track001/big.bin", bytes, "curl PUT with a token") <= 0)
      failed = true;
    uploadGrowth = watch.growthMiB();
  } else {
    std::fprintf(stderr, "api_upload_bench: no token: %s\n", visit.output.c_str());
    failed = true;
  }
  std::printf(
      "daemon resident memory growth during an API upload of %lld MiB with a token: %.1f MiB "
      "(target < 16 MiB); during the rounds above, each with a login by HTTP Basic: %.1f MiB\n",
      mib, uploadGrowth, growth);
  instance.stop();
  return failed ? 1 : 0;
}
