// Burning speed of the recording steps on the virtual drive lab (unlimited
// lab speed), against baselines measured in the same run on the same file
// system:
//  - a data session burnt on the fly (mkisofs sizing run, then mkisofs
//    piped into the lab's cdrecord) against Debian's genisoimage writing
//    the same image into a file (limit 1.3);
//  - the same session through the image file (limit 2.2);
//  - two writers burning a session each at once against one alone
//    (limit 1.3);
//  - while they burn, how long a look at the writer state takes (it must
//    never wait for a burn).
// Prints the figures and ratios; exit 1 when a limit is missed, 77 when the
// lab's programs are missing.
//
//   burn_bench [--mb N] [--parallel-mb N] [--runs R] [--tiny]
//
// Every figure is the best of R runs (default 3).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "recording/CdWriting.h"
#include "recording/Discovery.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/ServerPro.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Figures {
  long long mb = 600;
  long long parallelMb = 300;
  int runs = 3;
  bool tiny = false;
};

// The best of runs timings of f, each after prepare (fresh media, old files
// removed). The file system's dirty pages and the blocks freed by prepare
// are written out and discarded before the clock starts, so that neither
// the last run's write-back nor its clean-up lands in the next one.
template <typename P, typename F>
double best(int runs, P&& prepare, F&& f) {
  double result = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    ::sync();
    result = std::min(result, f());
  }
  return result;
}

std::string root;

std::string path(const std::string& relative) { return root + "/" + relative; }

bool writeText(const std::string& file, const std::string& text) {
  makeParentDirs(file);
  sys::Fd fd(sys::openFile(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return fd && sys::writeAll(fd.get(), text.data(), text.size());
}

int run(const std::string& program, const std::vector<std::string>& args, bool quiet = true) {
  Process p{String(program)};
  for (const auto& a : args) p.addArg(a);
  p.start();
  while (const char* line = p.readLine())
    if (!quiet) std::printf("  %s\n", line);
  return p.getResult();
}

// Files of 64 MB (the last one smaller) of bytes that do not compress.
std::vector<std::string> makeSource(const std::string& dir, long long mb) {
  std::vector<std::string> files;
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(42);
  for (auto& c : block) c = static_cast<char>(random());
  for (long long done = 0, n = 0; done < mb; ++n) {
    long long size = std::min<long long>(64, mb - done);
    std::string file = dir + "/part" + std::to_string(n) + ".bin";
    makeParentDirs(file);
    sys::Fd fd(sys::openFile(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (long long i = 0; i < size; ++i) {
      block[static_cast<size_t>(i)] ^= static_cast<char>(n + 1);  // every MB differs
      sys::writeAll(fd.get(), block.data(), block.size());
    }
    files.push_back(file);
    done += size;
  }
  return files;
}

// One connection burning on one writer from its own thread: the thread
// holds the writer, the replies are read and dropped.
class Burner {
 public:
  Burner(int writerIndex, const std::string& id, const std::vector<std::string>& files) : index_(writerIndex) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Exception("socketpair");
    serverFd_ = sys::Fd(fds[0]);
    clientFd_ = sys::Fd(fds[1]);
    drain_ = std::thread([fd = fds[1]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    server_ = std::make_unique<ServerPro>(fds[0]);
    WriterState& w = writerTable().at(index_);
    w.ownerThread = static_cast<int>(sys::threadId());
    w.ownerConnection = server_->connectionNo;
    w.state = kReserved;
    w.medium = MediumInfo();
    server_->userId = "bench";
    std::unique_ptr<Session> s = store().openSlot(server_->connectionNo, "bench", String(id), true);
    std::string track = s->path().str() + "/track001";
    ::mkdir(track.c_str(), 0755);
    // mkisofs follows links: one copy of the data serves every session.
    for (const auto& f : files) {
      std::string name = track + f.substr(f.rfind('/'));
      if (::symlink(f.c_str(), name.c_str()) != 0) throw Exception("symlink " + name);
    }
    server_->session.reset(s.release());
    server_->burnStartTime = std::time(nullptr);
  }

  ~Burner() {
    server_.reset();
    ::shutdown(clientFd_.get(), SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
    WriterState& w = writerTable().at(index_);
    w.ownerThread = 0;
    w.ownerConnection = 0;
    w.state = kFree;
  }

  // The medium inspection, then the timed image and write steps.
  double burn() {
    Job job = server_->jobOn(index_);
    inspection::atipQuery(job);
    server_->readTOC(job);
    auto t0 = Clock::now();
    cdwriting::run_mkisofs(job);
    auto t1 = Clock::now();
    cdwriting::writeCD(job);
    if (std::getenv("BURN_BENCH_STEPS"))
      std::printf("    steps: mkisofs %.2f s, cdrecord %.2f s\n", seconds(t0, t1), seconds(t1, Clock::now()));
    return seconds(t0, Clock::now());
  }

 private:
  int index_;
  sys::Fd serverFd_;
  sys::Fd clientFd_;
  std::thread drain_;
  std::unique_ptr<ServerPro> server_;
};

struct Lab {
  std::string tools;
  std::string helpers;
  std::string ardsim;
};

// The lab's cdrecord writing to lab drive 0 without the daemon: from an
// image file, or (image empty) from genisoimage's standard output.
double directWrite(const Lab& lab, const std::vector<std::string>& mkisofsArgs, long long extents,
                   const std::string& image) {
  auto t0 = Clock::now();
  std::unique_ptr<Process> mkisofs;
  Process cdrecord{String(lab.tools + "/cdrecord-dummy")};
  for (const char* a : {"dev=0,0,0", "gracetime=2", "speed=8", "-v"}) cdrecord.addArg(a);
  if (image.empty()) {
    mkisofs = std::make_unique<Process>(String("/usr/bin/genisoimage"));
    for (const auto& a : mkisofsArgs) mkisofs->addArg(a);
    mkisofs->start(nullptr, true);
    (void)::fcntl(mkisofs->stdoutFd(), F_SETPIPE_SZ, 1 << 20);  // as large as the daemon makes it
    cdrecord.addArg("tsize=%llds", extents);
    cdrecord.addArg("-waiti");
    cdrecord.addArg("-data");
    cdrecord.addArg("-");
    cdrecord.setInputFd(::fcntl(mkisofs->stdoutFd(), F_DUPFD_CLOEXEC, 0));
  } else {
    cdrecord.addArg("-data");
    cdrecord.addArg(image);
  }
  if (cdrecord.run() != 0) throw Exception("cdrecord-dummy failed");
  if (mkisofs) mkisofs->getResult();
  return seconds(t0, Clock::now());
}

Lab findLab() {
  Lab lab{ARD_SIM_TOOLS, ARD_HELPERS, std::string(ARD_SIM_TOOLS) + "/ardsim"};
  if (const char* prefix = std::getenv("ARD_PREFIX")) {
    std::string bin = std::string(prefix) + "/lib/ardentis/bin";
    if (pathExists(bin + "/cdrecord-dummy")) lab = {bin, bin, std::string(prefix) + "/bin/ardsim"};
  }
  return lab;
}

void configure(const Lab& lab, bool onTheFly) {
  std::string t = lab.tools + "/";
  std::string h = lab.helpers + "/";
  writeText(path("conf/config"), "simulation on\ncdrecordSimulationPath " + t + "cdrecord-dummy\nmkisofsInternalPath " +
                                     t + "mkisofs\nverifySimulationPath " + h + "ARDverify\nrootGatePath " + h +
                                     "ARDrootGate\nsetSchedulerPath " + h + "setScheduler\nimageOnTheFly " +
                                     (onTheFly ? "on" : "off") +
                                     "\nmaxMBytesInSpoolDir 100000\n"
                                     // The sessions link the sources as files of the export area.
                                     "exportDir " +
                                     path("src") +
                                     "\n"
                                     // What the reload makes of it when cdrecord knows the option.
                                     "gracetime 2\n");
  Config::load("");
  discoverWriters(config());
  installStore(std::make_unique<Store>(Store::Settings::fromConfig()));
}

// Blank CD-Rs in lab drives 0 and 1 (writers 1 and 2 after discovery). The
// discs that leave the drives are thrown away, not kept as the lab would:
// kept, every run would write into memory the machine has not used yet,
// which on some virtual machines costs more than the write itself, while
// the baseline reuses the pages of the file it replaced.
void freshMedia(const Lab& lab) {
  for (const char* drive : {"0", "1"}) {
    run(lab.ardsim, {"insert", drive, "CD-R"});
    removeTree(path("lab/drives/") + drive + "/ejected");
  }
}

// Reads the command line; nothing (after the usage line) when it is wrong.
std::optional<Figures> parseArguments(int argc, char** argv) {
  Figures f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mb" && i + 1 < argc)
      f.mb = std::atoll(argv[++i]);
    else if (a == "--parallel-mb" && i + 1 < argc)
      f.parallelMb = std::atoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      f.runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--tiny")
      f.tiny = true;
    else {
      std::fprintf(stderr, "usage: burn_bench [--mb N] [--parallel-mb N] [--runs R] [--tiny]\n");
      return std::nullopt;
    }
  }
  if (f.tiny) {
    f.mb = 16;
    f.parallelMb = 8;
    f.runs = 1;
  }
  return f;
}

// The daemon's configuration, spool, log and fake /etc below root, and the
// lab beside them.
void prepareInstallation() {
  for (const char* dir : {"conf", "log", "spool", "etc", "src"}) ::mkdir(path(dir).c_str(), 0755);
  writeText(path("etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  writeText(path("etc/group"), "root:x:0:\n");
  ::setenv("ARDserverConfig", path("conf/config").c_str(), 1);
  ::setenv("LOGDIR", path("log").c_str(), 1);
  ::setenv("SPOOLDIR", path("spool").c_str(), 1);
  ::setenv("ARDENTIS_ETC_ROOT", path("etc").c_str(), 1);
  ::setenv("ARDSIM_DIR", path("lab").c_str(), 1);
  ::setenv("ARDENTIS_DEV_ROOT", path("lab/dev").c_str(), 1);
}

struct Results {
  double baseline = 0;     // genisoimage writing the image into a file
  double directPipe = 0;   // the lab's cdrecord fed by genisoimage, without the daemon
  double directImage = 0;  // the lab's cdrecord from the image file, without the daemon
  double onTheFly = 0;
  double imageFile = 0;
  double alone = 0;     // one writer, the smaller session
  double together = 0;  // two writers at once, the smaller session each
  std::vector<double> each = std::vector<double>(2);
  std::vector<double> lookups;  // microseconds per look at the writer state
};

// The size in blocks that genisoimage -print-size gives for args.
long long imageExtents(const std::vector<std::string>& args) {
  Process size{String("/usr/bin/genisoimage")};
  size.addArg("-print-size");
  for (const auto& a : args) size.addArg(a);
  size.start(nullptr, true);
  while (size.readLine()) {
  }
  char buf[64] = {};
  ssize_t n = size.readRaw(buf, sizeof buf - 1);
  size.getResult();
  return n > 0 ? std::atoll(buf) : 0;
}

// The baselines: genisoimage into a file, and the lab's cdrecord without
// the daemon (to tell its share from the lab's).
void measureBaselines(const Lab& lab, const Figures& f, Results& r) {
  // genisoimage with the daemon's options.
  std::vector<std::string> args = {"-quiet",
                                   "-disable-deep-relocation",
                                   "-joliet",
                                   "-follow-links",
                                   "-full-iso9660-filenames",
                                   "-rational-rock",
                                   "-o",
                                   path("baseline.iso"),
                                   path("src/big")};
  run("/usr/bin/genisoimage", args);  // warm the page cache like the burns below
  auto noBaselineImage = [&] { ::unlink(path("baseline.iso").c_str()); };
  r.baseline = best(f.runs, noBaselineImage, [&] {
    auto t0 = Clock::now();
    if (run("/usr/bin/genisoimage", args) != 0) throw Exception("genisoimage failed");
    return seconds(t0, Clock::now());
  });

  std::vector<std::string> pipeArgs(args.begin(), args.end());
  pipeArgs.erase(pipeArgs.end() - 3, pipeArgs.end() - 1);  // no "-o FILE": standard output
  long long extents = imageExtents(pipeArgs);
  auto media = [&] { freshMedia(lab); };
  r.directPipe = best(f.runs, media, [&] { return directWrite(lab, pipeArgs, extents, ""); });
  run("/usr/bin/genisoimage", args);
  r.directImage = best(f.runs, media, [&] { return directWrite(lab, pipeArgs, extents, path("baseline.iso")); });
  noBaselineImage();
}

// The daemon's steps burning one session: on the fly, through the image
// file, and the smaller session alone.
void measureOneWriter(const Lab& lab, const Figures& f, const std::vector<std::string>& big,
                      const std::vector<std::string>& half, Results& r) {
  auto media = [&] { freshMedia(lab); };
  configure(lab, true);
  r.onTheFly = best(f.runs, media, [&] { return Burner(1, "otf", big).burn(); });

  configure(lab, false);
  r.imageFile = best(
      f.runs,
      [&] {
        freshMedia(lab);
        ::unlink(config().writer(1).imageFile.cString());
      },
      [&] { return Burner(1, "img", big).burn(); });
  ::unlink(config().writer(1).imageFile.cString());

  configure(lab, true);
  r.alone = best(f.runs, media, [&] { return Burner(1, "alone", half).burn(); });
}

// Two writers at once, while a third thread keeps looking at both.
void measureTwoWriters(const Lab& lab, const Figures& f, const std::vector<std::string>& half, Results& r) {
  std::atomic<bool> burning{true};
  std::thread watcher([&] {
    while (burning) {
      auto a = Clock::now();
      int sum = 0;
      for (int i = 1; i <= 2; ++i) {
        const WriterState& w = writerTable().at(i);
        sum += w.state.load() + w.percent.load() + w.fifo.load();
        sum += config().writer(i).displayName.length();
      }
      r.lookups.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      if (sum < 0) std::printf("?");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> failures(2);
  r.together = best(
      f.runs, [&] { freshMedia(lab); },
      [&] {
        auto t0 = Clock::now();
        std::vector<std::thread> writers;
        for (int k = 0; k < 2; ++k)
          writers.emplace_back([&, k] {
            try {
              r.each[static_cast<size_t>(k)] = Burner(k + 1, "par" + std::to_string(k), half).burn();
            } catch (const Exception& e) {
              failures[static_cast<size_t>(k)] = e.message.str();
            }
          });
        for (auto& t : writers) t.join();
        return seconds(t0, Clock::now());
      });
  burning = false;
  watcher.join();
  for (const auto& e : failures)
    if (!e.empty()) throw Exception("parallel burn: " + e);
}

// Prints the figures and the ratios against their limits; 1 when one is
// missed (ratios count only with the full sizes).
int report(const Figures& f, Results& r) {
  std::sort(r.lookups.begin(), r.lookups.end());
  double maxLookup = r.lookups.empty() ? 0 : r.lookups.back();
  double p99 = r.lookups.empty() ? 0 : r.lookups[r.lookups.size() * 99 / 100];

  struct Row {
    const char* what;
    double ratio;
    double limit;
  } rows[] = {
      {"on the fly / genisoimage to a file", r.onTheFly / r.baseline, 1.3},
      {"image file / genisoimage to a file", r.imageFile / r.baseline, 2.2},
      {"two writers at once / one alone", r.together / r.alone, 1.3},
  };
  std::printf("  genisoimage to a file   %8.2f s\n", r.baseline);
  std::printf("  burnt on the fly        %8.2f s (the lab's cdrecord fed by genisoimage alone: %.2f s)\n", r.onTheFly,
              r.directPipe);
  std::printf("  burnt from image file   %8.2f s (the lab's cdrecord from the image alone: %.2f s)\n", r.imageFile,
              r.directImage);
  std::printf("  one writer, %4lld MB     %8.2f s\n", f.parallelMb, r.alone);
  std::printf("  two writers at once     %8.2f s (%.2f s, %.2f s)\n", r.together, r.each[0], r.each[1]);
  std::printf("  writer state lookups    %zu during the burns, p99 %.1f us, max %.1f us\n", r.lookups.size(), p99,
              maxLookup);
  int status = 0;
  for (const auto& row : rows) {
    bool ok = row.ratio <= row.limit;
    std::printf("  %-38s %5.2f (limit %.1f)%s\n", row.what, row.ratio, row.limit, ok ? "" : "  TOO SLOW");
    if (!ok && !f.tiny) status = 1;
  }
  // A look at the writer table takes a short lock at most and a burn never
  // holds it; 50 ms leaves room for a busy machine's scheduling.
  bool quick = maxLookup < 50000;
  std::printf("  %-38s %5.1f ms (limit 50 ms)%s\n", "longest writer state lookup", maxLookup / 1000,
              quick ? "" : "  WAITED");
  if (!quick) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Figures> figures = parseArguments(argc, argv);
  if (!figures) return 2;
  const Figures& f = *figures;
  Lab lab = findLab();
  if (!pathExists(lab.tools + "/cdrecord-dummy") || !pathExists(lab.ardsim) || !pathExists("/usr/bin/genisoimage")) {
    std::printf("burn_bench: the drive lab is not built (%s)\n", lab.tools.c_str());
    return 77;
  }

  char pattern[] = "/tmp/ardburn-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  root = pattern;
  prepareInstallation();
  int status = 0;
  try {
    if (run(lab.ardsim, {"init"}) != 0 || run(lab.ardsim, {"speed", "unlimited"}) != 0)
      throw Exception("ardsim init failed");
    std::vector<std::string> big = makeSource(path("src/big"), f.mb);
    std::vector<std::string> half = makeSource(path("src/half"), f.parallelMb);
    std::printf("burn_bench: %lld MB session, %lld MB sessions in parallel, lab speed unlimited, best of %d\n", f.mb,
                f.parallelMb, f.runs);
    Results r;
    measureBaselines(lab, f, r);
    measureOneWriter(lab, f, big, half, r);
    measureTwoWriters(lab, f, half, r);
    status = report(f, r);
  } catch (const Exception& e) {
    std::printf("burn_bench: %s\n", e.message.cString());
    status = 1;
  }
  removeTree(root);
  return status;
}
