// Root of the value classes that configuration items hold (String,
// Integer, Boolean): a run-time class test used as a checked down-cast.
#pragma once

class String;

class Object {
 public:
  virtual ~Object() = default;
  // True for the object's own class name and those of its bases.
  virtual bool instanceOf(const char* className) const;
  // The value as text.
  virtual String toString() const = 0;
};
