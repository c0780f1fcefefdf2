// Upload speed of the installed daemon against plain baselines measured in
// the same run on the same machine and file system:
//  - uploads in 1 MiB putFileContinue pieces over loopback, one client and
//    several at once, each waiting for every reply, and one client with
//    replies outstanding as ardburn uploads, against the same bytes sent in
//    the same pieces through a plain loopback socket into a file;
//  - the same upload through ardburn's client library over the TLS port
//    against the plain port (both with replies outstanding, as ardburn);
//  - the daemon's resident memory while it takes them;
//  - putTrack mp3 of a long MP3 against mpg123 decoding the file into a file.
// Both sides of a comparison do the same work: every byte goes into a new
// file on the same file system and is checked to have arrived there (the
// decoded track must be as long as mpg123's own file). The two sides take
// turns for several rounds, each round starting with the other one, so that
// a busy moment of the machine hurts neither side alone. Printed: the best
// round of each side with their ratio, and the median of the rounds' ratios.
// Needs ARD_PREFIX (exit 77 without).
//
//   upload_bench [--mib N] [--clients K] [--mp3-seconds S (0: none)] [--runs R] [--window W]
//                [--tls-only 1 (only the TLS comparison)]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchCertificate.h"
#include "Client.h"
#include "Harness.h"
#include "MemoryWatch.h"
#include "TestFiles.h"
#include "common/Directory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Figures {
  long long mib = 1024;
  int clients = 8;
  int mp3Seconds = 600;
  int runs = 7;
  // Pieces ardburn has on their way before it reads their replies.
  int window = 4;
  bool tlsOnly = false;
};

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> entries(const std::string& dir) { return sys::entriesOf(dir); }

// --- the plain baseline: a socket into a file ------------------------------------

// Listens on loopback; each connection's bytes go into a new file of dir,
// and one byte goes back when `expect` bytes are in the file.
class PlainSink {
 public:
  PlainSink(const std::string& dir, long long expect) : dir_(dir), expect_(expect) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) failed_ = true;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PlainSink() { ::close(fd_); }
  int port() const { return port_; }
  bool failed() const { return failed_; }

  // Serves k connections, each on its own thread.
  std::vector<std::thread> serve(int k) {
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      threads.emplace_back([this, conn, i] {
        std::string path = dir_ + "/plain" + std::to_string(i);
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> buf(kPiece);
        long long got = 0;
        bool ok = out >= 0;
        while (ok && got < expect_) {
          ssize_t n = ::read(conn, buf.data(), static_cast<size_t>(std::min<long long>(expect_ - got, kPiece)));
          if (n <= 0) break;
          for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) ok = false;
            done += w;
          }
          got += n;
        }
        struct stat st {};
        if (!ok || got != expect_ || ::fstat(out, &st) != 0 || st.st_size != expect_) {
          std::fprintf(stderr, "plain sink: %lld of %lld bytes reached %s\n", static_cast<long long>(st.st_size),
                       expect_, path.c_str());
          failed_ = true;
        }
        ::close(out);
        char ack = 'k';
        (void)!::write(conn, &ack, 1);
        ::close(conn);
        ::unlink(path.c_str());
      });
    }
    return threads;
  }

 private:
  std::string dir_;
  long long expect_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> failed_{false};
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Bytes per second of k clients sending mib MiB each through plain sockets;
// 0 when bytes went missing.
double plainRate(const std::string& dir, int k, long long mib, const std::string& piece) {
  long long bytes = mib * static_cast<long long>(kPiece);
  PlainSink sink(dir, bytes);
  std::vector<int> fds;
  for (int i = 0; i < k; ++i) fds.push_back(connectTo(sink.port()));
  std::thread acceptor([&] {
    auto threads = sink.serve(k);
    for (auto& t : threads) t.join();
  });
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int fd : fds)
    clients.emplace_back([fd, mib, &piece] {
      for (long long i = 0; i < mib; ++i) sendAll(fd, piece.data(), piece.size());
      char ack;
      (void)!::read(fd, &ack, 1);
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  auto end = Clock::now();
  acceptor.join();
  if (sink.failed()) return 0;
  return static_cast<double>(bytes) * k / seconds(start, end);
}

// --- the daemon -----------------------------------------------------------------

bool expectOK(const e2e::Reply& r, const char* what) {
  if (r.ok()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.dump().c_str());
  return false;
}

// Removing a big session takes a moment; the next measurement must not
// pay for it (the baseline removes its files before it returns, too).
void awaitEmptySpool(e2e::Instance& instance) {
  for (int i = 0; i < 3000 && !entries(instance.spoolDir()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The size of the file name in the data track of some session of the spool.
long long storedSize(e2e::Instance& instance, const std::string& name) {
  for (const auto& dir : entries(instance.spoolDir())) {
    long long size = fileSize(instance.spoolDir() + "/" + dir + "/track001/" + name);
    if (size >= 0) return size;
  }
  return -1;
}

// Bytes per second of k clients uploading mib MiB each into the daemon; 0
// when an upload failed or bytes went missing. Each client has up to
// window pieces on their way before it reads their replies (1: it waits
// for each). tag makes the file names unique.
double daemonRate(e2e::Instance& instance, int k, long long mib, const std::string& piece, int window,
                  const std::string& tag) {
  std::vector<std::unique_ptr<e2e::Connection>> conns;
  for (int i = 0; i < k; ++i) {
    auto c = instance.connect(e2e::Connection::Entry::kArdp);
    if (!expectOK(c->greeting(), "greeting") || !expectOK(c->command("newSession"), "newSession")) return 0;
    conns.push_back(std::move(c));
  }
  auto name = [&](int i) { return "big-" + tag + "-" + std::to_string(i) + ".bin"; };
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  const std::string line = "putFileContinue " + std::to_string(piece.size());
  for (int i = 0; i < k; ++i)
    clients.emplace_back([&, i, conn = conns[static_cast<size_t>(i)].get()] {
      if (!expectOK(conn->command("putFileStart " + name(i)), "putFileStart")) failed = true;
      long long replies = 0;
      for (long long n = 0; n < mib && !failed; ++n) {
        conn->sendLine(line);
        conn->sendBytes(piece);
        for (; n + 1 - replies >= window && !failed; ++replies)
          if (!expectOK(conn->readReply(), "putFileContinue")) failed = true;
      }
      for (; replies < mib && !failed; ++replies)
        if (!expectOK(conn->readReply(), "putFileContinue")) failed = true;
      if (!failed && !expectOK(conn->command("putFileEnd 644 0"), "putFileEnd")) failed = true;
    });
  for (auto& t : clients) t.join();
  auto end = Clock::now();
  long long expect = mib * static_cast<long long>(piece.size());
  for (int i = 0; i < k && !failed; ++i) {
    long long size = storedSize(instance, name(i));
    if (size != expect) {
      std::fprintf(stderr, "daemon: %lld of %lld bytes reached %s\n", size, expect, name(i).c_str());
      failed = true;
    }
  }
  for (auto& c : conns) {
    c->command("quit");  // the anonymous sessions go with them
    c->waitClosed();
  }
  awaitEmptySpool(instance);
  if (failed) return 0;
  return static_cast<double>(expect) * k / seconds(start, end);
}

// count copies of piece, for the client library's uploads.
class PieceSource : public ardclient::DataSource {
 public:
  PieceSource(const std::string& piece, long long count) : piece_(piece), size_(piece.size() * count) {}
  uint64_t size() const override { return size_; }
  size_t read(char* buffer, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - done_));
    for (size_t copied = 0; copied < n;) {
      size_t at = static_cast<size_t>((done_ + copied) % piece_.size());
      size_t take = std::min(n - copied, piece_.size() - at);
      std::memcpy(buffer + copied, piece_.data() + at, take);
      copied += take;
    }
    done_ += n;
    return n;
  }

 private:
  const std::string& piece_;
  uint64_t size_;
  uint64_t done_ = 0;
};

// Bytes per second of one upload of mib MiB through ardburn's client
// library (several pieces on their way), on the plain port or, with tls,
// on the TLS port; 0 when it failed or bytes went missing.
double clientRate(e2e::Instance& instance, int port, const std::optional<ardclient::TlsOptions>& tls, long long mib,
                  const std::string& piece, const std::string& name) {
  double rate = 0;
  try {
    ardclient::ConnectOptions o;
    o.port = std::to_string(port);
    o.tls = tls;
    ardclient::Client client(o);
    client.call({"newSession"});
    PieceSource source(piece, mib);
    auto start = Clock::now();
    client.putFile(name, source, 0644, 0);
    auto end = Clock::now();
    long long size = storedSize(instance, name);
    if (size == static_cast<long long>(source.size()))
      rate = static_cast<double>(size) / seconds(start, end);
    else
      std::fprintf(stderr, "%s: %lld of %llu bytes arrived\n", name.c_str(), size,
                   static_cast<unsigned long long>(source.size()));
    client.quit();
  } catch (const ardclient::ClientError& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
  }
  awaitEmptySpool(instance);
  return rate;
}

// The protocol and cipher of the daemon's last TLS connection, from its log.
std::string negotiated(const e2e::Instance& instance) {
  std::string log = instance.log();
  const std::string mark = "TLS connection from 127.0.0.1: ";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return "unknown";
  at += mark.size();
  return log.substr(at, log.find('\n', at) - at);
}

bool cpuHasAES() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("flags", 0) == 0) return (" " + line + " ").find(" aes ") != std::string::npos;
  return false;
}

// Seconds mpg123 takes to decode mp3 into a file; its size in size.
double mp3Baseline(const std::string& mp3, const std::string& out, long long& size) {
  auto start = Clock::now();
  e2e::ProgramResult r = e2e::runProgram({"/usr/bin/mpg123", "-q", "-r", "44100", "--stereo", "-w", out, mp3});
  auto end = Clock::now();
  size = fileSize(out);
  ::unlink(out.c_str());
  if (r.status != 0) {
    std::fprintf(stderr, "mpg123 failed: %s\n", r.output.c_str());
    return 0;
  }
  return seconds(start, end);
}

// Seconds of a putTrack mp3 of bytes up to the stored track; its size in
// size.
double mp3Daemon(e2e::Instance& instance, const std::string& bytes, long long& size) {
  std::vector<std::string> before = entries(instance.spoolDir());
  auto c = instance.connect(e2e::Connection::Entry::kArdp);
  if (!expectOK(c->greeting(), "greeting") || !expectOK(c->command("newSession"), "newSession")) return 0;
  auto start = Clock::now();
  c->sendLine("putTrack mp3 " + std::to_string(bytes.size()));
  c->sendBytes(bytes);
  bool ok = expectOK(c->readReply(600000), "putTrack");
  ok = expectOK(c->command("closeSession", 600000), "closeSession") && ok;  // ends the track
  auto end = Clock::now();
  size = -1;
  for (const auto& dir : entries(instance.spoolDir()))
    if (std::find(before.begin(), before.end(), dir) == before.end())
      size = fileSize(instance.spoolDir() + "/" + dir + "/track001.wav");
  c->command("quit");
  c->waitClosed();
  awaitEmptySpool(instance);
  return ok ? seconds(start, end) : 0;
}

std::string slurp(const std::string& path) { return testsupport::readFile(path); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of one comparison: the figures of each side, one per round.
struct Rounds {
  std::vector<double> daemon, plain;
  bool failed = false;
  // Runs both sides once, the plain one first in even rounds.
  void run(int round, const std::function<double()>& daemonSide, const std::function<double()>& plainSide) {
    double d = 0, p = 0;
    for (int turn = 0; turn < 2; ++turn) {
      ::sync();
      if ((turn == 0) == (round % 2 == 0)) {
        p = plainSide();
      } else {
        d = daemonSide();
      }
    }
    if (d <= 0 || p <= 0) failed = true;
    daemon.push_back(d);
    plain.push_back(p);
  }
  // Rates: higher is better. Times: lower is better.
  double best(const std::vector<double>& v, bool higher) const {
    return v.empty() ? 0 : higher ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
  }
  // "daemon/plain" of every round, in order.
  std::string each(double scale, const char* format) const {
    std::string text;
    for (size_t i = 0; i < daemon.size(); ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, format, daemon[i] * scale, plain[i] * scale);
      text += (text.empty() ? "" : " ") + std::string(buf);
    }
    return text;
  }
  double medianRatio() const {
    std::vector<double> r;
    for (size_t i = 0; i < daemon.size(); ++i) r.push_back(plain[i] > 0 ? daemon[i] / plain[i] : 0);
    return median(r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Figures f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long long v = std::atoll(argv[i + 1]);
    if (a == "--mib")
      f.mib = v;
    else if (a == "--clients")
      f.clients = static_cast<int>(v);
    else if (a == "--mp3-seconds")
      f.mp3Seconds = static_cast<int>(v);
    else if (a == "--runs")
      f.runs = static_cast<int>(v);
    else if (a == "--window")
      f.window = static_cast<int>(v);
    else if (a == "--tls-only")
      f.tlsOnly = v != 0;
  }
  f.runs = std::max(1, f.runs);
  f.window = std::max(1, f.window);
  if (e2e::installPrefix().empty()) {
    std::printf("upload_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  // A certificate for the TLS port, made by the openssl command.
  // Declared first, so removed last.
  BenchCertificate tlsFiles("upload-bench-tls");
  if (!tlsFiles.error.empty()) {
    std::fprintf(stderr, "upload_bench: no certificate:\n%s\n", tlsFiles.error.c_str());
    return 1;
  }
  const std::string& certificate = tlsFiles.certificate;
  const std::string& key = tlsFiles.key;
  int tlsPort = e2e::freeLoopbackPort();
  e2e::InstanceOptions options;
  options.config = {"maxMBytesInSpoolDir=2000000",
                    "maxMBytesPerSession=1000000",
                    "reservedMBytes=0",
                    "maxOpenConnections=64",
                    "maxOpenSessions=64",
                    "tlsPortNo=" + std::to_string(tlsPort),
                    "tlsCertificate=" + certificate,
                    "tlsKey=" + key};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "upload_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  std::string scratch = instance.root() + "/plain";
  ::mkdir(scratch.c_str(), 0700);
  struct stat scratchSt {
  }, spoolSt{};
  if (::stat(scratch.c_str(), &scratchSt) != 0 || ::stat(instance.spoolDir().c_str(), &spoolSt) != 0 ||
      scratchSt.st_dev != spoolSt.st_dev) {
    std::fprintf(stderr, "upload_bench: the baseline's directory is not on the spool's file system\n");
    return 1;
  }
  std::string piece(kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7919 >> 3);

  long long perClient = std::max(1LL, f.mib / f.clients);
  // A client that waits for each reply pays the round trip with every
  // piece, and on a machine slow to wake threads that alone may keep it
  // below the target; the same client with replies outstanding, as
  // ardburn uploads, shows what the daemon's own part of the path does.
  Rounds one, windowed, many, encrypted;
  ardclient::TlsOptions tls;
  tls.caFile = certificate;
  double growth = 0;
  for (int round = 0; round < f.runs; ++round) {
    bench::MemoryWatch watch(instance.pid());
    std::string tag = std::to_string(round);
    if (!f.tlsOnly) {
      one.run(
          round, [&] { return daemonRate(instance, 1, f.mib, piece, 1, tag + "-one"); },
          [&] { return plainRate(scratch, 1, f.mib, piece); });
      windowed.run(
          round, [&] { return daemonRate(instance, 1, f.mib, piece, f.window, tag + "-windowed"); },
          [&] { return plainRate(scratch, 1, f.mib, piece); });
      many.run(
          round, [&] { return daemonRate(instance, f.clients, perClient, piece, 1, tag + "-many"); },
          [&] { return plainRate(scratch, f.clients, perClient, piece); });
    }
    encrypted.run(
        round, [&] { return clientRate(instance, tlsPort, tls, f.mib, piece, "tls-" + tag + ".bin"); },
        [&] { return clientRate(instance, instance.port(), std::nullopt, f.mib, piece, "clear-" + tag + ".bin"); });
    growth = std::max(growth, watch.growthMiB());
  }
  auto mb = [](double rate) { return rate / 1e6; };
  auto report = [&](const char* what, const Rounds& r, const char* target) {
    double d = r.best(r.daemon, true), p = r.best(r.plain, true);
    std::printf(
        "%s: best daemon %.0f MB/s, best plain %.0f MB/s, ratio %.2f; median of %zu ratios %.2f "
        "(target >= %s)\n",
        what, mb(d), mb(p), p > 0 ? d / p : 0, r.daemon.size(), r.medianRatio(), target);
    std::printf("  rounds, daemon/plain MB/s: %s\n", r.each(1e-6, "%.0f/%.0f").c_str());
  };
  std::string oneWhat = "upload, 1 client, " + std::to_string(f.mib) + " MiB in 1 MiB pieces, each reply awaited";
  std::string windowedWhat = "upload, 1 client, " + std::to_string(f.mib) + " MiB in 1 MiB pieces, up to " +
                             std::to_string(f.window) + " on their way (as ardburn)";
  std::string manyWhat = "upload, " + std::to_string(f.clients) + " clients, " + std::to_string(perClient) +
                         " MiB each, each reply awaited";
  if (!f.tlsOnly) {
    report(oneWhat.c_str(), one, "0.85");
    report(windowedWhat.c_str(), windowed, "0.85");
    report(manyWhat.c_str(), many, "0.80");
  }
  std::string tlsWhat = "upload over TLS (" + negotiated(instance) + ", AES instructions " +
                        (cpuHasAES() ? "yes" : "no") + "), 1 client as ardburn, " + std::to_string(f.mib) +
                        " MiB, against the plain port";
  {
    double d = encrypted.best(encrypted.daemon, true), p = encrypted.best(encrypted.plain, true);
    std::printf(
        "%s: best TLS %.0f MB/s, best plain %.0f MB/s, ratio %.2f; median of %zu ratios %.2f "
        "(target >= 0.60)\n",
        tlsWhat.c_str(), mb(d), mb(p), p > 0 ? d / p : 0, encrypted.daemon.size(), encrypted.medianRatio());
    std::printf("  rounds, TLS/plain MB/s: %s\n", encrypted.each(1e-6, "%.0f/%.0f").c_str());
  }
  std::printf("daemon resident memory growth during the uploads: %.1f MiB (target < 16 MiB)\n", growth);
  bool worked = !one.failed && !windowed.failed && !many.failed && !encrypted.failed;

  if (f.mp3Seconds > 0) {
    // A long MP3 made with the real tools.
    std::string wav = instance.root() + "/long.wav", mp3 = instance.root() + "/long.mp3";
    e2e::runProgram({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                     std::to_string(f.mp3Seconds), "sine", "300-3000"});
    e2e::ProgramResult lame = e2e::runProgram({"/usr/bin/lame", "--quiet", "-b", "128", wav, mp3}, {}, "", 600);
    ::unlink(wav.c_str());
    if (lame.status != 0) {
      std::fprintf(stderr, "lame failed: %s\n", lame.output.c_str());
      return 1;
    }
    std::string bytes = slurp(mp3);
    Rounds mp3Rounds;
    for (int round = 0; round < f.runs; ++round) {
      long long toolSize = -1, daemonSize = -2;
      mp3Rounds.run(
          round, [&] { return mp3Daemon(instance, bytes, daemonSize); },
          [&] { return mp3Baseline(mp3, instance.root() + "/decoded.wav", toolSize); });
      if (toolSize != daemonSize) {
        std::fprintf(stderr, "the daemon's track has %lld bytes, mpg123's file %lld\n", daemonSize, toolSize);
        mp3Rounds.failed = true;
      }
    }
    double d = mp3Rounds.best(mp3Rounds.daemon, false), t = mp3Rounds.best(mp3Rounds.plain, false);
    std::printf(
        "putTrack mp3 of %d s (%zu bytes): best daemon %.2f s, best mpg123 into a file %.2f s, ratio %.2f; "
        "median of %zu ratios %.2f (target <= 1.15)\n",
        f.mp3Seconds, bytes.size(), d, t, t > 0 ? d / t : 0, mp3Rounds.daemon.size(), mp3Rounds.medianRatio());
    std::printf("  rounds, daemon/mpg123 s: %s\n", mp3Rounds.each(1, "%.2f/%.2f").c_str());
    worked = worked && !mp3Rounds.failed;
  }
  instance.stop();
  return worked ? 0 : 1;
}
