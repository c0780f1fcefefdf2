/*
 * Keeps a writer for its job until an accepted medium is in it or the wait ends. The loop
 * alternates between testing for a disc, asking the client whether it is acceptable, and a wait
 * round in the client, which is where a cancel is noticed. The length is measured by the steady
 * clock, while the writer's reservationDeadline holds wall-clock time for display and is corrected
 * when the two drift apart.
 */
#include "recording/Reservation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/File.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/StopRequest.h"
#include "queues/DriveInventory.h"
#include "queues/WriterTable.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/MediumReport.h"
#include "server/Options.h"

namespace {

// Seconds between two looks for a medium.
constexpr int kRoundSeconds = 5;

// Replaces every occurrence of what in text by with.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

namespace reservation {

void insertMediumPrompt(Job& job) {
  String medium = job.options.medium.isEmpty() ? String("CD-R") : job.options.medium.get();
  sys::File stream = sys::openStream(config().waitForCDFile().str(), "re");
  std::FILE* file = stream.get();
  if (!file) {
    job.reply("INFO", String::tmp + "Please insert a " + medium + "!");
    return;
  }
  std::string minutes = std::to_string(config().waitForCD());
  std::string writerNo = std::to_string(job.writerIndex + 1);
  std::string writerType = job.drive().displayName.str();
  char buf[1024];
  while (std::fgets(buf, sizeof buf, file)) {
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    replaceAll(text, "%d", minutes);
    replaceAll(text, "$reservedMinutes", minutes);
    replaceAll(text, "$writerNo", writerNo);
    replaceAll(text, "$writerType", writerType);
    if (medium.startsWith("DVD")) replaceAll(text, "CD-R(W)", medium.str());
    job.reply("INFO", String(text));
  }
}

void reserve(Job& job) {
  // With this condition the wait cannot end in false, so the result needs no look: it returns on
  // success and throws otherwise.
  reserve(job, [] { return true; });
}

bool reserve(Job& job, const std::function<bool()>& wanted) {
  WriterState& w = job.writer;
  if (config().getActiveBoolean(key::ejectOnReservation)) inspection::eject(job);

  // Forgets what was known of an earlier medium before the new one is inspected.
  job.medium = MediumInfo();
  insertMediumPrompt(job);
  // Before the client hears of it: whoever it tells must not see the
  // reservation without its time.
  std::chrono::seconds length(static_cast<long long>(config().waitForCD()) * 60);
  time_t deadline = std::time(nullptr) + static_cast<time_t>(length.count());
  w.reservationDeadline.store(deadline);
  // Timed by the steady clock: a change of the system clock neither ends
  // the wait early nor stretches it; the deadline shown follows the clock.
  auto steadyDeadline = std::chrono::steady_clock::now() + length;
  job.client.writerReserved(job);
  theLog.write(2, "writer reserved - waiting for CD");

  bool cancelled = false;
  bool timedOut = false;
  bool accepted = false;
  for (;;) {
    // Tested before the flags below, so a cancel or timeout still gets one last look, and a disc
    // inserted during the final round is accepted.
    if (inspection::noDisc(job, true) == 0) {
      bool ok = job.client.isMediumOK(job);
      // Recorded whether or not the medium was accepted.
      inventory().record(job.writerIndex, mediumRecordOf(job.medium, true, w.jobId.load()));
      if (ok) {
        accepted = true;
        break;
      }
    }
    if (cancelled || timedOut) break;
    cancelled = job.client.mediumWaitRound(job, kRoundSeconds);
    if (!cancelled && !wanted()) {
      theLog.write(3, String::tmp + "writer " + (job.writerIndex + 1) + " no longer needed for the job");
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(steadyDeadline - std::chrono::steady_clock::now());
    // The cast truncates toward zero, so the wait times out only when a full second has passed
    // beyond the deadline.
    timedOut = left.count() < 0;
    time_t shown = std::time(nullptr) + static_cast<time_t>(left.count());
    // If the clock is put forward by 3600 s, shown lies 3600 s after the old deadline and is
    // stored as the new one. Differences of up to 6 s are tolerated.
    if (std::abs(static_cast<long long>(shown - deadline)) > kRoundSeconds + 1) {
      theLog.write(1, String::tmp + "the system clock moved by " + static_cast<long long>(shown - deadline) +
                          " s during the wait for a medium on writer " + (job.writerIndex + 1) +
                          "; the wait keeps its length");
      deadline = shown;
      w.reservationDeadline.store(deadline);
    }
  }
  if (!accepted) {
    try {
      // A failure to close the tray is only logged, so that the caller still gets the cancel or
      // timeout as the reason.
      inspection::load(job);
    } catch (const Exception& e) {
      theLog.write(3, String::tmp + "load: " + e.message);
    }
    if (cancelled) throw CancelledException(StopRequest::cancelText("reservation cancelled"));
    throw Exception("reservation timeout");
  }
  job.reply("HINT", "CD detected");
  return true;
}

}  // namespace reservation
