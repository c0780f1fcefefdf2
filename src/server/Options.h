// The recording options of one protocol connection: how the next disc is
// to be made. Reset whenever a session is created or opened.
//
// Threads: while a job waits, the connection thread takes the client's
// prompt answers (setAcceptKey, setAcceptMedium, ...) and changes options
// that the job's copy workers read at the same time; a copy that must
// restart as a closed write changes closeCD for the others. Every field is
// therefore an atomic flag or a text behind its own small lock.
#pragma once

#include <atomic>
#include <mutex>

#include "core/Mutex.h"
#include "core/String.h"

class SharedFlag {
 public:
  SharedFlag(int value = 0) : value_(value) {}  // NOLINT: reads like the int it holds
  SharedFlag(const SharedFlag& other) : value_(other.value_.load()) {}
  SharedFlag& operator=(const SharedFlag& other) {
    value_ = other.value_.load();
    return *this;
  }
  SharedFlag& operator=(int value) {
    value_ = value;
    return *this;
  }
  operator int() const { return value_.load(); }  // NOLINT

 private:
  std::atomic<int> value_;
};

class SharedText {
 public:
  SharedText() = default;
  SharedText(const char* text) : text_(text) {}    // NOLINT
  SharedText(const String& text) : text_(text) {}  // NOLINT
  SharedText(const SharedText& other) : text_(other.get()) {}
  SharedText& operator=(const SharedText& other) { return set(other.get()); }
  SharedText& operator=(const String& text) { return set(text); }
  SharedText& operator=(const char* text) { return set(String(text)); }

  // A copy: the text may change the moment after.
  String get() const {
    MutexLock lock(mutex_);
    return text_;
  }
  operator String() const { return get(); }  // NOLINT
  bool isEmpty() const { return get().isEmpty(); }
  bool equals(const char* text) const { return get().equals(text); }
  bool startsWith(const char* text) const { return get().startsWith(text); }

 private:
  SharedText& set(const String& text) {
    MutexLock lock(mutex_);
    text_ = text;
    return *this;
  }

  mutable Mutex mutex_;
  String text_ GUARDED_BY(mutex_);
};

struct Options {
  SharedFlag protocol = 1;  // kept by reset
  SharedText acceptKey;
  SharedFlag blankTOC = 0;
  SharedText bootImage;
  SharedFlag burnOffline = 0;
  SharedFlag closeCD = 1;
  SharedFlag copies = 1;
  SharedFlag DAO = 0;
  SharedFlag DVDVideo = 0;
  SharedFlag format = 0;
  SharedFlag HFS = 0;
  SharedFlag hideContents = 0;
  SharedFlag joliet = 1;
  SharedFlag laserOff = 0;
  SharedText medium;
  SharedFlag overburn = 0;
  SharedFlag rejectEmptyCD = 0;
  SharedFlag rejectWithoutUserID = 0;
  SharedFlag rockRidge = 1;
  SharedFlag speed = 0;  // 0: the configured default
  SharedFlag verify = 0;
  SharedText volumeID;
  SharedText writeProtectionKey;
  // A burn ends with "copy N writer W NAME MEDIUM OK|ERR text" for each
  // copy, a blank with "blanked writer W NAME MEDIUM" (NAME encoded as
  // names are); set by setReportJob.
  SharedFlag reportJob = 0;
  // The drive (as people number them) the next job takes; 0 any. Set by
  // setWriter.
  SharedFlag writer = 0;

  // Every field back to its reset value; protocol is kept, and closeCD,
  // joliet and rockRidge are 1 exactly when protocol is 1.
  void reset();
};
