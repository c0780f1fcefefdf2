// A throw-away installation for the recording steps: a temporary tree
// with the configuration, spool and log directories, a fake /etc, /dev and
// /proc, and a bin folder for tool stand-ins; a connection object whose
// replies are collected from the other end of a socket pair; the calling
// thread holds writer 0. Everything is removed again after each test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Captures.h"
#include "DaemonTree.h"
#include "TestFiles.h"
#include "common/Directory.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "recording/Job.h"
#include "recording/ServerPro.h"
#include "store/Session.h"
#include "store/Store.h"

namespace rectest {

using testsupport::linesOf;
using testsupport::writeFile;

inline std::string readFile(const std::string& path) { return testsupport::readFileIf(path).value_or("<missing>"); }

// Everything the daemon sends to the client, line by line.
class ReplyCollector {
 public:
  explicit ReplyCollector(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~ReplyCollector() { stop(); }

  // Closes the socket and waits for the reader.
  void stop() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
      fd_ = -1;
    }
  }
  // A line from the client (cancel, ...).
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that begin with prefix.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  bool has(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  void loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }

  int fd_;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<testsupport::DaemonTree>("ardrec",
                                                      std::initializer_list<const char*>{"etc", "dev", "proc"});
    root = tree_->root();
    writeFile(path("etc/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
    writeFile(path("etc/group"), "root:x:0:\n");
  }

  void TearDown() override {
    for (int i = 0; i < kMaxWriters; ++i) {
      WriterState& w = writerTable().at(i);
      w.ownerThread = 0;
      w.ownerConnection = 0;
      w.state = kFree;
      w.percent = 0;
      w.medium = MediumInfo();
    }
    tree_.reset();
  }

  std::string path(const std::string& relative) const { return root + "/" + relative; }

  // A shell-script stand-in for an external program in bin/.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = path("bin/" + name);
    testsupport::writeScript(p, body);
    return p;
  }

  Config& load(const std::string& mainFile) {
    writeFile(path("conf/config"), mainFile);
    return Config::load("");
  }

  std::unique_ptr<testsupport::DaemonTree> tree_;
  std::string root;
};

// An installation with a connection (a ServerPro over a socket pair) that
// holds writer 0, and a spool store; job() is the steps' context there.
class Connection : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    if (HasFatalFailure()) return;
  }

  void TearDown() override {
    forgetJobs();
    server.reset();
    if (replies) replies->stop();
    replies.reset();
    Installation::TearDown();
  }

  // extra, then every tool path pointing at bin/<tool> unless extra sets
  // it; simulation is on, so the simulation paths are the ones used.
  std::string toolConfig(const std::string& extra = "") {
    std::string text = extra + "\nsimulation on\n";
    const char* keys[][2] = {{"cdrecordSimulationPath", "cdrecord"},
                             {"cdrdaoSimulationPath", "cdrdao"},
                             {"growisofsSimulationPath", "growisofs"},
                             {"dvd+rw-formatSimulationPath", "dvd+rw-format"},
                             {"dvd+rw-mediainfoPath", "dvd+rw-mediainfo"},
                             {"mkisofsInternalPath", "mkisofs"},
                             {"verifySimulationPath", "ARDverify"},
                             {"setSchedulerPath", "setScheduler"},
                             {"rootGatePath", "ARDrootGate"}};
    for (auto& k : keys) {
      std::string key = std::string(k[0]) + " ";
      if (("\n" + extra).find("\n" + key) != std::string::npos) continue;
      text += key + path(std::string("bin/") + k[1]) + "\n";
    }
    return text;
  }

  // Writer 0 at address 0,1,0 with its device file dev/sr1, writing CDs
  // and DVDs; its reading speed item exists.
  Writer testWriter(const char* device = "0,1,0", const char* raw = "dev/sr1") {
    Writer w;
    w.device = device;
    w.key = "device.TEST-1";
    w.rawDevice = String(path(raw));
    w.displayName = "TEST WRITER";
    w.speed = {16, 8, 4, 0, 2, 2, 2, 2};
    return w;
  }

  // Loads the configuration, sets the writers (writer 0 is the caller's)
  // and opens the connection with an empty session.
  void open(const std::string& mainFile, std::vector<Writer> writers) {
    // A session refers to the store it came from: close both before the
    // store is replaced.
    forgetJobs();
    server.reset();
    if (replies) replies->stop();
    // What the stand-ins of an earlier case recorded (files directly in root).
    for (const std::string& name : sys::entriesOf(root)) {
      struct stat st {};
      std::string file = root + "/" + name;
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
    }
    load(mainFile);
    for (size_t i = 0; i < writers.size(); ++i)
      if (writers[i].imageFile.isEmpty())
        writers[i].imageFile = String(path("spool/cdimage" + std::to_string(i) + ".iso"));
    config().setWriters(writers);
    Store::Settings settings;
    settings.spoolDir = path("spool");
    settings.imageOnTheFly = config().imageOnTheFly();
    installStore(std::make_unique<Store>(settings));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    serverFd_ = sys::Fd(fds[0]);
    replies = std::make_unique<ReplyCollector>(fds[1]);
    server = std::make_unique<ServerPro>(fds[0]);
    server->userId = "anna";
    WriterState& w = writerTable().at(0);
    w.ownerThread = static_cast<int>(sys::threadId());
    w.ownerConnection = server->connectionNo;
    w.state = kReserved;
    w.percent = 0;
    w.burnFree = true;
    w.medium = MediumInfo();
  }

  // A session with a data track holding the given files (name, contents).
  void dataSession(const std::vector<std::pair<std::string, std::string>>& files, const char* id = "s1") {
    std::unique_ptr<Session> s = store().openSlot(server->connectionNo, "anna", id, true);
    for (const auto& [name, text] : files) {
      s->startFile(name.c_str());
      s->appendToFile(text.data(), text.size());
      s->endFile(-1, 0);
    }
    server->session.reset(s.release());
  }

  // The track directory the session's data lives in.
  std::string firstTrack() {
    server->session->prepareForBurn();
    return server->session->nextTrack().str();
  }

  MediumInfo& medium() { return writerTable().at(0).medium; }

  // A step context on writer (which the connection holds), made from the
  // connection's fields as they stand; it lives until the connection goes.
  // Any thread may ask for one.
  Job& job(int writer = 0) {
    std::lock_guard lock(jobsMutex_);
    return jobs_.emplace_back(server->jobOn(writer));
  }

  // The message of the Exception the step throws, "<none>" when none.
  template <typename F>
  std::string failureOf(F&& step) {
    try {
      step();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "<none>";
  }
  WriterState& writer() { return writerTable().at(0); }

  std::unique_ptr<ReplyCollector> replies;
  std::unique_ptr<ServerPro> server;

 private:
  void forgetJobs() {
    std::lock_guard lock(jobsMutex_);
    jobs_.clear();
  }

  sys::Fd serverFd_;
  std::mutex jobsMutex_;  // guards jobs_
  std::deque<Job> jobs_;
};

// A script that records its arguments (one per line) in file and then runs
// body.
inline std::string recordingBody(const std::string& file, const std::string& body) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file + "'\n" + body;
}

}  // namespace rectest
