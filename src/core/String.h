// The program's text type: a value over a StringBuffer that can also be
// appended to in place. Messages are built with the temporary-string idiom
//
//     String::tmp + "Connection " + n + " accepted"
//
// Appending to String::tmp leaves it empty and yields a new temporary
// String; appending to any other String (named or temporary) changes it in
// place. The result moves into its receiver (the log, an Exception, a reply).
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/Object.h"
#include "core/StringBuffer.h"

class String : public Object {
 public:
  String();
  String(const char* text);  // NOLINT: a null pointer reads "<null>"
  explicit String(std::string_view text);
  String(const std::string& text) : String(std::string_view(text)) {}  // NOLINT
  explicit String(const StringBuffer& buffer);
  explicit String(StringBuffer&& buffer);
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() override;

  // The origin of the temporary-string idiom; always empty.
  static const String tmp;

  int length() const { return chars_.length(); }
  bool isEmpty() const { return chars_.length() == 0; }
  int charAt(int index) const { return chars_.charAt(index); }
  // NUL-terminated text, valid until the String changes or dies.
  const char* cString() const { return chars_.bytes().c_str(); }
  const std::string& str() const { return chars_.bytes(); }
  std::string_view view() const { return chars_.bytes(); }
  const StringBuffer& buffer() const { return chars_; }

  bool equals(const char* text) const { return chars_.equals(text); }
  bool equals(const String& other) const { return str() == other.str(); }
  bool equalsIgnoreCase(const char* text) const { return chars_.equalsIgnoreCase(text); }
  int compareIgnoreCase(const char* text) const;
  bool startsWith(const char* text) const { return chars_.startsWith(text); }
  bool endsWith(const char* text) const { return chars_.endsWith(text); }
  int indexOf(const char* text, int from = 0) const { return chars_.indexOf(text, from); }
  int lastIndexOf(const char* text) const { return chars_.lastIndexOf(text); }
  bool contains(const char* text) const { return str().find(text) != std::string::npos; }

  String substring(int begin) const { return substring(begin, length()); }
  String substring(int begin, int end) const;
  String toLowerCase() const;

  void assign(const String& other);
  void set(const char* text);
  void adopt(String&& other);

  String& append(const char* text);
  String& append(char c);
  String& append(std::string_view text);
  String& append(const std::string& text) { return append(std::string_view(text)); }
  String& append(const String& other);
  template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  String& append(I number) {
    chars_.append(std::string_view(std::to_string(number)));
    return *this;
  }

  bool isTemporary() const { return temporary_; }
  void markTemporary() { temporary_ = true; }

  // Releases a temporary string; a non-temporary one is reported in the log
  // and left alone (it is destroyed by its owner as any value).
  static void free(const String* s);

  bool instanceOf(const char* className) const override;
  String toString() const override { return *this; }

  // Where String's misuse diagnostics go (none until set).
  static void setReporter(void (*report)(const char* line));

 private:
  StringBuffer chars_;
  bool temporary_ = false;
  unsigned marker_ = kAlive;
  static constexpr unsigned kAlive = 0x12488421;
};

template <typename T>
concept StringAppendable = requires(String& s, const T& v) {
  s.append(v);
};

// The idiom's operator, for String on the left only (no conversions, so it
// never captures "text" + std::string):
// - String::tmp + x: a fresh temporary String holding x;
// - another const String + x: a temporary copy with x appended;
// - a named String + x: appends in place and returns it;
// - a temporary String + x: appends in place and moves it on.
template <typename L, typename T>
  requires std::same_as<std::remove_cvref_t<L>, String> && StringAppendable<T>
decltype(auto) operator+(L&& lhs, const T& value) {
  if constexpr (std::is_const_v<std::remove_reference_t<L>>) {
    String result = (&lhs == &String::tmp) ? String() : String(lhs);
    result.markTemporary();
    result.append(value);
    return result;
  } else if constexpr (std::is_lvalue_reference_v<L>) {
    return static_cast<String&>(lhs.append(value));
  } else {
    lhs.append(value);
    return String(std::move(lhs));
  }
}

inline bool operator==(const String& a, const String& b) { return a.str() == b.str(); }
inline bool operator==(const String& a, const char* b) { return a.equals(b); }
