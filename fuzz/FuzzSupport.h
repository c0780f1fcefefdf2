// Shared pieces of the fuzz targets: a throw-away installation (a temporary
// tree with the daemon's directories and a loaded configuration) that
// every target of one process shares, descriptors over fuzzed bytes, and
// the check that turns a broken promise of a parser into a finding.
//
// Everything a target writes stays below Installation::root(); the tree
// is removed when the process exits normally (a crashing run leaves it
// behind in /dev/shm, or /tmp where there is none, named ardfuzz-*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Sys.h"

namespace fuzz {

// Prints where and what, then aborts: libFuzzer and the replay both treat
// the abort as a crash and keep the input.
[[noreturn]] void fail(const char* file, int line, const char* condition);

#define FUZZ_CHECK(condition) ((condition) ? void() : ::fuzz::fail(__FILE__, __LINE__, #condition))

inline std::string_view bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The text cut at each "\n" (dropped); a last piece without one counts.
std::vector<std::string> splitLines(std::string_view text);

// Writes bytes to path (replacing it); aborts when that fails, since the
// target would then test nothing.
void writeFile(const std::string& path, std::string_view bytes);

// An anonymous in-memory file holding bytes, positioned at its start:
// what a stream reader sees from a connection that sent exactly these
// bytes and then closed.
sys::Fd memoryFile(std::string_view bytes);

class Installation {
 public:
  // The process's installation, made on first use: configuration loaded
  // from root()/conf/config (the daemon's directories in the tree), the
  // accounts file root()/conf/accounts
  // with the account "burner" (password "secret"), spool store built.
  static Installation& get();

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Empties the spool, projects, export and log directories, restores the
  // accounts file and rebuilds the store, so that one input cannot change what the next one meets.
  // Only while no connection is open.
  void resetData();

  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  Installation();
  std::string root_;
  std::string accounts_;  // one account: burner, password "secret"
};

}  // namespace fuzz
