/*
 * Implements String as a thin value over StringBuffer, which does the storing, searching and
 * bounds checks. The temporary mark belongs to the object and not to its text: move construction
 * carries it along, while copies, assignments and adopt leave it behind.
 */
#include "core/String.h"

#include <atomic>
#include <strings.h>

#include "core/Exception.h"

namespace {
std::atomic<void (*)(const char*)> reporter{nullptr};
void report(const std::string& line) {
  // Loaded once, so that a setReporter on another thread cannot change the pointer between test
  // and call.
  if (auto r = reporter.load()) r(line.c_str());
}
}  // namespace

const String String::tmp;

void String::setReporter(void (*r)(const char*)) { reporter.store(r); }

String::String() : chars_(0, 16) {}
String::String(const char* text) : chars_(text) {}
String::String(std::string_view text) : chars_(text) {}
String::String(const StringBuffer& buffer) : chars_(buffer) {}
String::String(StringBuffer&& buffer) : chars_(std::move(buffer)) {}
String::String(const String& other) : Object(other), chars_(other.chars_) {}
String::String(String&& other) noexcept : chars_(std::move(other.chars_)), temporary_(other.temporary_) {}

String& String::operator=(const String& other) {
  if (this != &other) chars_ = other.chars_;
  return *this;
}

String& String::operator=(String&& other) noexcept {
  // Without this test a move onto itself would lose the text, since StringBuffer's move assignment
  // clears its source.
  if (this != &other) chars_ = std::move(other.chars_);
  return *this;
}

String::~String() {
  if (marker_ != kAlive) {
    report("tried to free invalid String");
    return;
  }
  marker_ = 0;
}

// A null pointer compares as "<null>", the text that a String built from null holds; equals, in
// contrast, is false for null.
int String::compareIgnoreCase(const char* text) const { return ::strcasecmp(cString(), text ? text : "<null>"); }

String String::substring(int begin, int end) const { return String(chars_.substring(begin, end)); }

String String::toLowerCase() const { return String(chars_.toLowerCase()); }

void String::assign(const String& other) {
  if (this != &other) chars_ = other.chars_;
}

void String::set(const char* text) { chars_ = StringBuffer(text); }

// The old text ends up in other.
void String::adopt(String&& other) { std::swap(chars_, other.chars_); }

String& String::append(const char* text) {
  chars_.append(text ? text : "<null>");
  return *this;
}

String& String::append(char c) {
  chars_.append(c);
  return *this;
}

String& String::append(std::string_view text) {
  chars_.append(text);
  return *this;
}

String& String::append(const String& other) {
  if (&other == this) {
    // Growing the buffer may move its characters, which would leave a view of this same String
    // pointing at released memory.
    std::string copy = other.str();  // NOLINT(performance-unnecessary-copy-initialization): appends itself
    chars_.append(std::string_view(copy));
  } else {
    chars_.append(other.view());
  }
  return *this;
}

void String::free(const String* s) {
  // Nothing is deleted here: null and temporary strings pass silently, and others only give a
  // report with their text.
  if (!s || s->temporary_) return;
  report("String::free: non-tmp string: <" + s->str() + ">");
}

bool String::instanceOf(const char* className) const {
  return std::string_view(className) == "String" || Object::instanceOf(className);
}

bool Object::instanceOf(const char* className) const { return std::string_view(className) == "Object"; }
