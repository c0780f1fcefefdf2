#include "SimHarness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace simtest {

namespace fs = std::filesystem;

std::vector<std::string> Result::lines() const {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\n' || c == '\r' || c == '\b') {
      lines.push_back(current);
      if (c == '\b') {
        size_t n = 0;
        while (i < out.size() && out[i] == '\b') {
          ++n;
          ++i;
        }
        --i;
        current.resize(current.size() > n ? current.size() - n : 0);
        continue;
      }
      current.clear();
      if (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Proc::Proc(const Command& cmd) : input_(cmd.input), separate_(cmd.separate) {
  int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      (cmd.separate && ::pipe2(errPipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, cmd.inputFd >= 0 ? cmd.inputFd : inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, cmd.outputFd >= 0 ? cmd.outputFd : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, cmd.separate ? errPipe[1] : outPipe[1], 2);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : cmd.env)
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), cmd.env.begin(), cmd.env.end());
  std::vector<char*> envp, argv;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + cmd.argv[0] + ": " + std::strerror(rc));
  }
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  setNonBlocking(in_);
  if (cmd.inputFd >= 0 || input_.empty()) {
    ::close(in_);
    in_ = -1;
  }
}

Proc::~Proc() {
  if (pid_ > 0 && result_.status < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void Proc::kill(int sig) {
  if (pid_ > 0 && result_.status < 0) ::kill(pid_, sig);
}

void Proc::pump(double timeout, const std::string* until) {
  double deadline = now() + timeout;
  while (out_ >= 0 || err_ >= 0) {
    if (until && result_.out.find(*until) != std::string::npos) return;
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
    double left = deadline - now();
    if (left <= 0) {
      result_.timedOut = true;
      return;
    }
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_) {
        ssize_t n = ::write(in_, input_.data() + written_, input_.size() - written_);
        if (n > 0) written_ += static_cast<size_t>(n);
        if (n < 0 || written_ == input_.size()) {
          ::close(in_);
          in_ = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_ ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(p.fd);
        (p.fd == out_ ? out_ : err_) = -1;
      }
    }
  }
}

std::string Proc::readUntil(const std::string& text, double timeout) {
  pump(timeout, &text);
  return result_.out;
}

Result Proc::wait(double timeout) {
  double deadline = now() + timeout;
  pump(timeout, nullptr);
  if (result_.timedOut) return result_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (now() > deadline) {
      result_.timedOut = true;
      return result_;
    }
    ::usleep(10000);
  }
  result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  return result_;
}

Result run(const Command& cmd) {
  Proc p(cmd);
  Result r = p.wait(cmd.timeout);
  return r;
}

const char* Tools::ardsim() { return ARDSIM_BIN; }
const char* Tools::cdrecord() { return CDRECORD_BIN; }
const char* Tools::cdrdao() { return CDRDAO_BIN; }
const char* Tools::growisofs() { return GROWISOFS_BIN; }
const char* Tools::dvdFormat() { return DVDFORMAT_BIN; }
const char* Tools::mediaInfo() { return MEDIAINFO_BIN; }
const char* Tools::mkisofs() { return MKISOFS_BIN; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

bool exists(const std::string& path) { return fs::exists(path); }

::testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                       << ", first difference at byte " << i;
}

long long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void LabTest::SetUp() {
  char tmpl[] = "/tmp/ardsim-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ardsim({"init"});
}

void LabTest::TearDown() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Command LabTest::command(const char* program, std::vector<std::string> args) const {
  Command c;
  c.argv.push_back(program);
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"ARDSIM_DIR=" + lab(), std::string("MKISOFS=") + Tools::mkisofs(), "LC_ALL=C"};
  c.cwd = dir_;
  return c;
}

Result LabTest::ardsim(std::vector<std::string> args, bool expectFailure) {
  Result r = run(command(Tools::ardsim(), std::move(args)));
  if (!expectFailure) {
    EXPECT_EQ(r.status, 0) << r.out;
  }
  return r;
}

Result LabTest::tool(const char* program, std::vector<std::string> args, const std::string& input) {
  Command c = command(program, std::move(args));
  c.input = input;
  return run(c);
}

std::string LabTest::statusLine(int n) {
  Result r = ardsim({"status"});
  std::istringstream in(r.out);
  std::string line;
  std::string prefix = std::to_string(n) + " dev=";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

std::string LabTest::makeTree(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  std::string root = scratch(name);
  fs::create_directories(root);
  for (const auto& [path, content] : files) writeFile(root + "/" + path, content);
  return root;
}

std::string LabTest::makeImage(const std::string& name, const std::string& folder,
                               std::vector<std::string> extra) {
  std::string image = scratch(name);
  std::vector<std::string> args{"-quiet", "-R", "-J", "-o", image};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(folder);
  Result r = run(command(Tools::mkisofs(), args));
  EXPECT_EQ(r.status, 0) << r.out;
  return image;
}

Result LabTest::burnImage(int n, const std::string& image, std::vector<std::string> options) {
  long blocks = fileSize(image) / 2048;
  std::vector<std::string> args{"dev=0," + std::to_string(n) + ",0", "gracetime=2"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"speed=8", "-v", "tsize=" + std::to_string(blocks) + "s", "-waiti"});
  if (blocks < 512) args.push_back("padsize=" + std::to_string(512 - blocks) + "s");
  args.insert(args.end(), {"-data", "-"});
  Command c = command(Tools::cdrecord(), args);
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  c.inputFd = fd;
  Result r = run(c);
  ::close(fd);
  return r;
}

std::string LabTest::isoList(const std::string& file, long start) {
  std::vector<std::string> args{"-l", "-R", "-i", file};
  if (start > 0) args.insert(args.end(), {"-T", std::to_string(start)});
  Command c = command(Tools::isoinfo, args);
  c.separate = true;
  return run(c).out;
}

std::string LabTest::isoExtract(const std::string& file, const std::string& path, long start) {
  std::vector<std::string> args{"-R", "-i", file, "-x", path};
  if (start > 0) args.insert(args.end(), {"-T", std::to_string(start)});
  Command c = command(Tools::isoinfo, args);
  c.separate = true;
  return run(c).out;
}

std::pair<long, long> LabTest::msinfo(int n) {
  Result r = tool(Tools::cdrecord(), {"dev=0," + std::to_string(n) + ",0", "-msinfo"});
  // The numbers come after wodim's warning about the pseudo-SCSI address.
  for (const std::string& line : r.lines()) {
    long s = -1, nwa = -1;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%ld,%ld%c", &s, &nwa, &rest) == 2) return {s, nwa};
  }
  return {-1, -1};
}

}  // namespace simtest
