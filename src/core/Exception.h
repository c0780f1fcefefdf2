// The error value of the whole program: thrown by value, caught by const
// reference. The message is what the user or the log sees; the detail is a
// help page below "/config/error/" or a piece of tool output.
#pragma once

#include <exception>

#include "core/String.h"

class Exception {
 public:
  Exception(String message, String detail = String()) : message(std::move(message)), detail(std::move(detail)) {}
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

// A wait that ran out: no line, reply or room to write came in time. Its
// message is "timeout"; callers tell it by its type.
class TimeoutException : public Exception {
 public:
  TimeoutException() : Exception("timeout") {}
};

// A wait or a job that the client (or its job's connection) cancelled;
// the message says which ("reservation cancelled").
class CancelledException : public Exception {
 public:
  explicit CancelledException(String message) : Exception(std::move(message)) {}
};

// The end of a StringTokenizer.
struct NoSuchElementException {};
