// The daemon's stop (SIGTERM), as every layer sees it: asked for once and
// never taken back. Waits, queues and connections look at it and end
// themselves with kMessage; the steps that write a disc go on. Any thread
// may call; nothing here blocks but sleepFor, and nothing throws.
#pragma once

class StopRequest {
 public:
  // What clients are told, and what a job that the stop ended reports.
  static constexpr const char* kMessage = "server is stopping";

  // Sets the request and wakes every sleepFor. Later calls do nothing.
  static void request();
  static bool requested();
  // Sleeps for ms milliseconds or until the stop is requested; true when
  // it is (then at once).
  static bool sleepFor(int ms);
  // The message of a cancelled wait: kMessage while the daemon stops, else
  // the wait's own.
  static const char* cancelText(const char* ownText) { return requested() ? kMessage : ownText; }

  // For tests: forget the request.
  static void resetForTest();
};
