// The comparisons of ARDverify: a folder with the last session's file
// system, an image file with the session it was written as, a disc with its
// copy. All report on standard output: progress lines "N MB, P%", one
// "error: " line per difference, and leave the summary to the caller.
#pragma once

#include "Disc.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ardhelpers {

// Thrown out of a comparison once the user has cancelled it.
struct Cancelled {};

// Progress, error count and cancellation of one run. Cancelling is asked for
// by creating the file "/tmp/ARDcancel-" + our pid (the daemon cannot signal
// a helper that runs with other rights); it is polled every 50 ms.
class Run {
 public:
  Run();

  void setTotal(std::uint64_t bytes);
  // Counts compared bytes, prints a progress line for every further MB and
  // throws Cancelled when the cancel file has appeared.
  void advance(std::uint64_t bytes);
  void checkCancel();
  void finishProgress();

  void error(const std::string& text);
  void note(const std::string& text);
  unsigned errors() const { return m_errors; }
  std::uint64_t comparedMB() const { return m_done >> 20; }

 private:
  void printProgress();

  std::string m_cancelFile;
  std::chrono::steady_clock::time_point m_lastPoll;
  std::uint64_t m_total = 0;
  std::uint64_t m_done = 0;
  std::uint64_t m_printedMB = UINT64_MAX;
  unsigned m_errors = 0;
};

struct FolderResult {
  unsigned files = 0;
};

// Every file and directory below `folder` (links followed) must be in the
// file system of the disc's last session with the same bytes; extra entries
// on the disc are fine. Throws Failure when the disc has no file system.
FolderResult compareFolder(Run& run, const Disc& disc, const std::string& folder);

// Compares the bytes of an image file with the disc. The image's place on
// the disc: the session whose primary volume descriptor equals the image's
// (sector 16 of the image); an image without one is compared from sector 0;
// when no session matches, the last session is taken and the differences
// show. Returns the start sector used.
std::uint32_t compareImage(Run& run, const Disc& disc, const std::string& image);

// Compares the source disc's ISO 9660 image (from sector 0, its size from the
// volume space size of the descriptor at sector 16) with the target disc.
// Returns the number of sectors compared.
std::uint64_t compareDiscs(Run& run, const Disc& source, const Disc& target);

}  // namespace ardhelpers
