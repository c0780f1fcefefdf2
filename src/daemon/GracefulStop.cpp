/*
 * Ends the process once SIGTERM has arrived. begin flips the started flag, raises the stop request
 * and leaves the rest to a thread whose body is run, while now cancels the tools and exits without
 * waiting. run polls about ten times a second, comparing the open connections in StopGate with the
 * writer states in writerTable. Two limits bound that loop: the stop timeout while a writer is
 * busy, and a grace period once none is or their tools were cancelled. Both ways out lead through
 * endProcess, which does not return.
 */
#include "daemon/GracefulStop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Sanitizer.h"
#include "core/StopRequest.h"
#include "core/Thread.h"
#include "daemon/ServiceManager.h"
#include "queues/WriterTable.h"
#include "server/StopGate.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set by begin and cleared nowhere; the signal thread reads it through begun to tell a second
// SIGTERM from the first.
std::atomic<bool> started{false};

class StopThread : public Thread {
 public:
  void run() override { GracefulStop::run(); }
};

// A negative setting counts as 0, which makes the deadline pass in the first round. A setting that
// cannot be read gives the writers 900 seconds.
int stopTimeoutSeconds() {
  try {
    return std::max(0, config().getActiveInt(key::stopTimeout));
  } catch (const Exception&) {
    return 900;
  }
}

std::string list(const std::vector<GracefulStop::BusyWriter>& writers) {
  std::string text;
  for (const auto& w : writers) text += (text.empty() ? "" : ", ") + w.label;
  return text;
}

void say(const std::string& text) { theLog.write(1, String::tmp + "stopping: " + text); }

}  // namespace

std::vector<GracefulStop::BusyWriter> GracefulStop::busyWriters() {
  std::vector<BusyWriter> busy;
  std::vector<Writer> writers = configLoaded() ? config().writers() : std::vector<Writer>();
  for (int i = 0; i < kMaxWriters; ++i) {
    // The state is loaded once, so the skip test and discAtStake judge the same value even if the
    // job moves on meanwhile.
    const WriterState& w = writerTable().at(i);
    int state = w.state.load();
    // A reserved writer waits for its medium: that wait ends by itself.
    if (state == kFree || state == kReserved) continue;
    // The table can have more slots than the configuration lists writers; a slot beyond the list
    // goes without a name.
    std::string name = static_cast<size_t>(i) < writers.size() ? writers[static_cast<size_t>(i)].displayName.str() : "";
    std::string owner = w.ownerLabel().str();
    busy.push_back({i, state == kBlanking || state == kWriting || state == kFixating,
                    "writer " + std::to_string(i + 1) + (name.empty() ? "" : " (" + name + ")") +
                        (owner.empty() ? "" : " for " + owner)});
  }
  return busy;
}

bool GracefulStop::begun() { return started.load(); }

void GracefulStop::begin() {
  if (started.exchange(true)) return;
  // Raised before the thread starts, so that the request already stands when run counts the jobs
  // and cuts the idle connections.
  StopRequest::request();
  if (Thread::start(std::make_unique<StopThread>()) != 0) {
    // Without a thread of its own the stop cannot wait: end as before.
    say("cannot start the stop's thread; ending at once");
    endProcess();
  }
}

void GracefulStop::now() {
  // Cancelled first, since child processes would otherwise outlive the _exit below.
  int tools = Process::cancelAll();
  theLog.write(1, String::tmp + "sigTermHandler: second SIGTERM: stopping at once" +
                      (tools > 0 ? String::tmp + ", " + tools + " tools stopped" : String()));
  endProcess();
}

void GracefulStop::run() {
  say("no new connections or jobs are taken");
  int jobs = StopGate::inJobs();
  int cut = StopGate::cutIdle();
  say(std::to_string(cut) + " connection" + (cut == 1 ? "" : "s") + " without a job told \"" + StopRequest::kMessage +
      "\"; the waits and queued jobs of the others end");

  int timeout = stopTimeoutSeconds();
  std::vector<GracefulStop::BusyWriter> busy = GracefulStop::busyWriters();
  if (busy.empty()) {
    say(jobs > 0 ? "no disc is being written" : "no job runs");
  } else {
    say("waiting up to " + std::to_string(timeout) + " s for " + list(busy));
    ServiceManager::status("stopping: waiting for " + std::to_string(busy.size()) + " writer" +
                           (busy.size() == 1 ? "" : "s"));
  }

  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  // Connections without a writer in use get a bounded time to end.
  bool graceRuns = false;
  Clock::time_point graceEnd = Clock::now();
  bool toolsStopped = false;
  for (;;) {
    // With every connection gone every job has ended, also one that
    // ended and closed its connection within this round.
    int open = StopGate::open();
    std::vector<GracefulStop::BusyWriter> now = open == 0 ? std::vector<GracefulStop::BusyWriter>()
                                                          : GracefulStop::busyWriters();
    // Matched by index, because the label names an owner and may change. Once the tools are
    // stopped a writer that drops out did not finish its disc, so nothing is said.
    for (const auto& was : busy) {
      bool still = std::any_of(now.begin(), now.end(), [&](const auto& w) { return w.index == was.index; });
      if (!still && !toolsStopped) say(was.label + " finished");
    }
    busy = now;
    if (open == 0) break;
    if (!toolsStopped && !busy.empty() && Clock::now() >= deadline) {
      std::vector<GracefulStop::BusyWriter> lost;
      std::copy_if(busy.begin(), busy.end(), std::back_inserter(lost), [](const auto& w) { return w.discAtStake; });
      // Marked before the cancel, so the mark stands by the time a job sees its tool end.
      StopGate::markToolsStopped();
      int tools = Process::cancelAll();
      say("stopTimeout of " + std::to_string(timeout) + " s passed: " + std::to_string(tools) + " tool" +
          (tools == 1 ? "" : "s") + " stopped" + (lost.empty() ? "; no disc lost" : "; discs lost: " + list(lost)));
      toolsStopped = true;
    }
    // The grace period starts once and is not renewed while this holds; a writer that becomes busy
    // again resets it, except after the tools were stopped. With a timeout of 900 s and a grace of
    // 15 s, a stuck job ends the loop after about 915 s.
    if (busy.empty() || toolsStopped) {
      if (!graceRuns) graceEnd = Clock::now() + std::chrono::seconds(GracefulStop::kGraceSeconds);
      graceRuns = true;
      if (Clock::now() >= graceEnd) break;
    } else {
      graceRuns = false;
    }
    ::usleep(100 * 1000);
  }
  int left = StopGate::open();
  if (left == 0)
    say("every connection ended; their anonymous sessions are removed");
  else
    say(std::to_string(left) + " connection" + (left == 1 ? "" : "s") + " did not end in " +
        std::to_string(GracefulStop::kGraceSeconds) + " s; ending without them");
  say("exit 0");
  endProcess();
}

void GracefulStop::endProcess() {
  // _exit does not write out stdio buffers, so it is done here.
  std::fflush(nullptr);
  sanitizer::checkLeaks();
  // Not exit(): the other threads are still running and would meet
  // destroyed globals.
  _exit(0);
}
