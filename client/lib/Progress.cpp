/*
 * Sorts server lines by their code in onLine, and HINT lines further by their words, then passes
 * them to startStep, setPercent, writerStatus or message. step_ decides what the live line shows:
 * the bar once a step has begun, the drives' states before that. In terminal mode live_ mirrors
 * the line on the screen, and redraw compares against it. In plain mode printedDecile_ and
 * writersShown_ keep progress and drive lines from repeating. complete belongs before finish,
 * because it may draw the bar again.
 */
#include "Progress.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ardclient {
namespace {

std::string megabytes(long long kilobytes) { return std::to_string(kilobytes / 1024) + " MB"; }

// strtod stops at the first character that does not fit, so "42%" gives 42. Text without a number,
// and "inf" or "nan", give nothing. The copy is needed because a string_view need not end in a
// null byte.
std::optional<double> leadingNumber(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Tries the blanks from right to left until a state word follows one. In "1 My Drive writing 42%"
// the tail "42%" fits no state, but "writing 42%" does, so the name is "My Drive", the state
// "writing" and the detail "42%".
std::optional<WriterStatus> parseWriterStatus(std::string_view text) {
  static const char* const kStates[] = {"free",    "reserved", "blanking",  "creating image",
                                        "writing", "fixating", "verifying", "reading"};
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits >= text.size() || text[digits] != ' ') return std::nullopt;
  WriterStatus s;
  s.number = std::atoi(std::string(text.substr(0, digits)).c_str());
  std::string_view rest = text.substr(digits + 1);
  // The name may hold blanks and even state words: the state is the last
  // one that fits.
  for (size_t blank = rest.rfind(' '); blank != std::string_view::npos && blank > 0;
       blank = rest.rfind(' ', blank - 1)) {
    std::string_view tail = rest.substr(blank + 1);
    for (const char* state : kStates) {
      std::string_view word(state);
      // The state must end at a blank or at the end of the text, so a longer word that merely
      // begins like a state does not count.
      if (tail.substr(0, word.size()) != word || (tail.size() > word.size() && tail[word.size()] != ' ')) continue;
      std::string_view detail = tail.size() > word.size() ? tail.substr(word.size() + 1) : std::string_view();
      // A free drive has no detail, so "free" with words after it belongs to something else. In "1
      // Drive reserved by free 00:01:30" it is passed over and the search reaches "reserved".
      if (word == "free" && !detail.empty()) continue;
      s.name = std::string(rest.substr(0, blank));
      s.state = state;
      s.detail = std::string(detail);
      return s;
    }
  }
  return std::nullopt;
}

JobDisplay::JobDisplay(std::ostream& out, JobKind kind, Options options) : out_(out), kind_(kind), options_(options) {}

// Lines with an unknown code or hint show only in verbose mode; a "199" line that does not parse
// is dropped even then.
void JobDisplay::onLine(const Line& line) {
  const std::string& t = line.text;
  if (line.code == "INFO") {
    message(t);
    return;
  }
  if (line.code == "199") {
    if (auto status = parseWriterStatus(t)) writerStatus(*status);
    return;
  }
  // With the length fixed at three, comparing as strings admits exactly "901" to "905".
  if (line.code.size() == 3 && line.code[0] == '9' && line.code >= "901" && line.code <= "905") {
    if (line.code == "903") {
      // Kept for the "905" branch below, which can offer the key only if this line came first.
      foundKey_ = t;
      message("medium user ID: " + t);
      return;
    }
    message("medium: " + t);
    // The writer pushes the disc out and waits on: say how to go on.
    if (t.size() >= 8 && t.compare(t.size() - 8, 8, "-> eject") == 0) {
      std::string hint = "waiting for another medium (Ctrl-C cancels)";
      if (line.code == "905" && !foundKey_.empty() && kind_ != JobKind::Copy)
        hint += "; --accept-key " + foundKey_ + " takes this one";
      message(hint);
    }
    return;
  }
  if (line.code == "CDRECORD" || line.code == "MKISOFS" || line.code == "ARDverify") {
    bool verifyError = line.code == "ARDverify" && startsWith(t, "error:");
    if (options_.verbose || verifyError) message((line.code == "ARDverify" ? "verify: " : "  ") + t);
    return;
  }
  if (line.code != "HINT") {
    if (options_.verbose) message(line.code + " " + t);
    return;
  }

  std::vector<std::string> words = splitWords(t);
  const std::string first = words.empty() ? "" : words[0];
  if (first == "rank" && words.size() == 2) {
    int rank = static_cast<int>(parseInteger(words[1]).value_or(0));
    // Reports a place in the queue only when it changes. A rank that does not parse counts as 0
    // and is stored silently.
    if (rank > 0 && rank != rank_) message("waiting for a writer (" + std::to_string(rank) + " ahead)");
    rank_ = rank;
  } else if (first == "percentDone" && words.size() >= 2) {
    // Passes the present detail_ back in, since setPercent replaces it and the size from a "KByte"
    // hint would otherwise vanish.
    if (auto v = leadingNumber(words[1])) setPercent(*v, detail_);
  } else if (startsWith(t, "Track ") && words.size() == 5 && words[3] == "of") {
    auto done = parseInteger(words[2]), total = parseInteger(words[4]);
    if (done && total) {
      // These lines may come before a step was announced, and setPercent ignores values without a
      // step.
      if (step_.empty()) startStep(kind_ == JobKind::Blank ? "blanking" : "writing");
      // "Track 1: 35 of 700" gives 5 percent and the detail "35 of 700 MB". A total of 0 counts as
      // complete, which also avoids dividing by zero.
      setPercent(*total > 0 ? static_cast<double>(*done) * 100 / static_cast<double>(*total) : 100,
                 std::to_string(*done) + " of " + std::to_string(*total) + " MB");
    }
  } else if (first == "KByte" && words.size() == 2) {
    if (auto kb = parseInteger(words[1])) {
      detail_ = megabytes(*kb);
      if (options_.terminal) redraw();
    }
  } else if (first == "capacity" && words.size() == 4) {
    auto total = parseInteger(words[1]), free = parseInteger(words[3]);
    if (total && free) {
      // cdrecord counts the blocks left once this session is written.
      std::string text = "medium: " + megabytes(*total);
      // Sizes come in kilobytes: a total of 716800 and 204800 free read "medium: 700 MB, 200 MB
      // left after writing".
      if (*free > 0) text += ", " + megabytes(*free) + " left after writing";
      if (text != capacityShown_) message(text);
      capacityShown_ = text;
    }
  } else if (first == "msinfo" && words.size() == 3) {
    auto next = parseInteger(words[2]);
    // The next writable address lies beyond the gap that follows every
    // session, so it is where the new session begins, not the data's size.
    if (next && *next > 0) message("adding a session to the disc (it begins at " + megabytes(*next) + ")");
  } else if (t == "making image") {
    startStep("making image");
  } else if (t == "image ready") {
    setPercent(100, detail_);
  } else if (t == "cdrecord started" || t == "growisofs started") {
    startStep(kind_ == JobKind::Blank ? "blanking" : "writing");
  } else if (t == "blanking TOC") {
    startStep("blanking");
  } else if (t == "dvd-format started") {
    startStep("formatting");
  } else if (t == "fixating") {
    startStep("fixating");
  } else if (t == "verifying") {
    startStep("verifying");
  } else if (t == "CD was closed") {
    message("disc closed");
  } else if (t == "writer reserved") {
    message("writer reserved, waiting for a medium");
  } else if (t == "CD detected") {
    message("medium accepted");
  } else if (startsWith(t, "Medium ")) {
    message(t);
  } else if (options_.verbose) {
    message(t);
  }
}

// The old step must be printed before step_, percent_ and detail_ change, because liveText reads
// them. Setting percent_ to -1 marks a step with no figure yet, though the bar shows 0%. In plain
// mode the name just printed stands for the first tenth, so the next line comes at 10 percent or
// more.
void JobDisplay::startStep(const std::string& name) {
  if (options_.terminal && !step_.empty()) {
    // Leave the finished step on the screen and start a fresh bar.
    clearLive();
    out_ << liveText() << "\n";
  }
  step_ = name;
  percent_ = -1;
  detail_.clear();
  rank_ = 0;
  if (options_.terminal) {
    redraw();
  } else {
    out_ << name << "\n" << std::flush;
    printedDecile_ = 0;
  }
}

// Clamps to 0..100 and drops the fraction. In plain mode 37.9 prints "37%" as tenth 3, 39 then
// prints nothing, and 40 prints again. A falling value moves the bar back but prints no line.
void JobDisplay::setPercent(double value, std::string detail) {
  if (step_.empty()) return;
  int p = static_cast<int>(std::clamp(value, 0.0, 100.0));
  percent_ = p;
  detail_ = std::move(detail);
  if (options_.terminal) {
    redraw();
    return;
  }
  int decile = p / 10;
  if (decile > printedDecile_) {
    printedDecile_ = decile;
    out_ << step_ << " " << p << "%\n" << std::flush;
  }
}

// Keyed by number, so a later report replaces the earlier one for that writer. During a step the
// terminal keeps showing the bar, and the states are only stored.
void JobDisplay::writerStatus(const WriterStatus& status) {
  writers_[status.number] = status;
  if (options_.terminal) {
    if (step_.empty()) redraw();
    return;
  }
  std::string states, full;
  for (const auto& [n, w] : writers_) {
    // The comparison text leaves out the detail: a running clock or percentage alone must not
    // print a new line.
    states += std::to_string(n) + " " + w.state + ";";
    if (!full.empty()) full += ", ";
    full += std::to_string(n) + " " + w.state + (w.detail.empty() ? "" : " " + w.detail);
  }
  if (states != writersShown_) {
    writersShown_ = states;
    out_ << "drives: " << full << "\n" << std::flush;
  }
}

std::string JobDisplay::liveText() const {
  if (!step_.empty()) {
    std::string text = step_;
    text.resize(std::max<size_t>(text.size(), 13), ' ');
    // The bar takes what 40 columns of other text leave, within 10 to 40: a width of 80 gives 40
    // cells, 60 gives 20. At 50 percent, 20 of 40 cells are filled.
    int barWidth = std::clamp(options_.width - 40, 10, 40);
    int filled = percent_ < 0 ? 0 : percent_ * barWidth / 100;
    text += "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(barWidth - filled), '-') + "]";
    char pct[16];
    std::snprintf(pct, sizeof pct, " %3d%%", percent_ < 0 ? 0 : percent_);
    text += pct;
    if (!detail_.empty()) text += "  " + detail_;
    return text;
  }
  if (writers_.empty()) return "";
  std::string text = "drives:";
  for (const auto& [n, w] : writers_)
    text += " " + std::to_string(n) + " " + w.state + (w.detail.empty() ? "" : " " + w.detail) + ";";
  text.pop_back();
  return text;
}

// Returns to the first column and erases to the end of the line. Emptying live_ matters as much:
// redraw would otherwise find its text unchanged and draw nothing.
void JobDisplay::clearLive() {
  // Also when nothing is drawn: the terminal may have echoed a ^C.
  out_ << "\r\x1b[K";
  live_.clear();
}

void JobDisplay::redraw() {
  // Cut to one column less than the width, because a line that wraps could not be erased by
  // returning to the start of its last row.
  std::string text = liveText();
  if (options_.width > 1 && text.size() >= static_cast<size_t>(options_.width))
    text.resize(static_cast<size_t>(options_.width - 1));
  if (text == live_) return;
  out_ << "\r\x1b[K" << text << std::flush;
  live_ = text;
}

void JobDisplay::message(const std::string& text) {
  if (options_.terminal) {
    // Remembers whether a live line was there, since clearLive empties live_. If so, it is drawn
    // again below the message, from the current state.
    std::string keep = live_;
    clearLive();
    out_ << text << "\n";
    if (!keep.empty()) redraw();
    out_ << std::flush;
    return;
  }
  out_ << text << "\n" << std::flush;
}

// Does nothing without a step or at 100 percent already, so plain mode does not print a second
// "100%" line.
void JobDisplay::complete() {
  if (!step_.empty() && percent_ < 100) setPercent(100, detail_);
}

// Moves below the live line and leaves it readable. With live_ emptied, a second call prints
// nothing.
void JobDisplay::finish() {
  if (options_.terminal && !live_.empty()) {
    out_ << "\n" << std::flush;
    live_.clear();
  }
}

}  // namespace ardclient
