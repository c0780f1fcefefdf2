// Shared pieces of the burn job tests: an instance on the drive lab, a
// protocol connection with an open session, uploads, and looks at the lab's
// discs and the daemon's statistics.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "TestFiles.h"

namespace burntest {

using testsupport::linesOf;
using testsupport::readFile;

inline int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class BurnTest : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    o.config.push_back("waitForCD=" + std::to_string(reservationMinutes));
    // The lab's trays stay where the test put them unless a test wants the
    // tray opened for the user.
    o.config.push_back(std::string("ejectOnReservation=") + (ejectOnReservation ? "on" : "off"));
    return o;
  }
  int reservationMinutes = 10;
  bool ejectOnReservation = false;

  void SetUp() override {
    InstanceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  }

  void sim(const std::vector<std::string>& args) {
    e2e::ProgramResult r = instance().ardsim(args);
    ASSERT_EQ(r.status, 0) << "ardsim failed:\n" << r.output;
  }
  std::string simStatus() { return instance().ardsim({"status"}).output; }

  // A greeted connection (protocol 4) with a new session.
  std::unique_ptr<e2e::Connection> session() {
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    e2e::Reply hello = c->greeting();
    EXPECT_TRUE(hello.ok()) << hello.dump();
    EXPECT_TRUE(c->command("setProtocol 4").ok());
    e2e::Reply made = c->command("newSession");
    EXPECT_TRUE(made.ok()) << made.dump();
    return c;
  }

  // Stores a file in the open session's data track.
  static void upload(e2e::Connection& c, const std::string& name, const std::string& content) {
    ASSERT_TRUE(c.sendLine("putFile " + name + " " + std::to_string(content.size()) + " 644 0"));
    ASSERT_TRUE(c.sendBytes(content));
    e2e::Reply stored = c.readReply();
    ASSERT_TRUE(stored.ok()) << stored.dump();
  }

  // A session holding one file with a text found nowhere else.
  std::unique_ptr<e2e::Connection> sessionWith(const std::string& marker) {
    auto c = session();
    upload(*c, "readme.txt", "ardentis burn test " + marker + "\n");
    return c;
  }

  // Reads intermediate lines until one starts with prefix; false when the
  // reply ended or nothing came in time. The lines read go to seen.
  static bool readUntil(e2e::Connection& c, const std::string& prefix, std::vector<std::string>& seen,
                        int timeoutMs = 60000) {
    for (;;) {
      std::optional<std::string> line = c.readLine(timeoutMs);
      if (!line) return false;
      seen.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return true;
      if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) return false;
    }
  }

  // The lab drives whose disc holds text (device files and ejected discs).
  std::vector<std::string> discsHolding(const std::string& text) {
    std::vector<std::string> found;
    for (int n = 0; n < 8; ++n) {
      std::string dev = instance().labDir() + "/dev/sr" + std::to_string(n);
      if (readFile(dev).find(text) != std::string::npos) found.push_back(dev);
      std::string ejected = instance().labDir() + "/drives/" + std::to_string(n) + "/ejected";
      e2e::ProgramResult list = e2e::runProgram({"/usr/bin/grep", "-rlF", "--", text, ejected});
      if (list.status == 0)
        for (const std::string& file : linesOf(list.output)) found.push_back(file);
    }
    return found;
  }

  // The "track=" lines of every disc in the lab, in the drives and ejected.
  std::vector<std::vector<std::string>> discTracks() {
    std::vector<std::vector<std::string>> discs;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(instance().labDir() + "/drives", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "medium.conf") continue;
      std::vector<std::string> tracks;
      for (const std::string& line : linesOf(readFile(it->path().string())))
        if (line.rfind("track=", 0) == 0) tracks.push_back(line.substr(6));
      if (!tracks.empty()) discs.push_back(tracks);
    }
    return discs;
  }

  std::vector<std::string> sessionsLines() { return linesOf(readFile(instance().logDir() + "/sessions")); }

  bool waitForLog(const std::string& text, int timeoutMs = 30000) { return instance().waitForLog(text, timeoutMs); }
  // Waits until the log holds text at least count times.
  bool waitForLogCount(const std::string& text, int count, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      if (countOf(instance().log(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // ardsim for clean-up steps that may find nothing to do.
  void simQuietly(const std::vector<std::string>& args) { instance().ardsim(args); }
};

// One writer with write protection; discs stay in the drive after a job.
class UserIdTest : public BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "1", "--readers", "0"};
    o.config.push_back("ejectOnDone=off");
    o.config.push_back("writeProtection=on");
    return o;
  }
};

}  // namespace burntest
