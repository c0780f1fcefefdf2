// cdrdao as the daemon drives it for a disc copy: a Process whose output
// lines are parsed as they are read (CdrdaoParser takes one line at a
// time), so that the copy step can show progress and, when cdrdao fails,
// name the error that explains it. Used by the thread holding the writer.
#pragma once

#include <string>

#include "core/Process.h"
#include "core/String.h"

struct MediumInfo;

class CdrdaoParser {
 public:
  enum LineKind { kOtherLine = 0, kProgress = 1 };

  // medium: the writer's medium info (track 1 kind), or null.
  explicit CdrdaoParser(MediumInfo* medium = nullptr) : medium(medium) {}

  void parse(const char* line);

  LineKind lineKind = kOtherLine;
  MediumInfo* medium;
  int buffer = 100;  // fill of cdrdao's buffer in percent
  int mbWritten = 0;
  int mbTotal = 0;
  // The text of the first "ERROR: " line (without that prefix): cdrdao
  // says what went wrong first and then what it gave up on ("Write data
  // failed." before "Writing failed."); repeated lines are one.
  std::string error;
  // The sense text of the first failing SCSI command ("write error").
  std::string senseText;
  // "... finished successfully." was said.
  bool finished = false;
  // "cdrdao failed: <error> (<sense text>)", or "cdrdao failed" alone.
  std::string failureText() const;
};

class Cdrdao : public Process {
 public:
  // cdrdao (tool-path lookup, simulation variant included); the caller
  // adds every argument.
  explicit Cdrdao(MediumInfo* medium);

  const char* readLine(int timeoutSeconds = 0) override;

  CdrdaoParser& parser() { return parser_; }

 private:
  CdrdaoParser parser_;
};
