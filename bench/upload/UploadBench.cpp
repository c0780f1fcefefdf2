// Upload speed of the installed daemon against plain baselines measured in
// the same run on the same machine and file system:
//  - uploads in 1 MiB putFileContinue pieces over loopback, one client and
//    several at once, against the same bytes sent through a plain loopback
//    socket into a file;
//  - the daemon's resident memory while it takes them;
//  - putTrack mp3 of a long MP3 against mpg123 decoding the file into a file.
// Prints the figures and their ratios; needs ARD_PREFIX (exit 77 without).
//
//   upload_bench [--mib N] [--clients K] [--mp3-seconds S] [--runs R]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Figures {
  long long mib = 1024;
  int clients = 8;
  int mp3Seconds = 600;
  int runs = 3;
};

// --- the plain baseline: a socket into a file ------------------------------------

// Listens on loopback; each connection's bytes go into a file of dir, and
// one byte goes back when `expect` bytes have arrived.
class PlainSink {
 public:
  PlainSink(const std::string& dir, long long expect) : dir_(dir), expect_(expect) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PlainSink() { ::close(fd_); }
  int port() const { return port_; }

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
        while (got < expect_) {
          ssize_t n = ::read(conn, buf.data(), buf.size());
          if (n <= 0) break;
          for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) break;
            done += w;
          }
          got += n;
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

// Bytes per second of k clients sending mib MiB each through plain sockets.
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
  return static_cast<double>(bytes) * k / seconds(start, end);
}

// --- the daemon -----------------------------------------------------------------

long long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// Samples the daemon's resident size while it works.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid), base_(residentKiB(pid)), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), residentKiB(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  double growthMiB() const { return static_cast<double>(peak_ - base_) / 1024.0; }

 private:
  pid_t pid_;
  long long base_;
  std::atomic<long long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool expectOK(const e2e::Reply& r, const char* what) {
  if (r.ok()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, r.dump().c_str());
  return false;
}

// Bytes per second of k clients uploading mib MiB each into the daemon.
double daemonRate(e2e::Instance& instance, int k, long long mib, const std::string& piece) {
  std::vector<std::unique_ptr<e2e::Connection>> conns;
  for (int i = 0; i < k; ++i) {
    auto c = instance.connect(e2e::Connection::Entry::kArdp);
    if (!expectOK(c->greeting(), "greeting") || !expectOK(c->command("newSession"), "newSession")) return 0;
    conns.push_back(std::move(c));
  }
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  const std::string line = "putFileContinue " + std::to_string(piece.size());
  for (auto& c : conns)
    clients.emplace_back([&, conn = c.get()] {
      if (!expectOK(conn->command("putFileStart big.bin"), "putFileStart")) failed = true;
      for (long long i = 0; i < mib && !failed; ++i) {
        conn->sendLine(line);
        conn->sendBytes(piece);
        if (!expectOK(conn->readReply(), "putFileContinue")) failed = true;
      }
      if (!expectOK(conn->command("putFileEnd 644 0"), "putFileEnd")) failed = true;
    });
  for (auto& t : clients) t.join();
  auto end = Clock::now();
  for (auto& c : conns) c->command("quit");  // the anonymous sessions go with them
  if (failed) return 0;
  return static_cast<double>(mib) * static_cast<double>(kPiece) * k / seconds(start, end);
}

double mp3Baseline(const std::string& mp3, const std::string& out) {
  auto start = Clock::now();
  e2e::ProgramResult r = e2e::runProgram({"/usr/bin/mpg123", "-q", "-r", "44100", "--stereo", "-w", out, mp3});
  auto end = Clock::now();
  ::unlink(out.c_str());
  if (r.status != 0) std::fprintf(stderr, "mpg123 failed: %s\n", r.output.c_str());
  return seconds(start, end);
}

double mp3Daemon(e2e::Instance& instance, const std::string& bytes) {
  auto c = instance.connect(e2e::Connection::Entry::kArdp);
  if (!expectOK(c->greeting(), "greeting") || !expectOK(c->command("newSession"), "newSession")) return 0;
  auto start = Clock::now();
  c->sendLine("putTrack mp3 " + std::to_string(bytes.size()));
  c->sendBytes(bytes);
  bool ok = expectOK(c->readReply(600000), "putTrack");
  ok = expectOK(c->command("closeSession", 600000), "closeSession") && ok;  // ends the track
  auto end = Clock::now();
  c->command("quit");
  return ok ? seconds(start, end) : 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  Figures f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long long v = std::atoll(argv[i + 1]);
    if (a == "--mib") f.mib = v;
    else if (a == "--clients") f.clients = static_cast<int>(v);
    else if (a == "--mp3-seconds") f.mp3Seconds = static_cast<int>(v);
    else if (a == "--runs") f.runs = static_cast<int>(v);
  }
  if (e2e::installPrefix().empty()) {
    std::printf("upload_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  e2e::InstanceOptions options;
  options.config = {"maxMBytesInSpoolDir=2000000", "maxMBytesPerSession=1000000", "reservedMBytes=0",
                    "maxOpenConnections=64", "maxOpenSessions=64"};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "upload_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  std::string scratch = instance.root() + "/plain";
  ::mkdir(scratch.c_str(), 0700);
  std::string piece(kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7919 >> 3);

  // Each way runs several times in turn; the best run of each counts, so
  // that a busy moment of the machine hurts neither side alone.
  long long perClient = std::max(1LL, f.mib / f.clients);
  double plain1 = 0, daemon1 = 0, plainK = 0, daemonK = 0, growth = 0;
  for (int run = 0; run < f.runs; ++run) {
    ::sync();
    plain1 = std::max(plain1, plainRate(scratch, 1, f.mib, piece));
    ::sync();
    {
      MemoryWatch watch(instance.pid());
      daemon1 = std::max(daemon1, daemonRate(instance, 1, f.mib, piece));
      ::sync();
      plainK = std::max(plainK, plainRate(scratch, f.clients, perClient, piece));
      ::sync();
      daemonK = std::max(daemonK, daemonRate(instance, f.clients, perClient, piece));
      growth = std::max(growth, watch.growthMiB());
    }
  }
  auto mb = [](double rate) { return rate / 1e6; };
  std::printf("upload, 1 client, %lld MiB in 1 MiB pieces: daemon %.0f MB/s, plain socket %.0f MB/s, ratio %.2f "
              "(target >= 0.85)\n",
              f.mib, mb(daemon1), mb(plain1), plain1 > 0 ? daemon1 / plain1 : 0);
  std::printf("upload, %d clients, %lld MiB each: daemon %.0f MB/s, plain sockets %.0f MB/s, ratio %.2f "
              "(target >= 0.80)\n",
              f.clients, perClient, mb(daemonK), mb(plainK), plainK > 0 ? daemonK / plainK : 0);
  std::printf("daemon resident memory growth during the uploads: %.1f MiB (target < 16 MiB)\n", growth);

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
  double tool = 1e9, daemon = 1e9;
  for (int run = 0; run < f.runs; ++run) {
    tool = std::min(tool, mp3Baseline(mp3, instance.root() + "/decoded.wav"));
    double d = mp3Daemon(instance, bytes);
    if (d > 0) daemon = std::min(daemon, d);
  }
  std::printf("putTrack mp3 of %d s (%zu bytes): daemon %.2f s, mpg123 into a file %.2f s, ratio %.2f "
              "(target <= 1.15)\n",
              f.mp3Seconds, bytes.size(), daemon, tool, daemon / tool);
  instance.stop();
  bool worked = daemon1 > 0 && daemonK > 0 && daemon < 1e9;
  return worked ? 0 : 1;
}
