// A throw-away installation for configuration tests: a temporary tree with
// a configuration directory, the daemon's directories, a fake /etc with
// small passwd and group files, and folders for tool stand-ins; the
// environment points the daemon's defaults at it while the test runs.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "DaemonTree.h"
#include "TestFiles.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"

// Readable failure messages for the program's text type.
inline std::ostream& operator<<(std::ostream& os, const String& s) { return os << '"' << s.str() << '"'; }

namespace configtest {

using testsupport::linesOf;
using testsupport::writeFile;
using testsupport::writeScript;

inline std::string readFile(const std::string& path) { return testsupport::readFileIf(path).value_or("<missing>"); }

// The message of the Exception that f throws; empty when it throws none.
std::string thrown(auto&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "";
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<testsupport::DaemonTree>("ardconfig", std::initializer_list<const char*>{"etc", "dev"});
    root = tree_->root();
    writeFile(root + "/etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "burner:x:1500:1500:Burner:/home/burner:/bin/sh\n");
    writeFile(root + "/etc/group", "root:x:0:\ncdrom:x:24:burner\nburner:x:1500:\n");
  }

  void TearDown() override { tree_.reset(); }

  std::string configFile() const { return root + "/conf/config"; }
  std::string path(const std::string& relative) const { return root + "/" + relative; }

  // Writes the main file (and the root file when given) and loads.
  Config& load(const std::string& mainFile, const std::string& rootFile = "") {
    writeFile(configFile(), mainFile);
    if (!rootFile.empty()) writeFile(configFile() + "-root", rootFile);
    return Config::load("");
  }

  std::unique_ptr<testsupport::DaemonTree> tree_;
  std::string root;
};

}  // namespace configtest
