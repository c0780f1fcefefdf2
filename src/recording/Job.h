// The context of a recording step: the writer it works on and what is
// known of the medium there, the job's options, the connection the job is
// for (its replies, its client's cancel and answers, its session's tracks)
// and what the job's workers share. The burn job makes one for every writer
// it holds, so each copy worker has its own; a step finds its drive here,
// never through the calling thread.
//
// Threads: a Job is used by the one thread that works on its writer. The
// options and the tray-reload flag are the connection's and shared by the
// job's workers (see server/Options.h); the writer record is read by
// everybody (queues/WriterTable.h).
#pragma once

#include <ctime>
#include <vector>

#include "config/Writer.h"
#include "core/String.h"

class Job;
struct MediumInfo;
struct Options;
struct WriterState;

// What the steps need of the connection a job is for. The recording
// connection (DVDplusRW, ServerPro) is one; its virtual operations are
// the steps that its class varies.
class JobClient {
 public:
  virtual ~JobClient() = default;

  // An intermediate reply "NAME text", sent only where the connection
  // sends one (on its own thread; "CDRECORD" and "MKISOFS" lines only when
  // the client asked for them).
  virtual void replyLine(const char* name, const String& text) = 0;
  // True when the client cancelled the running step; a look without
  // waiting (a copy worker, which cannot read the client, never sees one).
  virtual bool stepCancelled() = 0;
  // The job's writer is reserved: the client hears of it (burning offline,
  // the command gets its reply and the connection stops replying), and the
  // writer's record names the connection as its holder.
  virtual void writerReserved(Job& job) = 0;
  // One round, of about seconds, of the wait for a medium in job's writer:
  // the client's answers are taken (one that accepts the medium closes the
  // tray); true when the wait is to end.
  virtual bool mediumWaitRound(Job& job, int seconds) = 0;
  // Name of the next per-run tool output file below the log directory.
  virtual String nextToolLogName() = 0;
  // The directory of the session the job writes, empty without one (a
  // copy, blanking).
  virtual String sessionPath() const = 0;
  // The session's tracks in order, its links checked again first (they
  // must lead into the export area: throws when one does not); empty
  // without a session.
  virtual std::vector<String> tracks() = 0;

  // --- what the connection's class varies ----------------------------------
  // The preparer text a new image carries.
  virtual String decoratePreparer(const String& preparer) = 0;
  // The table of contents: blank flag and burn-free support of the medium.
  virtual void readTOC(Job& job) = 0;
  // True when the medium in the writer may be written for the job.
  virtual bool isMediumOK(Job& job) = 0;
  // Erases a rewritable medium (mode "all", "fast", "session", "help").
  virtual void run_cdrecordBlank(Job& job, const char* mode) = 0;
  // Writes the job's session on a DVD.
  virtual void writeDVD(Job& job) = 0;
};

class Job {
 public:
  // The context for writerIndex, which the job of connection connectionNo
  // holds; trayReload is the connection's flag (see below).
  Job(JobClient& client, Options& options, int writerIndex, int connectionNo, int& trayReload);

  JobClient& client;
  Options& options;
  const int writerIndex;
  WriterState& writer;  // the writer's record in the writer table
  MediumInfo& medium;   // what is known of the medium in it
  const int connectionNo;
  // Set by the job's workers (atomically): 1 when the next verification
  // must eject and reload the disc first, 0 when the drive has just
  // reloaded it itself.
  int& trayReload;
  int readerIndex = -1;  // the drive holding the master of a copy, -1 none
  // What the images made for the job name: when it was asked for (0:
  // unknown) and the client's user id.
  time_t jobStart = 0;
  String user;

  // The writer's configuration record.
  Writer drive() const;
  // True while the job's connection holds the writer: trays are only
  // moved for a writer held (another job may be burning on any other).
  bool holdsWriter() const;

  // Intermediate replies through the client.
  void reply(const char* name, const String& text) const { client.replyLine(name, text); }
  void reply(const char* name, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};
