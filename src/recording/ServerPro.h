// The connection classes the daemon instantiates. DVDplusRW adds
// recording to the protocol of Server: the burn jobs (burnSession,
// burnCopy, blank; recording/BurnJob.cpp) with CD and DVD writing, and the
// connection as the recording steps see it (recording/Job.h). ServerPro
// adds medium user IDs and write protection, the writer status report
// while clients wait, and local file linking for clients on the daemon's
// own machine.
//
// The steps themselves are free functions over a Job (recording/*.h); the
// members here that vary them (readTOC, isMediumOK, run_cdrecordBlank,
// writeDVD, decoratePreparer) forward to them.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/Sys.h"
#include "recording/Job.h"
#include "server/Server.h"

class DVDplusRW : public Server, public JobClient {
 public:
  explicit DVDplusRW(int socketFd) : Server(socketFd) {}
  explicit DVDplusRW(SocketStream& stream) : Server(stream) {}

  // Throws when the medium cannot be written here (" support disabled!",
  // "No <medium> writer available!").
  void checkMediumType(const char* medium) override;

  // The recording commands (recording/BurnJob.cpp).
  void cmdBurnSession() override;
  void cmdBurnCopy() override;
  void cmdBlank() override;

  // The context of a step on writerIndex, which this connection holds.
  Job jobOn(int writerIndex);

  // One worker's part of a burn job (worker number w): writer wait,
  // copies, release. Worker (recording/BurnJob.h) runs it on a helper
  // thread; workerDone[w] is set when it is over.
  void workerJob(int w);
  // At most this many copies of one job are burnt at the same time.
  static constexpr int kMaxParallelWriters = 10;
  std::array<std::atomic<bool>, kMaxParallelWriters> workerDone{};

  // --- JobClient --------------------------------------------------------------
  using Server::replyLine;
  void replyLine(const char* name, const String& text) override { Server::replyLine(name, text); }
  bool stepCancelled() override { return isCommandCancelled(); }
  void writerReserved(Job& job) override;
  bool mediumWaitRound(Job& job, int seconds) override;
  String nextToolLogName() override { return Server::nextToolLogName(); }
  String sessionPath() const override;
  std::vector<String> tracks() override;
  String decoratePreparer(const String& preparer) override { return preparer; }
  // The plain table of contents (inspection::readTOC).
  void readTOC(Job& job) override;
  // The plain rule (inspection::isMediumOK).
  bool isMediumOK(Job& job) override;
  // DVD±RW through growisofs, anything else through cdrecord (dvd::blank).
  void run_cdrecordBlank(Job& job, const char* mode) override;
  void writeDVD(Job& job) override;

  int trayReload = 1;  // the first verification ejects and reloads (Job::trayReload)

 private:
  // What every worker of a running burnSession needs to know of the
  // session, taken once on the connection thread so that workers never
  // walk the session's track list at the same time.
  struct SessionJob {
    String kind;
    bool dataTrack = false;
    long long bytes = 0;  // the session's size
  };
  // The bodies of the recording commands, each run as a numbered job.
  void burnSessionJob();
  void burnCopyJob();
  void blankJob();
  String jobKind() const;
  // Burns copies on job's writer while any is left. A copy is taken only
  // once the writer holds an accepted medium, so another writer of the job
  // with a blank in it gets the copy that this one would wait for.
  void copiesLoop(int w, Job& job, const SessionJob& session);
  // Takes the next copy (its number, 0 when none is left): anyCase also
  // after a cancel, for the report of a copy that failed on its way.
  int takeCopy(bool anyCase);
  void cancelHelpers();
  void waitForHelpers(int workers);

  Mutex copiesMutex_;
  int copiesLeft_ GUARDED_BY(copiesMutex_) = 0;            // not yet taken by a worker
  bool copiesCancelled_ GUARDED_BY(copiesMutex_) = false;  // no further copy is begun
  int copiesDone_ GUARDED_BY(copiesMutex_) = 0;
  // How each copy of the current job ended.
  struct CopyReport {
    int copy;
    int writer;  // as the status page numbers them (index + 1)
    std::string medium;
    std::string result;  // "OK" or "ERR " + message
  };
  std::vector<CopyReport> copyReports_ GUARDED_BY(copiesMutex_);
  SessionJob sessionJob_ GUARDED_BY(copiesMutex_);  // of the running burnSession
};

class ServerPro : public DVDplusRW {
 public:
  explicit ServerPro(int socketFd) : DVDplusRW(socketFd) {}
  explicit ServerPro(SocketStream& stream) : DVDplusRW(stream) {}
  ~ServerPro() override;

  String decoratePreparer(const String& preparer) override;
  // The medium check and the user IDs (protection::isMediumOK).
  bool isMediumOK(Job& job) override;
  void putFileContinue(long long size) override;
  void putFileEnd(int mode, long long time) override;
  void putFileStart(const char* name, const char* localPath) override;
  // The table of contents with the last session's start
  // (inspection::readTOCWithLastSession).
  void readTOC(Job& job) override;
  void setDefaults() override;
  // The writer status report (reply 199 per writer).
  void idle() override;
  void finishUploads() override { finishCandidate(); }

 private:
  // A local file that may be taken instead of a copy of the upload.
  struct LinkCandidate {
    sys::Fd file;  // opened with the peer's rights
    std::string path;
    std::vector<char> compare;  // what came and what the file holds, a piece each
    std::vector<char> buffer;
    long long compared = 0;  // bytes that matched so far
  };
  // The local file at path opened with the rights of the peer's user;
  // invalid (and logged why) when that cannot be.
  sys::Fd openLocalFile(const std::string& path);
  // Ends the candidate: the file taken when all of it matched, else the
  // part that matched written to the upload.
  void finishCandidate();
  void appendLocal(LinkCandidate& c, long long length);

  std::unique_ptr<LinkCandidate> candidate_;
};
