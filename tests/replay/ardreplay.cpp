// ardreplay: a stand-in for a recording tool that prints what the real
// tool printed, as recorded in a transcript (tests/data/realtools/), with
// a real tool's pacing, and exits with the status the real tool had.
//
//   ardreplay [options] TRANSCRIPT...
//     --status N        exit status (default: the last transcript's
//                       "# exit status: N" line, else 0)
//     --delay MS        pause before each line (default 3)
//     --progress-cr     end progress lines with a carriage return only, as
//                       the tools do on a terminal ("Track 01: ...",
//                       "x/y (p%) ...", "Wrote x of y MB ...")
//     --stderr          print on standard error instead of standard output
//     --drain           read standard input to its end (a writer's data)
//                       before exiting, as the real tool reads its track
//     --cut BYTES       stop after that many bytes of output (a transcript
//                       cut in the middle of a line)
//
// The leading "# key: value" lines of a transcript describe it and are not
// printed. Several transcripts are printed one after the other.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Transcript {
  std::vector<std::string> lines;
  int status = 0;
};

bool readTranscript(const std::string& path, Transcript& t) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header && line.rfind("# ", 0) == 0) {
      if (line.rfind("# exit status: ", 0) == 0) t.status = std::atoi(line.c_str() + 15);
      continue;
    }
    header = false;
    t.lines.push_back(line);
  }
  return true;
}

bool isProgress(const std::string& line) {
  size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos) return false;
  if (line.compare(p, 6, "Track ") == 0 && line.find(" MB written") != std::string::npos) return true;
  if (line.compare(p, 6, "Wrote ") == 0 && line.find(" MB") != std::string::npos) return true;
  // growisofs: "  1605632/4700372992 ( 0.0%) @0.0x, remaining ..."
  return line[p] >= '0' && line[p] <= '9' && line.find('/') != std::string::npos &&
         line.find("%)") != std::string::npos;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void usage() {
  std::fputs(
      "usage: ardreplay [--status N] [--delay MS] [--progress-cr] [--stderr] [--drain] [--cut BYTES] "
      "TRANSCRIPT...\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int status = -1;
  long delayMs = 3;
  bool progressCr = false;
  bool toStderr = false;
  bool drain = false;
  long long cut = -1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--status")
      status = std::atoi(value());
    else if (a == "--delay")
      delayMs = std::atol(value());
    else if (a == "--progress-cr")
      progressCr = true;
    else if (a == "--stderr")
      toStderr = true;
    else if (a == "--drain")
      drain = true;
    else if (a == "--cut")
      cut = std::atoll(value());
    else if (a.rfind("--", 0) == 0)
      usage();
    else
      files.push_back(a);
  }
  if (files.empty()) usage();

  std::thread reader;
  if (drain) {
    reader = std::thread([] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
      }
    });
  }

  int fd = toStderr ? 2 : 1;
  int lastStatus = 0;
  long long written = 0;
  bool stop = false;
  for (const std::string& file : files) {
    Transcript t;
    if (!readTranscript(file, t)) {
      std::fprintf(stderr, "ardreplay: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return 2;
    }
    lastStatus = t.status;
    for (const std::string& line : t.lines) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      std::string text = line + (progressCr && isProgress(line) ? "\r" : "\n");
      if (cut >= 0 && written + static_cast<long long>(text.size()) > cut) {
        text.resize(static_cast<size_t>(cut - written));
        stop = true;
      }
      writeAll(fd, text.data(), text.size());
      written += static_cast<long long>(text.size());
      if (stop) break;
    }
    if (stop) break;
  }
  if (reader.joinable()) reader.join();
  return status >= 0 ? status : lastStatus;
}
