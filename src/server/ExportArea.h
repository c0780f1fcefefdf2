// The export area: the server directory (`exportDir`) whose files clients
// may browse, link into their sessions and have burned. A path belongs to
// the area only when it leads, with every link on its way followed, to a
// place inside the export directory (itself resolved the same way): a link
// in the area that points out of it is left out of listings and refused
// wherever a path is taken, and a session whose links lead out of the area
// by the time it is burned is not burned.
//
// The tools still open the linked paths themselves, so a link changed in
// the moment between the last check and the tool's read is not caught;
// the check runs right before each tool starts.
//
// A value over the configured directory, made where it is needed; any
// thread.
#pragma once

#include <string>
#include <vector>

class ExportArea {
 public:
  // dir: the configured export directory. Also allowed are the exact files
  // named in alsoAllowed (the server's own files that may be linked).
  explicit ExportArea(const std::string& dir, std::vector<std::string> alsoAllowed = {});

  // dir + "/" + relative, trailing "/" removed (relative has passed
  // checkPath).
  std::string join(const std::string& relative) const;

  enum class Where { kMissing, kInside, kOutside };
  // Where path leads (kMissing: it does not resolve, a dangling link).
  Where locate(const std::string& path) const;
  // The first name below path (a directory of the area, through links
  // inside it) that leads out of the area, relative to path; empty when
  // there is none or path is no directory.
  std::string firstEscape(const std::string& path) const;
  // The first link in a session's directory tree (relative to dir, as
  // "track001/a/b") that leads out of the area, directly or through a
  // directory it links; empty when there is none.
  std::string firstEscapingLink(const std::string& sessionDir) const;

 private:
  bool allowed(const std::string& resolved) const;

  std::string dir_;
  std::string root_;                      // dir_ resolved; empty when it does not exist
  std::vector<std::string> alsoAllowed_;  // resolved
};
