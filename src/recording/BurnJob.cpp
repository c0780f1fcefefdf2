// The recording jobs: burnSession (one or more copies of the open session,
// spread over parallel workers on several writers), burnCopy (copies of a
// master CD) and blank. The recording steps do the work; a job orders them,
// holds and releases the drives, and answers the client.
#include "recording/BurnJob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/StopRequest.h"
#include "queues/DriveInventory.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/Blanking.h"
#include "recording/CdWriting.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/MediumKinds.h"
#include "recording/MediumReport.h"
#include "recording/Reservation.h"
#include "recording/ServerPro.h"
#include "recording/StepSupport.h"
#include "recording/Verify.h"
#include "server/StopGate.h"
#include "status/JobJournal.h"
#include "status/Statistics.h"
#include "store/Session.h"

namespace {

// True when the failure is a cancel (by the client, of its whole job, or
// by the daemon's stop).
bool isCancel(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A cancel is no error: it is logged as an event.
void logFailure(const String& what, const std::exception_ptr& failure) {
  String text = String::tmp + what + ": " + messageOf(failure);
  if (isCancel(failure))
    theLog.write(3, text);
  else
    theLog.error(text);
}

// Runs a clean-up step whose own failure must not hide the job's result.
template <typename F>
void quietly(const char* what, F&& step) {
  try {
    step();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + what + ": " + e.message);
  } catch (const std::exception& e) {
    theLog.write(3, String::tmp + what + ": " + e.what());
  }
}

bool ejectOnDone() { return config().getActiveBoolean(key::ejectOnDone); }

// Writers that write the medium (empty: CD-R) at least at the speed (0: 1).
int qualifyingWriters(const String& medium, int speed) {
  const char* name = medium.isEmpty() ? "CD-R" : medium.cString();
  auto found = std::find_if(kMediumNames.begin(), kMediumNames.end(),
                            [&](const char* m) { return std::strcmp(m, name) == 0; });
  if (found == kMediumNames.end()) return 0;
  auto index = found - kMediumNames.begin();
  int needed = speed == 0 ? 1 : speed;
  int count = 0;
  for (const Writer& w : config().writers())
    if (w.speed[static_cast<size_t>(index)] >= needed) ++count;
  return count;
}

}  // namespace

void Worker::run() {
  int k = entry_ % 100;
  Log::JobTag tag(jobs().currentOf(connection_.connectionNo));
  try {
    connection_.workerJob(k);
  } catch (const Exception& e) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": " + e.message);
  } catch (const std::exception& e) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": " + e.what());
  } catch (...) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": unknown failure");
  }
  theLog.write(5, String::tmp + "worker " + entry_ + " ready");
  // Last: once the flag is set the connection may go away.
  connection_.workerDone[static_cast<size_t>(k)].store(true);
}

void DVDplusRW::cancelHelpers() {
  markJobCancelled(connectionNo);
  MutexLock lock(copiesMutex_);
  copiesCancelled_ = true;
}

void DVDplusRW::waitForHelpers(int workers) {
  // Helpers cannot read the client: while they wait, this thread passes
  // lines addressed to their writers ("W<n> ...") on; any other line, or
  // the end of the stream, cancels the job and is executed after it.
  bool listening = true;
  for (;;) {
    bool allDone = true;
    for (int k = 1; k < workers; ++k)
      if (!workerDone[static_cast<size_t>(k)].load()) allDone = false;
    if (allDone) return;
    if (!listening || noReplies.load() || !onConnectionThread()) {
      ::sleep(1);
      continue;
    }
    int ready = waitReadable(inStream, 1);
    if (ready == 0) continue;
    if (ready < 0 || !inStream.readLine(line, 1023)) {
      theLog.write(3, "client gone while the copies were running");
      listening = false;
      cancelHelpers();
      continue;
    }
    line = line.substr(0, line.find_first_of(std::string_view("\0\n\r", 3)));
    int target = -1;
    if (line.size() > 1 && line[0] == 'W') {
      char* end = nullptr;
      long n = std::strtol(line.c_str() + 1, &end, 10);
      if (end != line.c_str() + 1 && (*end == ' ' || *end == '\t') && n >= 0 && n < kMaxWriters)
        target = static_cast<int>(n);
    }
    if (target >= 0) {
      forwardToWriter(target, String(line));
      continue;
    }
    lineReady = 1;
    listening = false;
    theLog.write(3, String::tmp + "copies cancelled by <" + line + ">");
    cancelHelpers();
  }
}

String DVDplusRW::jobKind() const {
  if (!session) return "?";
  session->prepareForBurn();
  String first = session->nextTrack();
  if (first.isEmpty()) return "?";
  if (isDirectory(first.str())) return "S";
  if (first.endsWith(".wav")) return "A";
  return "I";
}

// --- burnSession -------------------------------------------------------------

void DVDplusRW::cmdBurnSession() {
  requireSession();
  StopGate::Job stopGate(connectionNo);
  runJob(JobKind::kBurn, [this] { burnSessionJob(); });
}

void DVDplusRW::burnSessionJob() {
  if (line.find("multi") != std::string::npos) options.closeCD = 0;
  if (line.find("offline") != std::string::npos) options.burnOffline = 1;
  if (argc == 1 && args[0] == "--reserveWriterOffline") {
    replyOK("reserving and burning offline");
    noReplies.store(1);
    options.burnOffline = 1;
  }
  burnStartTime = std::time(nullptr);
  // The session is closed after the job whatever its outcome; the client
  // opens it again to burn it again.
  struct CloseSession {
    Server& s;
    ~CloseSession() {
      try {
        s.session.reset();
      } catch (...) {
      }
    }
  } closeSession{*this};

  session->prepareForBurn();
  String first = session->nextTrack();
  if (first.isEmpty()) throw Exception("empty session");
  requireLinksInside();
  SessionJob job{jobKind(), isDirectory(first.str()), static_cast<long long>(session->sizeInKBytes()) * 1024};

  int workers = std::min(
      {qualifyingWriters(options.medium, options.speed), static_cast<int>(options.copies), kMaxParallelWriters});
  if (options.writer > 0) workers = std::min(workers, 1);  // one drive asked for
  workers = std::max(workers, 1);                          // worker 0 reports a missing writer
  {
    MutexLock lock(copiesMutex_);
    copiesLeft_ = options.copies;
    copiesCancelled_ = false;
    copiesDone_ = 0;
    copyReports_.clear();
    sessionJob_ = job;
  }
  clearJobCancelled(connectionNo);
  struct EndJob {
    int connectionNo;
    ~EndJob() { clearJobCancelled(connectionNo); }
  } endJob{connectionNo};

  for (int k = 1; k < workers; ++k) workerDone[static_cast<size_t>(k)].store(true);
  std::exception_ptr failure;
  try {
    for (int k = 1; k < workers; ++k) {
      auto worker = std::make_unique<Worker>(*this, connectionNo * 100 + k);
      workerDone[static_cast<size_t>(k)].store(false);
      int rc = Thread::start(std::move(worker));
      if (rc != 0) {
        theLog.write(1, String::tmp + "worker " + (connectionNo * 100 + k) + ": cannot start thread (" + rc + ")");
        workerDone[static_cast<size_t>(k)].store(true);
      }
    }
    workerJob(0);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isCancel(failure)) cancelHelpers();
  waitForHelpers(workers);

  // A session with a disc made of it may go when the spool needs room.
  int written;
  {
    MutexLock lock(copiesMutex_);
    written = copiesDone_;
  }
  if (written > 0 && session && !steps::laserOff(options)) quietly("markBurned", [&] { session->markBurned(); });
  // Helpers cannot reply: their copies are told here, when asked for.
  if (options.reportJob) {
    std::vector<CopyReport> reports;
    {
      MutexLock lock(copiesMutex_);
      reports = copyReports_;
    }
    std::sort(reports.begin(), reports.end(), [](const CopyReport& a, const CopyReport& b) { return a.copy < b.copy; });
    for (const CopyReport& r : reports)
      replyLine("HINT", "copy %d writer %d %s %s %s", r.copy, r.writer,
                encodeName(config().writer(r.writer - 1).displayName.cString()).cString(), r.medium.c_str(),
                r.result.c_str());
  }
  if (failure) std::rethrow_exception(failure);
  finishJob("OK");  // before the client hears of it: it may look at once
  replyOK("cdrecord success");
}

void DVDplusRW::workerJob(int w) {
  int index = waitForWriter(connectionNo * 100 + w, options.medium.get().cString(), options.speed);
  Job job = jobOn(index);
  SessionJob session;
  {
    MutexLock lock(copiesMutex_);
    session = sessionJob_;
  }
  std::exception_ptr failure;
  try {
    copiesLoop(w, job, session);
  } catch (...) {
    failure = std::current_exception();
  }
  quietly("releaseImage", [&] { cdwriting::releaseImage(job); });
  quietly("eject", [&] {
    if (ejectOnDone() && inspection::noDisc(job, false) == 0) inspection::eject(job);
  });
  // Marked while the writer is still held: a helper queued for it must see
  // the cancel before it could claim the writer and start another copy.
  if (failure && w == 0 && isCancel(failure)) cancelHelpers();
  releaseWriter(index);
  if (failure) std::rethrow_exception(failure);
}

int DVDplusRW::takeCopy(bool anyCase) {
  MutexLock lock(copiesMutex_);
  if (copiesLeft_ <= 0 || (copiesCancelled_ && !anyCase)) return 0;
  --copiesLeft_;
  return options.copies - copiesLeft_;
}

void DVDplusRW::copiesLoop(int w, Job& job, const SessionJob& session) {
  auto anyLeft = [this] {
    MutexLock lock(copiesMutex_);
    return copiesLeft_ > 0 && !copiesCancelled_;
  };
  for (;;) {
    if (!anyLeft()) return;
    // The copies not begun when the daemon stops are not made.
    if (StopRequest::requested()) throw CancelledException(StopRequest::kMessage);
    int copy = 0;
    String kind = session.kind;
    std::string medium = "-";
    auto report = [&](const std::string& result) {
      MutexLock lock(copiesMutex_);
      copyReports_.push_back({copy, job.writerIndex + 1, medium, result});
    };
    // Until its "sessions" line is written: a daemon killed meanwhile
    // records the copy as interrupted at its next start.
    JobJournal journal(userId, session.kind, session.bytes, sessionStartTime, burnStartTime);
    try {
      // The wait ends when the other writers took every copy left. Only
      // copies not yet taken count: a cancel must still end it as one.
      bool accepted = reservation::reserve(job, [this] {
        MutexLock lock(copiesMutex_);
        return copiesLeft_ > 0;
      });
      if (!accepted) return;
      // A medium accepted just as the daemon began to stop is not written.
      if (StopRequest::requested()) throw CancelledException(StopRequest::kMessage);
      copy = takeCopy(false);
      if (copy == 0) return;  // another writer took the last copy meanwhile
      medium = job.medium.mediumType.str();
      WritingTool tool = writingTool(job.medium.mediumType);
      if (tool == WritingTool::kNone) throw Exception(String(refusalReason(job.medium.mediumType)));
      if (tool == WritingTool::kGrowisofs) {
        writeDVD(job);
        kind.append("D");
      } else {
        if (options.blankTOC) {
          replyLine("HINT", "blanking TOC");
          run_cdrecordBlank(job, "fast");
        }
        if (session.dataTrack) {
          replyLine("HINT", "making image");
          cdwriting::run_mkisofs(job);
          replyLine("HINT", "image ready");
        }
        replyLine("HINT", "cdrecord started");
        cdwriting::writeCD(job);
      }
      if (options.verify) verification::verify(job);
      statistics::writeSessionLine(statisticsRecord(), job.medium, kind, "OK");
      if (!steps::laserOff(options))
        inventory().record(job.writerIndex,
                           writtenRecordOf(job.medium, options.closeCD, jobs().currentOf(connectionNo)));
      if (ejectOnDone()) inspection::eject(job);
    } catch (const Exception& e) {
      logFailure(String::tmp + "worker " + (connectionNo * 100 + w) + " on drive " + (job.writerIndex + 1),
                 std::current_exception());
      String result(StopGate::replyText(connectionNo, e.message.str()));
      quietly("statistics", [&] { statistics::writeSessionLine(statisticsRecord(), job.medium, kind, result); });
      // A failed reservation costs the copy this writer would have made.
      if (copy == 0) copy = takeCopy(true);
      if (copy > 0) report("ERR " + e.message.str());
      throw;
    }
    int done;
    {
      MutexLock lock(copiesMutex_);
      done = ++copiesDone_;
    }
    jobs().copyDone(jobs().currentOf(connectionNo));
    report("OK");
    if (options.copies == 1) {
      theLog.write(3, "cdrecord success");
    } else {
      theLog.write(3, String::tmp + "cdrecord success (copy " + done + ")");
    }
  }
}

// --- burnCopy ------------------------------------------------------------------

void DVDplusRW::cmdBurnCopy() {
  if (!config().getActiveBoolean(key::copySupport) || !config().copyPossible()) throw Exception("not supported");
  StopGate::Job stopGate(connectionNo);
  runJob(JobKind::kCopy, [this] { burnCopyJob(); });
}

void DVDplusRW::burnCopyJob() {
  burnStartTime = std::time(nullptr);
  int entry = connectionNo * 100;
  int reader = waitForReader(-entry);
  int writer = -1;
  std::unique_ptr<Job> job;
  // The reader's tray opens before a writer is held: a job on the reader alone.
  Job master = jobOn(reader);
  try {
    inspection::ejectReader(master);  // open the tray for the master
    writer = waitForWriter(entry, options.medium.get().cString(), options.speed);
    job = std::make_unique<Job>(jobOn(writer));
    replyLine("INFO", String::tmp + "Please insert the master CD into the drive No." + (reader + 1) + " (" +
                          config().writer(reader).displayName + ")");
    for (int copy = 1; copy <= options.copies; ++copy) {
      JobJournal journal(userId, "C", 0, 0, burnStartTime);
      reservation::reserve(*job);
      if (options.blankTOC) {
        replyLine("HINT", "blanking TOC");
        run_cdrecordBlank(*job, "fast");
      }
      if (config().getActiveBoolean(key::cdrdao)) {
        copying::run_cdrdaoCopy(*job);
        // Only a data track can be compared with the master.
        if (options.verify && job->medium.track1IsData) verification::verify(*job);
      } else {
        copying::run_cdrecordCopy(*job);
        if (options.verify) verification::verify(*job);
      }
      statistics::writeSessionLine(statisticsRecord(), job->medium, "C", "OK");
      if (!steps::laserOff(options))
        inventory().record(writer, writtenRecordOf(job->medium, options.closeCD, jobs().currentOf(connectionNo)));
      jobs().copyDone(jobs().currentOf(connectionNo));
      inspection::eject(*job);
      if (options.copies > 1)
        theLog.write(3, String::tmp + "cdrecord success (copy " + copy + ")");
      else
        theLog.write(3, "cdrecord success");
    }
    inspection::ejectReader(master);
    finishJob("OK");  // before the client hears of it: it may look at once
    replyOK("cdrecord success");
  } catch (...) {
    String message(StopGate::replyText(connectionNo, messageOf(std::current_exception()).str()));
    logFailure("burnCopy", std::current_exception());
    if (job) {
      quietly("eject", [&] {
        if (inspection::noDisc(*job, false) == 0) inspection::eject(*job);
      });
      // Written while the writer is still held: the line reads its medium.
      quietly("statistics", [&] { statistics::writeSessionLine(statisticsRecord(), job->medium, "C", message); });
    }
    quietly("ejectReader", [&] { inspection::ejectReader(master); });
    releaseWriter(writer);
    releaseWriter(reader);
    throw;
  }
  releaseWriter(writer);
  releaseWriter(reader);
}

// --- blank ---------------------------------------------------------------------

void DVDplusRW::cmdBlank() {
  runJob(JobKind::kBlank, [this] { blankJob(); });
}

void DVDplusRW::blankJob() {
  const char* mode = "help";
  for (const char* m : {"all", "fast", "session"}) {
    if (line.find(std::string(" ") + m) != std::string::npos) {
      mode = m;
      break;
    }
  }
  StopGate::Job stopGate(connectionNo);
  burnStartTime = std::time(nullptr);
  int index = waitForWriter(connectionNo * 100, options.medium.get().cString(), options.speed);
  Job job = jobOn(index);
  try {
    reservation::reserve(job);
    inspection::atipQuery(job);
    readTOC(job);
    String medium = job.medium.mediumType;
    replyLine("HINT", "cdrecord started");
    run_cdrecordBlank(job, mode);
    job.writer.percent.store(100);
    quietly("readTOC", [&] {
      readTOC(job);
      inventory().record(index, mediumRecordOf(job.medium, true, jobs().currentOf(connectionNo)));
    });
    if (ejectOnDone()) inspection::eject(job);
    if (options.reportJob)
      replyLine("HINT", "blanked writer %d %s %s", index + 1,
                encodeName(config().writer(index).displayName.cString()).cString(), medium.cString());
  } catch (...) {
    logFailure("blank", std::current_exception());
    quietly("eject", [&] {
      if (ejectOnDone() && inspection::noDisc(job, false) == 0) inspection::eject(job);
    });
    releaseWriter(index);
    throw;
  }
  theLog.write(3, "cdrecord success");
  finishJob("OK");  // before the client hears of it: it may look at once
  replyOK("cdrecord success");
  releaseWriter(index);
}
