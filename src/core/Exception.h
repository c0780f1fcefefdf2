// The error value of the whole program: thrown by value, caught by const
// reference. The message is what the user or the log sees; the detail is a
// help page below "/config/error/" or a piece of tool output.
#pragma once

#include <exception>

#include "core/String.h"

class Exception {
 public:
  Exception(String message, String detail = String())
      : message(std::move(message)), detail(std::move(detail)) {}
  Exception(const char* message) : message(message) {}  // NOLINT

  // printf-style message, cut to 4095 characters.
  static Exception format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  const char* what() const { return message.cString(); }

  String message;
  String detail;
};

// The message of a caught failure: an Exception's message, a standard
// exception's what(), else "unknown failure".
String messageOf(const std::exception_ptr& failure);

// The end of a StringTokenizer.
struct NoSuchElementException {};
