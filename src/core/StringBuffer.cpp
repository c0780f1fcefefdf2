/*
 * Keeps the bytes in a std::string beside a capacity count of its own, which grows in steps of
 * increment_. Inserts and appends pass through grow before they touch the characters, which keeps
 * the length they reach within an int. Bad indices throw in charAt, setCharAt, insert and
 * substring, while remove clips its range and the searches return -1. Constructors and the
 * destructor keep process-wide counts of buffers, from which counted reports a growing number of
 * live ones.
 */
#include "core/StringBuffer.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "core/Exception.h"
#include "core/String.h"

namespace {

std::atomic<long> created{0};
std::atomic<long> existing{0};
std::atomic<long> threshold{100};
std::atomic<void (*)(const char*)> reporter{nullptr};

// tolower is undefined for negative values other than EOF, so bytes from 128 up must go through
// unsigned char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

long StringBuffer::createdCount() { return created.load(); }
long StringBuffer::existingCount() { return existing.load(); }
void StringBuffer::setReporter(void (*report)(const char*)) { reporter.store(report); }

void StringBuffer::counted() {
  created.fetch_add(1, std::memory_order_relaxed);
  long now = existing.fetch_add(1, std::memory_order_relaxed) + 1;
  long limit = threshold.load(std::memory_order_relaxed);
  // One thread wins the exchange, so a threshold is reported once. It only rises: the 101st live
  // buffer reports and moves it to 200, and the next report comes at 201.
  if (now > limit && threshold.compare_exchange_strong(limit, limit + 100)) {
    if (auto report = reporter.load()) {
      // Built as a std::string, because a String holds a StringBuffer and would itself be counted
      // here.
      std::string line = "StringBuffer: no = " + std::to_string(created.load()) + " existing = " + std::to_string(now);
      report(line.c_str());
    }
  }
}

// An increment below 1 becomes 16, since the loop in ensureCapacity would never end with a step of
// 0.
StringBuffer::StringBuffer(int capacity, int increment)
    : capacity_(capacity < 0 ? 0 : capacity), increment_(increment > 0 ? increment : 16) {
  chars_.reserve(static_cast<size_t>(capacity_));
  counted();
}

// Delegates to the string_view constructor, which does the counting, so the buffer is counted
// once.
StringBuffer::StringBuffer(const char* text) : StringBuffer(std::string_view(text ? text : "<null>")) {}

StringBuffer::StringBuffer(std::string_view text)
    : chars_(text), capacity_(static_cast<int>(text.size())), increment_(16) {
  counted();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars_(other.chars_), capacity_(other.capacity_), increment_(other.increment_) {
  counted();
}

StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : chars_(std::move(other.chars_)), capacity_(other.capacity_), increment_(other.increment_) {
  // A moved-from std::string has unspecified content; clearing makes the source surely empty. It
  // still lives and is uncounted by its own destructor, so the new buffer counts as one more.
  other.chars_.clear();
  counted();
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
  chars_ = other.chars_;
  capacity_ = other.capacity_;
  increment_ = other.increment_;
  return *this;
}

StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept {
  chars_ = std::move(other.chars_);
  other.chars_.clear();
  capacity_ = other.capacity_;
  increment_ = other.increment_;
  return *this;
}

StringBuffer::~StringBuffer() { existing.fetch_sub(1, std::memory_order_relaxed); }

int StringBuffer::charAt(int index) const {
  if (index < 0 || index >= length())
    throw Exception(String::tmp + "StringBuffer::charAt:" + " index = " + index + ", len = " + length());
  // The cast makes byte 0xE9 read as -23 even where plain char is unsigned.
  return static_cast<signed char>(chars_[static_cast<size_t>(index)]);
}

void StringBuffer::setCharAt(int index, int c) {
  if (index < 0 || index >= length())
    throw Exception(String::tmp + "StringBuffer::setCharAt:" + " index = " + index + ", len = " + length());
  chars_[static_cast<size_t>(index)] = static_cast<char>(c);
}

void StringBuffer::grow(size_t more) {
  // Lengths and indices are int, so the text may not pass INT32_MAX.
  if (more > static_cast<size_t>(INT32_MAX) - chars_.size()) throw Exception("StringBuffer: text too long");
  ensureCapacity(static_cast<int>(more));
}

void StringBuffer::ensureCapacity(int n) {
  if (capacity_ - length() >= n) return;
  // Counted in 64 bits, so that a step past INT32_MAX cannot overflow. With capacity 16, length
  // 10, increment 16 and n 30 it goes 16, 32, 48.
  long long cap = capacity_;
  while (cap - length() < n) cap += increment_;
  if (cap > INT32_MAX) cap = INT32_MAX;
  capacity_ = static_cast<int>(cap);
  chars_.reserve(static_cast<size_t>(capacity_));
}

static void checkInsertIndex(int index, int length) {
  // An index equal to the length is valid: append inserts there.
  if (index < 0 || index > length)
    throw Exception(String::tmp + "StringBuffer::insert:" + " index = " + index + ", len = " + length);
}

void StringBuffer::insert(int index, char c) {
  checkInsertIndex(index, length());
  grow(1);
  chars_.insert(chars_.begin() + index, c);
}

void StringBuffer::insert(int index, long long number) {
  std::string digits = std::to_string(number);
  insert(index, digits.c_str());
}

void StringBuffer::insert(int index, const char* text) {
  if (!text) text = "<null>";
  insert(index, text, 0, static_cast<int>(std::strlen(text)));
}

// The index is checked even when nothing is inserted. The offset is not checked against the text,
// so the caller must provide offset + count readable bytes.
void StringBuffer::insert(int index, const char* text, int offset, int count) {
  checkInsertIndex(index, length());
  if (!text || count <= 0) return;
  grow(static_cast<size_t>(count));
  chars_.insert(static_cast<size_t>(index), text + offset, static_cast<size_t>(count));
}

void StringBuffer::append(std::string_view text) {
  grow(text.size());
  chars_.append(text);
}

void StringBuffer::remove(int start, int end) {
  // Clips instead of throwing: on 5 characters, remove(-2, 9) deletes all and remove(5, 9)
  // nothing.
  if (start < 0) start = 0;
  if (start >= length()) return;
  if (end > length()) end = length();
  if (end <= start) return;
  chars_.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool StringBuffer::equals(const char* text) const { return text && chars_ == text; }

bool StringBuffer::equalsIgnoreCase(const char* text) const {
  if (!text) return false;
  size_t n = std::strlen(text);
  // Equal lengths make the loop's index valid in both texts.
  if (n != chars_.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(chars_[i]) != lower(text[i])) return false;
  return true;
}

bool StringBuffer::startsWith(const char* text) const { return text && std::string_view(chars_).starts_with(text); }

bool StringBuffer::endsWith(const char* text) const { return text && std::string_view(chars_).ends_with(text); }

int StringBuffer::indexOf(const char* text, int from) const {
  // Starting at the length finds nothing, not even an empty text, so an empty buffer gives -1.
  if (!text || from < 0 || from >= length()) return -1;
  size_t pos = chars_.find(text, static_cast<size_t>(from));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int StringBuffer::lastIndexOf(const char* text) const {
  if (!text || chars_.empty()) return -1;
  size_t pos = chars_.rfind(text);
  if (pos == std::string::npos) return -1;
  // rfind places an empty text at the length; this cuts it to the last valid index, 2 for "abc".
  if (pos == chars_.size()) return length() - 1;  // empty text
  return static_cast<int>(pos);
}

StringBuffer StringBuffer::substring(int begin, int end) const {
  if (begin < 0 || begin > end || end > length())
    throw Exception(String::tmp + "StringBuffer::substring:" + " beginIndex = " + begin + ", endIndex = " + end +
                    ", len = " + length());
  StringBuffer result(end - begin, 16);
  result.chars_.assign(chars_, static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  return result;
}

StringBuffer StringBuffer::toLowerCase() const {
  StringBuffer result(*this);
  for (char& c : result.chars_) c = lower(c);
  return result;
}
