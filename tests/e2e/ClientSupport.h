// The ardburn end-to-end tests: the installed ardburn against the
// installed daemon, with a user account, a folder to upload and looks into
// the spool and the lab.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "Harness.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace clienttest {

namespace fs = std::filesystem;

using testsupport::readFile;

class ArdburnTest : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    // Minutes a reservation waits for a medium: short, so that a burn
    // that finds none fails in bounded time.
    o.config.push_back("waitForCD=2");
    return o;
  }

  void SetUp() override {
    InstanceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work_tree_ = std::make_unique<testsupport::TempTree>("ardburn-e2e");
    work_ = work_tree_->path();
  }

  void TearDown() override {
    work_tree_.reset();
    InstanceTest::TearDown();
  }

  std::string ardburnPath() { return instance().prefix() + "/bin/ardburn"; }

  // Runs the installed ardburn against this instance.
  e2e::ProgramResult ardburn(const std::vector<std::string>& args, int timeoutSeconds = 120) {
    std::vector<std::string> argv = {ardburnPath(), "--port", std::to_string(instance().port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, ardburnEnvironment(), "", timeoutSeconds);
  }

  // The instance's environment, without the settings of whoever runs the
  // tests (a configuration file of their own).
  std::vector<std::string> ardburnEnvironment() {
    std::vector<std::string> env = instance().environment();
    env.push_back("ARDBURN_CONFIG=" + work_ + "/no-ardburn-config");
    return env;
  }

  // An account made with the daemon's own tool; returns the options that
  // log in with it.
  std::vector<std::string> account(const std::string& user, const std::string& password) {
    e2e::ProgramResult r = e2e::runProgram({instance().prefix() + "/sbin/ARDuseradd", user},
                                           {"ARDserverConfig=" + instance().configFile()}, password + "\n");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string file = work_ + "/" + user + ".pw";
    testsupport::writeFile(file, password + "\n");
    return {"--user", user, "--password-file", file};
  }

  // A file below the work folder, with its mode and modification time.
  std::string file(const std::string& rel, const std::string& content, mode_t mode = 0644, time_t mtime = 1000000000) {
    std::string path = work_ + "/" + rel;
    testsupport::writeFile(path, content, mode);
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
    return path;
  }

  // The first path below dir whose file name is name, or "".
  static std::string findBelow(const std::string& dir, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == name) return it->path().string();
    return "";
  }

  // The lab's discs that hold text: in a drive, or ejected (the lab keeps
  // every ejected disc below its drive).
  std::vector<std::string> discsHolding(const std::string& text) {
    std::vector<std::string> found;
    auto check = [&](const std::string& path) {
      if (readFile(path).find(text) != std::string::npos) found.push_back(path);
    };
    for (int n = 0; n < 8; ++n) {
      check(instance().labDir() + "/dev/sr" + std::to_string(n));
      std::error_code ec;
      std::string ejected = instance().labDir() + "/drives/" + std::to_string(n) + "/ejected";
      for (auto it = fs::recursive_directory_iterator(ejected, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file()) check(it->path().string());
    }
    return found;
  }

  void sim(const std::vector<std::string>& args) {
    e2e::ProgramResult r = instance().ardsim(args);
    ASSERT_EQ(r.status, 0) << "ardsim failed:\n" << r.output;
  }

  std::unique_ptr<testsupport::TempTree> work_tree_;
  std::string work_;
};

}  // namespace clienttest
