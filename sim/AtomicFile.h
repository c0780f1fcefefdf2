// A new version of a file, built aside and put in place with one rename:
// readers (the verifier, mkisofs reading an earlier session) see either the
// old disc or the new one, and a writer killed half-way leaves nothing.
#pragma once

#include <cstdint>
#include <string>

#include "Sys.h"

namespace sim {

class AtomicFile {
 public:
  // keepOld starts from a copy of target's current bytes (a session is
  // appended); otherwise the new version starts empty.
  AtomicFile(std::string target, bool keepOld);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Discards the new version unless it was committed.
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  void write(uint64_t offset, const void* data, size_t size);
  void truncate(uint64_t size);
  // Inverts the byte at offset: the damage of the corrupt fault.
  void flipByte(uint64_t offset);
  uint64_t size() const;
  // Replaces target (keeping its permissions and owner).
  void commit();

 private:
  std::string target_;
  std::string tempPath_;  // named temporary file when O_TMPFILE is not usable
  Fd fd_;
  bool committed_ = false;
};

// Temporary files that a killed writer may have left for target.
void removeStaleTemporaries(const std::string& target);

}  // namespace sim
