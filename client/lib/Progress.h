// Following a burn, blank or copy job from the lines the server sends
// while the command runs.
//
// JobDisplay reads each intermediate line and tells the user what happens:
// the place in the queue, the insert-medium prompt, the medium's replies,
// the drives' states while waiting, and one progress figure per step. On a
// terminal the progress is a bar redrawn in place; otherwise it is plain
// lines, at most one per step and ten percent.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "Reply.h"

namespace ardclient {

enum class JobKind { Burn, Blank, Copy };

// One "199" line: a writer's number, name and what it is doing.
struct WriterStatus {
  int number = 0;
  std::string name;
  std::string state;   // free, reserved, blanking, creating image, writing, ...
  std::string detail;  // "by host@address 00:01:30" or "42%", may be empty
  bool operator==(const WriterStatus&) const = default;
};
std::optional<WriterStatus> parseWriterStatus(std::string_view text);

class JobDisplay {
 public:
  struct Options {
    bool terminal = false;  // redraw one line in place
    bool verbose = false;   // also the tools' own output lines
    int width = 80;
  };

  JobDisplay(std::ostream& out, JobKind kind, Options options);
  JobDisplay(std::ostream& out, JobKind kind) : JobDisplay(out, kind, Options{}) {}

  // Every intermediate line of the job, in order.
  void onLine(const Line& line);
  // A line of the client's own (errors, the result), printed above the bar.
  void message(const std::string& text);
  // Ends a bar still on the screen.
  void finish();
  // The job is done: the step shown, if any, is complete.
  void complete();
  // A step of the client's own (uploading) and its progress.
  void startStep(const std::string& name);
  void setPercent(double value, std::string detail = {});

  const std::string& step() const { return step_; }
  int percent() const { return percent_; }

 private:
  void writerStatus(const WriterStatus& status);
  void redraw();
  std::string liveText() const;
  void clearLive();

  std::ostream& out_;
  JobKind kind_;
  Options options_;
  std::string step_;
  int percent_ = -1;
  int printedDecile_ = -1;  // plain mode: last tenth printed for the step
  std::string detail_;
  int rank_ = 0;
  std::map<int, WriterStatus> writers_;
  std::string writersShown_;  // plain mode: the summary last printed
  std::string capacityShown_;
  std::string foundKey_;  // the user ID the last refused medium carried
  std::string live_;      // terminal mode: the line on the screen
};

}  // namespace ardclient
