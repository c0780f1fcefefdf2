/*
 * Serves bytes from one buffer in front of a SocketStream: position_ to limit_ is still unread,
 * and mark_ is -1 or the index that reset() goes back to. Reads drain the buffer first; when it is
 * empty, fill() makes room, waits under the deadline and idle limit, and reads once from the
 * source. A bulk read with no mark set bypasses the empty buffer. Code that moves the buffered
 * bytes has to shift or drop the mark with them.
 */
#include "core/InputStream.h"

#include <cstring>
#include <unistd.h>

#include "core/SocketStream.h"
#include "core/Sys.h"

InputStream::InputStream(int fd, int capacity)
    : own_(std::make_unique<SocketStream>(fd)), source_(own_.get()), fd_(fd), buffer_(static_cast<size_t>(capacity)) {}

InputStream::InputStream(SocketStream& source, int capacity)
    : source_(&source), fd_(source.fd()), buffer_(static_cast<size_t>(capacity)) {}

InputStream::~InputStream() = default;

ssize_t InputStream::readSource(char* dest, size_t size) { return source_->read(dest, size); }

bool InputStream::spliceable() const { return source_->raw(); }

bool InputStream::waitForBytes() {
  if (!deadline_ && idleLimitMs_ <= 0) return true;
  long long ms = idleLimitMs_ > 0 ? idleLimitMs_ : -1;
  if (deadline_) {
    // Rounding up keeps a remainder below a millisecond from becoming a zero wait. The shorter
    // limit wins: with an idle limit of 5000 and 1200 ms left, the wait is 1200. A deadline
    // already past gives 0, which still lets bytes that are ready through.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left < 0) left = 0;
    if (ms < 0 || left < ms) ms = left;
  }
  // The stream's own wait: TLS may hold decoded bytes the socket no longer shows.
  if (source_->waitReadable(static_cast<int>(std::min(ms, 1LL << 30))) != 0) return true;
  timedOut_ = true;
  return false;
}

// Called once the buffered bytes are used up. Without a usable mark the buffer starts over at 0;
// with one, the bytes from the mark on slide to the front, so that reset() can still reach them.
bool InputStream::fill() {
  if (mark_ < 0 || position_ - mark_ > readLimit_) {
    mark_ = -1;
    limit_ = position_ = 0;
  } else if (mark_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + mark_, static_cast<size_t>(limit_ - mark_));
    limit_ -= mark_;
    position_ -= mark_;
    mark_ = 0;
  }
  size_t room = buffer_.size() - static_cast<size_t>(limit_);
  if (room == 0) {
    // The mark holds a full buffer: give it up rather than stall.
    mark_ = -1;
    limit_ = position_ = 0;
    room = buffer_.size();
  }
  if (!waitForBytes()) return false;
  ssize_t n = readSource(buffer_.data() + limit_, room);
  if (n <= 0) return false;
  limit_ += static_cast<int>(n);
  return true;
}

int InputStream::read() {
  if (position_ >= limit_ && !fill()) return -1;
  // The cast keeps byte 255 from looking like the -1 that means the end.
  return static_cast<unsigned char>(buffer_[static_cast<size_t>(position_++)]);
}

ssize_t InputStream::read(char* dest, size_t size) {
  if (size == 0) return 0;
  if (position_ < limit_) {
    size_t n = std::min(size, static_cast<size_t>(limit_ - position_));
    std::memcpy(dest, buffer_.data() + position_, n);
    position_ += static_cast<int>(n);
    return static_cast<ssize_t>(n);
  }
  if (mark_ >= 0) {
    // Keep the mark's guarantee: go through the buffer.
    int c = read();
    if (c < 0) return 0;
    dest[0] = static_cast<char>(c);
    // One byte is enough here: whatever else fill() took in is copied in bulk by the next call.
    return 1;
  }
  if (!waitForBytes()) return -1;
  return readSource(dest, size);
}

int InputStream::waitReadable(int ms) {
  if (position_ < limit_) return 1;
  return source_->waitReadable(ms);
}

void InputStream::mark(int readLimit) {
  // The marked bytes have to fit with room to spare: on a buffer of 4096, mark(4000) grows it to
  // 5024. The content keeps its place, so the indexes stay valid.
  if (static_cast<int>(buffer_.size()) < readLimit + 1024) {
    std::vector<char> bigger(static_cast<size_t>(readLimit) + 1024);
    std::memcpy(bigger.data(), buffer_.data(), static_cast<size_t>(limit_));
    buffer_.swap(bigger);
  }
  mark_ = position_;
  readLimit_ = readLimit;
}

int InputStream::reset() {
  // Either no mark was set or fill() has given it up since; the position stays.
  if (mark_ < 0) return 0;
  int distance = position_ - mark_;
  if (distance > readLimit_) {
    mark_ = -1;
  } else {
    position_ = mark_;
  }
  return distance;
}

bool InputStream::readLine(std::string& line, size_t maxChars) {
  line.clear();
  while (line.size() < maxChars) {
    if (position_ >= limit_ && !fill()) break;
    const char* start = buffer_.data() + position_;
    size_t avail = static_cast<size_t>(limit_ - position_);
    // The search covers just the characters that still fit, so a line longer than maxChars comes
    // out in pieces over several calls.
    size_t want = std::min(avail, maxChars - line.size());
    const void* nl = std::memchr(start, '\n', want);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : want;
    line.append(start, take);
    position_ += static_cast<int>(take);
    if (nl) return true;
  }
  return !line.empty();
}

std::string InputStream::takeBuffered() {
  std::string rest(buffer_.data() + position_, static_cast<size_t>(limit_ - position_));
  mark_ = -1;
  limit_ = position_ = 0;
  return rest;
}

void InputStream::pushBack(std::string_view bytes) {
  if (bytes.empty()) return;
  // The unread bytes are joined in a separate string first, because the memcpy below overwrites
  // the buffer from its start.
  std::string joined(bytes);
  joined.append(buffer_.data() + position_, static_cast<size_t>(limit_ - position_));
  if (buffer_.size() < joined.size()) buffer_.resize(joined.size());
  std::memcpy(buffer_.data(), joined.data(), joined.size());
  mark_ = -1;
  position_ = 0;
  limit_ = static_cast<int>(joined.size());
}
