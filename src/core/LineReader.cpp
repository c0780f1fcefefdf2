/*
 * Collects descriptor bytes in a fixed buffer and cuts them into lines. readLine() reads until
 * hasLine() is true or the input ends, hands out the line, then moves the unused bytes to the
 * front for the next call.
 */
#include "core/LineReader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Sys.h"

namespace {
bool isTerminator(char c) { return c == '\n' || c == '\r' || c == '\b'; }
}  // namespace

bool LineReader::hasLine() {
  // A full buffer counts as a line; otherwise read() would be asked for 0 bytes and its 0 taken
  // for the end.
  if (count_ >= kSize) return true;
  for (; scanned_ < count_; ++scanned_)
    if (isTerminator(input_[scanned_])) return true;
  return false;
}

const char* LineReader::readLine(int timeoutSeconds) {
  while (!hasLine() && !ended_) {
    if (timeoutSeconds > 0) {
      int ready = sys::waitFd(fd_, false, timeoutSeconds * 1000);
      if (ready == 0) throw TimeoutException();
    }
    ssize_t n = sys::retry([&] { return ::read(fd_, input_ + count_, kSize - count_); });
    if (n == 0) {
      ended_ = true;
    } else if (n > 0) {
      count_ += static_cast<size_t>(n);
    } else if (errno != EAGAIN) {
      // A lasting read error would only repeat: treat it as the end.
      ended_ = true;
    }
  }
  if (count_ == 0) return nullptr;

  size_t end = 0;
  while (end < count_ && !isTerminator(input_[end])) ++end;
  // Keep the line bounded even with endless backspace-broken runs.
  size_t room = kSize - std::min(line_.size(), kSize);
  line_.append(input_, std::min(end, room));
  returned_ = line_;

  size_t next = end;
  if (end == count_ || input_[end] == '\n' || input_[end] == '\r') {
    line_.clear();
    if (end < count_) {
      ++next;
      if (next < count_ && input_[next] == '\n') ++next;
    }
  } else {
    // After a backspace stop line_ is kept: "50%" and one backspace leave "50", and the next piece
    // is appended to that.
    while (next < count_ && input_[next] == '\b') {
      if (!line_.empty()) line_.pop_back();
      ++next;
    }
  }
  std::memmove(input_, input_ + next, count_ - next);
  count_ -= next;
  scanned_ = 0;
  return returned_.c_str();
}
