// Mutexes whose ownership the compiler checks. Built with clang and
// -Wthread-safety (make thread-safety), a field declared GUARDED_BY(m) may
// only be touched while m is held, a function declared REQUIRES(m) only be
// called so, and one declared EXCLUDES(m) only without it. The macros
// expand to nothing for other compilers, where Mutex is a plain std::mutex.
//
// Lock a Mutex with MutexLock (a scoped guard the analysis knows; the
// standard library's guards are not annotated).
#pragma once

#include <mutex>

#if defined(__clang__)
#define ARD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ARD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ARD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ARD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ARD_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) ARD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ARD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ARD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ARD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ARD_THREAD_ANNOTATION(lock_returned(x))

template <typename StandardMutex>
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  StandardMutex mutex_;
};

using Mutex = AnnotatedMutex<std::mutex>;
// A mutex its holder may take again (a reload that runs checks which
// reload).
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

// Holds the mutex from its construction to the end of its scope.
template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ScopedLock() RELEASE() { mutex_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveLock = ScopedLock<RecursiveMutex>;
