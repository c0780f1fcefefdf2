// The recording jobs: burnSession (one or more copies of the open session,
// spread over parallel workers on several writers), burnCopy (copies of a
// master CD) and blank. The recording steps do the work; a job orders them,
// holds and releases the drives, and answers the client.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/MediumKinds.h"
#include "recording/StepSupport.h"
#include "server/Server.h"
#include "status/Statistics.h"
#include "store/Session.h"

namespace {

// What every worker of a running burnSession needs to know of the session,
// taken once on the connection thread so that workers never walk the
// session's track list at the same time.
struct Job {
  String kind;
  bool dataTrack = false;
};

std::mutex copiesMutex;    // guards copiesLeft and copiesDone of every connection, and jobs
std::map<int, Job> jobs;   // by connection number

Job jobOf(int connectionNo) {
  std::lock_guard lock(copiesMutex);
  auto it = jobs.find(connectionNo);
  return it == jobs.end() ? Job{"?", false} : it->second;
}

bool isCancel(const String& message) { return message.endsWith(" cancelled"); }

void logFailure(const String& what, const String& message) {
  if (isCancel(message))
    theLog.write(3, String::tmp + what + ": " + message);
  else
    theLog.error(String::tmp + what + ": " + message);
}

// The message of an exception caught with catch (...).
String messageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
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

bool ejectOnDone() { return config().getActiveBoolean("ejectOnDone"); }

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

void cancelHelpers(Server& s) {
  markJobCancelled(s.connectionNo);
  std::lock_guard lock(copiesMutex);
  s.copiesLeft = 0;
}

void waitForHelpers(Server& s, int workers) {
  // Helpers cannot read the client: while they wait, this thread passes
  // lines addressed to their writers ("W<n> ...") on; any other line, or
  // the end of the stream, cancels the job and is executed after it.
  bool listening = true;
  for (;;) {
    bool allDone = true;
    for (int k = 1; k < workers; ++k)
      if (!s.workerDone[static_cast<size_t>(k)].load()) allDone = false;
    if (allDone) return;
    if (!listening || s.noReplies.load() || !s.onConnectionThread()) {
      ::sleep(1);
      continue;
    }
    int ready = waitReadable(s.inStream, 1);
    if (ready == 0) continue;
    if (ready < 0 || !s.inStream.readLine(s.line, 1023)) {
      theLog.write(3, "client gone while the copies were running");
      listening = false;
      cancelHelpers(s);
      continue;
    }
    s.line = s.line.substr(0, s.line.find_first_of(std::string_view("\0\n\r", 3)));
    int target = -1;
    if (s.line.size() > 1 && s.line[0] == 'W') {
      char* end = nullptr;
      long n = std::strtol(s.line.c_str() + 1, &end, 10);
      if (end != s.line.c_str() + 1 && (*end == ' ' || *end == '\t') && n >= 0 && n < kMaxWriters)
        target = static_cast<int>(n);
    }
    if (target >= 0) {
      s.forwardToWriter(target, String(s.line));
      continue;
    }
    s.lineReady = 1;
    listening = false;
    theLog.write(3, String::tmp + "copies cancelled by <" + s.line + ">");
    cancelHelpers(s);
  }
}

}  // namespace

String Server::jobKind() const {
  if (!session) return "?";
  session->prepareForBurn();
  String first = session->nextTrack();
  if (first.isEmpty()) return "?";
  if (isDirectory(first.str())) return "S";
  if (first.endsWith(".wav")) return "A";
  return "I";
}

// --- burnSession -------------------------------------------------------------

void Server::cmdBurnSession() {
  requireSession();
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
  Job job{jobKind(), isDirectory(first.str())};

  int workers = std::min({qualifyingWriters(options.medium, options.speed), static_cast<int>(options.copies), kMaxParallelWriters});
  workers = std::max(workers, 1);  // worker 0 reports a missing writer
  {
    std::lock_guard lock(copiesMutex);
    copiesLeft = options.copies;
    copiesDone = 0;
    copyReports.clear();
    jobs[connectionNo] = job;
  }
  clearJobCancelled(connectionNo);
  struct EndJob {
    int connectionNo;
    ~EndJob() {
      {
        std::lock_guard lock(copiesMutex);
        jobs.erase(connectionNo);
      }
      clearJobCancelled(connectionNo);
    }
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
  if (failure && isCancel(messageOf(failure))) cancelHelpers(*this);
  waitForHelpers(*this, workers);

  // A session with a disc made of it may go when the spool needs room.
  int written;
  {
    std::lock_guard lock(copiesMutex);
    written = copiesDone;
  }
  if (written > 0 && session && !steps::laserOff(*this)) quietly("markBurned", [&] { session->markBurned(); });
  // Helpers cannot reply: their copies are told here, when asked for.
  if (options.reportJob) {
    std::vector<CopyReport> reports;
    {
      std::lock_guard lock(copiesMutex);
      reports = copyReports;
    }
    std::sort(reports.begin(), reports.end(), [](const CopyReport& a, const CopyReport& b) { return a.copy < b.copy; });
    for (const CopyReport& r : reports)
      replyLine("HINT", "copy %d writer %d %s %s %s", r.copy, r.writer,
                encodeName(config().writer(r.writer - 1).displayName.cString()).cString(), r.medium.c_str(),
                r.result.c_str());
  }
  if (failure) std::rethrow_exception(failure);
  replyOK("cdrecord success");
}

void Server::workerJob(int w) {
  int index = waitForWriter(connectionNo * 100 + w, options.medium.get().cString(), options.speed);
  std::exception_ptr failure;
  try {
    copiesLoop(w, index);
  } catch (...) {
    failure = std::current_exception();
  }
  quietly("releaseImage", [&] { releaseImage(); });
  quietly("eject", [&] {
    if (ejectOnDone() && noDisc(false) == 0) eject();
  });
  // Marked while the writer is still held: a helper queued for it must see
  // the cancel before it could claim the writer and start another copy.
  if (failure && w == 0 && isCancel(messageOf(failure))) cancelHelpers(*this);
  releaseWriter(index);
  if (failure) std::rethrow_exception(failure);
}

void Server::copiesLoop(int w, int writerIndex) {
  Job job = jobOf(connectionNo);
  for (;;) {
    int copy;
    {
      std::lock_guard lock(copiesMutex);
      if (copiesLeft <= 0) return;
      --copiesLeft;
      copy = options.copies - copiesLeft;
    }
    String kind = job.kind;
    std::string medium = "-";
    auto report = [&](const std::string& result) {
      std::lock_guard lock(copiesMutex);
      copyReports.push_back({copy, writerIndex + 1, medium, result});
    };
    try {
      reservation();
      medium = myMedium().mediumType.str();
      WritingTool tool = writingTool(myMedium().mediumType);
      if (tool == WritingTool::kNone)
        throw Exception(String(refusalReason(myMedium().mediumType)));
      if (tool == WritingTool::kGrowisofs) {
        writeDVD();
        kind.append("D");
      } else {
        if (options.blankTOC) {
          replyLine("HINT", "blanking TOC");
          run_cdrecordBlank("fast");
        }
        if (job.dataTrack) {
          replyLine("HINT", "making image");
          run_mkisofs();
          replyLine("HINT", "image ready");
        }
        replyLine("HINT", "cdrecord started");
        writeCD();
      }
      if (options.verify) verify();
      statistics::writeSessionLine(*this, kind, "OK");
      if (ejectOnDone()) eject();
    } catch (const Exception& e) {
      logFailure(String::tmp + "worker " + (connectionNo * 100 + w) + " on writer " + writerIndex, e.message);
      quietly("statistics", [&] { statistics::writeSessionLine(*this, kind, e.message); });
      report("ERR " + e.message.str());
      throw;
    }
    int done;
    {
      std::lock_guard lock(copiesMutex);
      done = ++copiesDone;
    }
    report("OK");
    if (options.copies == 1) {
      theLog.write(3, "cdrecord success");
    } else {
      theLog.write(3, String::tmp + "cdrecord success (copy " + done + ")");
    }
  }
}

// --- burnCopy ------------------------------------------------------------------

void Server::cmdBurnCopy() {
  if (!config().getActiveBoolean("copySupport") || !config().copyPossible()) throw Exception("not supported");
  burnStartTime = std::time(nullptr);
  int entry = connectionNo * 100;
  int reader = waitForReader(-entry);
  int writer = -1;
  try {
    ejectReader();  // open the tray for the master
    writer = waitForWriter(entry, options.medium.get().cString(), options.speed);
    replyLine("INFO", String::tmp + "Please insert the master CD into the drive No." + (reader + 1) + " (" +
                          config().writer(reader).displayName + ")");
    for (int copy = 1; copy <= options.copies; ++copy) {
      reservation();
      if (options.blankTOC) {
        replyLine("HINT", "blanking TOC");
        run_cdrecordBlank("fast");
      }
      if (config().getActiveBoolean("cdrdao")) {
        run_cdrdaoCopy();
        // Only a data track can be compared with the master.
        if (options.verify && myMedium().track1IsData) verify();
      } else {
        run_cdrecordCopy();
        if (options.verify) verify();
      }
      statistics::writeSessionLine(*this, "C", "OK");
      eject();
      if (options.copies > 1)
        theLog.write(3, String::tmp + "cdrecord success (copy " + copy + ")");
      else
        theLog.write(3, "cdrecord success");
    }
    ejectReader();
    replyOK("cdrecord success");
  } catch (...) {
    String message = messageOf(std::current_exception());
    logFailure("burnCopy", message);
    if (writer >= 0) {
      quietly("eject", [&] {
        if (noDisc(false) == 0) eject();
      });
      // Written while the writer is still held: the line reads its medium.
      quietly("statistics", [&] { statistics::writeSessionLine(*this, "C", message); });
    }
    quietly("ejectReader", [&] { ejectReader(); });
    releaseWriter(writer);
    releaseWriter(reader);
    throw;
  }
  releaseWriter(writer);
  releaseWriter(reader);
}

// --- blank ---------------------------------------------------------------------

void Server::cmdBlank() {
  const char* mode = "help";
  for (const char* m : {"all", "fast", "session"}) {
    if (line.find(std::string(" ") + m) != std::string::npos) {
      mode = m;
      break;
    }
  }
  burnStartTime = std::time(nullptr);
  int index = waitForWriter(connectionNo * 100, options.medium.get().cString(), options.speed);
  try {
    reservation();
    atipQuery();
    readTOC();
    String medium = myMedium().mediumType;
    replyLine("HINT", "cdrecord started");
    run_cdrecordBlank(mode);
    myWriter().percent.store(100);
    quietly("readTOC", [&] { readTOC(); });
    if (ejectOnDone()) eject();
    if (options.reportJob)
      replyLine("HINT", "blanked writer %d %s %s", index + 1,
                encodeName(config().writer(index).displayName.cString()).cString(), medium.cString());
  } catch (...) {
    logFailure("blank", messageOf(std::current_exception()));
    quietly("eject", [&] {
      if (ejectOnDone() && noDisc(false) == 0) eject();
    });
    releaseWriter(index);
    throw;
  }
  theLog.write(3, "cdrecord success");
  replyOK("cdrecord success");
  releaseWriter(index);
}
