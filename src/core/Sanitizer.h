// Whether this program was built with a sanitizer (ARD_SANITIZE), decided by
// the compiler's own macros, so that the daemon can leave the sanitizer's
// fault handlers and its leak check in place. Usable from any thread.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ARD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARD_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ARD_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ARD_THREAD_SANITIZER 1
#endif
#endif

#if defined(ARD_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace sanitizer {

#if defined(ARD_ADDRESS_SANITIZER)
inline constexpr const char* kName = "AddressSanitizer";
inline constexpr const char* kOptionsVariable = "ASAN_OPTIONS";
#elif defined(ARD_THREAD_SANITIZER)
inline constexpr const char* kName = "ThreadSanitizer";
inline constexpr const char* kOptionsVariable = "TSAN_OPTIONS";
#else
inline constexpr const char* kName = "";
inline constexpr const char* kOptionsVariable = "";
#endif

// True in a sanitizer build: its runtime handles SIGSEGV, SIGBUS and
// SIGABRT itself, with a stack report.
inline constexpr bool kActive = kName[0] != '\0';

// Runs the leak check now, where the build has one; a leak ends the
// process with the sanitizer's report and exit status. For a program that
// ends through _exit, which skips the check made at exit.
inline void checkLeaks() {
#if defined(ARD_ADDRESS_SANITIZER)
  __lsan_do_leak_check();
#endif
}

}  // namespace sanitizer
