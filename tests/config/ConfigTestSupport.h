// A throw-away installation for configuration tests: a temporary tree with
// a configuration directory, the daemon's directories, a fake /etc with
// small passwd and group files, and folders for tool stand-ins; the
// environment points the daemon's defaults at it while the test runs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "core/Files.h"

// Readable failure messages for the program's text type.
inline std::ostream& operator<<(std::ostream& os, const String& s) { return os << '"' << s.str() << '"'; }

namespace configtest {

inline const char* const kVariables[] = {"ARDserverConfig", "BINDIR",      "TOOLSDIR", "EXPORTDIR",
                                         "HTTPDIR",         "LOGDIR",      "PROJECTSDIR", "SPOOLDIR",
                                         "ARDENTIS_ETC_ROOT", "ARDENTIS_DEV_ROOT", "ARDENTIS_MAIL_PROGRAM"};

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  makeParentDirs(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) { return readWholeFile(path).value_or("<missing>"); }

// A shell-script stand-in for an external program.
inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ardconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    for (const char* dir : {"conf", "log", "spool", "projects", "export", "http", "bin", "tools", "etc", "dev"})
      ASSERT_EQ(::mkdir((root + "/" + dir).c_str(), 0755), 0);
    writeFile(root + "/etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "burner:x:1500:1500:Burner:/home/burner:/bin/sh\n");
    writeFile(root + "/etc/group", "root:x:0:\ncdrom:x:24:burner\nburner:x:1500:\n");
    for (const char* v : kVariables) ::unsetenv(v);
    ::setenv("ARDserverConfig", configFile().c_str(), 1);
    ::setenv("LOGDIR", (root + "/log").c_str(), 1);
    ::setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
    ::setenv("PROJECTSDIR", (root + "/projects").c_str(), 1);
    ::setenv("EXPORTDIR", (root + "/export").c_str(), 1);
    ::setenv("HTTPDIR", (root + "/http").c_str(), 1);
    ::setenv("BINDIR", (root + "/bin").c_str(), 1);
    ::setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
    ::setenv("ARDENTIS_ETC_ROOT", (root + "/etc").c_str(), 1);
    ::setenv("ARDENTIS_DEV_ROOT", (root + "/dev").c_str(), 1);
  }

  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(v);
    if (!root.empty()) removeTree(root);
  }

  std::string configFile() const { return root + "/conf/config"; }
  std::string path(const std::string& relative) const { return root + "/" + relative; }

  // Writes the main file (and the root file when given) and loads.
  Config& load(const std::string& mainFile, const std::string& rootFile = "") {
    writeFile(configFile(), mainFile);
    if (!rootFile.empty()) writeFile(configFile() + "-root", rootFile);
    return Config::load("");
  }

  std::string root;
};

}  // namespace configtest
