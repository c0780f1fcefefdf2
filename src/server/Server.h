// The command interpreter of one writing-client connection. The connection
// thread builds a ServerPro (Server - DVDplusRW - ServerPro) on its stack
// and calls run: greeting, then one command line after another, each
// answered by exactly one final "OK "/"ERR " line, until the client quits or
// the stream ends. The class is large because every command group and every
// recording step acts on the connection; each group lives in its own source
// file (see the sections below).
//
// Threads: the connection thread owns the object. Copy workers of a burn
// job (other threads) use it too, but only the connection thread writes to
// the socket: replyLine and the final replies check the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/InputStream.h"
#include "core/String.h"
#include "queues/JobRegistry.h"
#include "server/Options.h"

class Session;
class Process;

// Closes (destroys) a Session; defined with the Session class in
// src/store/Session.cpp as std::default_delete<Session>()(session), so
// that this header does not need the Session definition.
struct SessionCloser {
  void operator()(Session* session) const;
};
class Queue;
struct MediumInfo;
struct WriterState;

class Server {
 public:
  explicit Server(int socketFd);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  virtual ~Server();

  // Greets, then reads and executes commands until finished.
  void run();

  // --- replies (server/Replies.cpp) -------------------------------------
  // Final replies: "OK " / "ERR " + text (cut at its first newline); only
  // while a command owes its reply, never while noReplies is set.
  void replyOK(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void replyError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void replyError(const String& text);
  // Intermediate lines "NAME text", written only on the connection thread;
  // "CDRECORD" and "MKISOFS" lines only when the client asked for them.
  void replyLine(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void replyLine(const char* name, const String& text);
  bool onConnectionThread() const;

  // --- commands during a wait (server/Waiting.cpp) ----------------------
  // Returns true when the wait is to be cancelled (on a helper's thread:
  // when its burn job was cancelled); mayRead: a line may be read from the
  // client (input is waiting).
  bool filterCancel(bool mayRead);
  // True when the client sent "cancel" during a long step.
  bool isCommandCancelled();
  // Passes a client line on to the worker holding writer, when that
  // worker belongs to this connection's job; otherwise logs and drops it.
  void forwardToWriter(int writer, const String& text);
  // Waits until the entry's rank in queue is at most allowedRank, telling
  // the client its rank; returns 0, or 1 when the client cancelled.
  int waitForService(Queue& queue, int allowedRank, int entry);

  // --- preconditions and names (server/Server.cpp) ----------------------
  void requireLogin() const;    // "Not logged in."
  void requireSession() const;  // "no open session"
  // Whose sessions and projects the connection reaches: its user's, or,
  // before a login, those of ":" and its identity (which anybody can claim).
  String sessionOwner() const;
  // Throws "The file NAME lies outside the export directory" when a link
  // of the open session leads out of the export area (server/FileCommands.cpp).
  void requireLinksInside() const;
  // Throws "file name contains /../" when a component of name is "..".
  static void checkPath(const char* name);
  // A byte count as upload commands announce it: decimal digits, with one
  // "+" allowed in front, that fit 64 bits; nothing otherwise. The
  // handlers and the refusal of a command read it alike, so that the
  // bytes that follow are taken or skipped as the client meant.
  static std::optional<long long> byteCount(const std::string& text);
  // Adds an announced size to bytesReceived, which stops at its largest
  // value instead of overflowing.
  void countAnnounced(long long size);
  // Decodes an argument in place by the protocol version's escaping.
  void decodeArgument(std::string& text) const;
  // The name as sent to clients: non-printable characters and "%" as %XX
  // or %uXXXX.
  static String encodeName(const char* name);
  // Name of the next per-run tool output file below the log directory.
  String nextToolLogName();

  // --- virtual operations, overridden by DVDplusRW and ServerPro ----------
  virtual String decoratePreparer(const String& preparer);
  virtual void checkMediumType(const char* medium);
  virtual bool isMediumOK();
  virtual void putFileContinue(long long size);
  virtual void putFileEnd(int mode, long long time);
  virtual void putFileStart(const char* name, const char* localPath);
  virtual void readTOC();
  virtual void run_cdrecordBlank(const char* mode);
  virtual void writeDVD();
  virtual void setDefaults();
  virtual void idle();
  // Ends an upload that is still pending (ServerPro: a local file being
  // compared); called before the session closes.
  virtual void finishUploads() {}
  // Closes the session (an anonymous one is removed) and the project file;
  // the connection may still reply afterwards.
  void releaseSession();

  // --- connection record ---------------------------------------------------
  pid_t threadId;
  int connectionNo;
  time_t startTime;
  time_t sessionStartTime = 0;
  time_t burnStartTime = 0;  // when the current job was asked for
  int socketFd;
  InputStream inStream;
  std::string line;  // the current command line
  long long bytesReceived = 0;
  int openCommands = 0;
  std::atomic<int> noReplies{0};
  int lineReady = 0;
  String peerName{"unknown"};
  String clientSystem{"unknown"};
  String clientSystemVersion{"unknown"};
  String clientUser{"unknown"};
  String clientHost{"unknown"};
  String userId{"unknown"};
  String passwordHash{"unknown"};
  int showCdrecord = 0;
  int showMkisofs = 0;
  Options options;
  std::unique_ptr<Session, SessionCloser> session;
  String autoSessionId;
  String sessionId;  // the id the open session was named by (its number when automatic)
  std::FILE* projectFile = nullptr;
  int finished = 0;
  bool clientSpoke = false;  // a command line came after the greeting
  // The web API's visit whose connection this is (empty for a network
  // client): its jobs are the visit's own, to cancel from its other
  // connections. Set by the API before run, never by a command.
  String visitKey;

  // Burn jobs (recording/BurnJob.cpp).
  static constexpr int kMaxParallelWriters = 10;
  int copiesLeft = 0;  // guarded by the global copies mutex
  int copiesDone = 0;
  // How each copy of the current job ended; guarded by the copies mutex.
  struct CopyReport {
    int copy;
    int writer;  // as the status page numbers them (index + 1)
    std::string medium;
    std::string result;  // "OK" or "ERR " + message
  };
  std::vector<CopyReport> copyReports;
  std::array<std::atomic<bool>, kMaxParallelWriters> workerDone{};
  int readerIndex = -1;                // the drive held as a reading source
  int trayReload = 1;                  // the first verification ejects and reloads
  std::atomic<int> toolLogCounter{0};  // copy workers name their tool logs too

  // The decoded arguments of the current command.
  std::array<std::string, 4> args;
  int argc = 0;

 protected:
  // --- the dispatcher (server/Dispatch.cpp) -------------------------------
  void greet();
  // The next command line, or finished: the stream ended, or the client
  // stayed silent past its idle limit (then logged and closed).
  void readCommand();
  // Seconds the client may stay silent before its next command: the
  // configuration item idleTimeout (0: no limit), and at most
  // kFirstCommandSeconds while it has neither sent a command nor logged
  // in. 0 means no limit.
  int idleLimit() const;
  static constexpr int kFirstCommandSeconds = 30;
  void execute();
  void saveLineStr();
  // Argument helpers: a decimal / octal number that must be complete,
  // else throws (message "error in command" unless given).
  long long number(int index, const char* message = "error in command") const;
  int octal(int index) const;
  // The byte count argument at index; throws "error in command".
  long long byteCountArg(int index) const;
  void requireArgs(int count) const;

 public:
  // --- command handlers, one group per source file --------------------
  // server/Dispatch.cpp
  void cmdNoop();
  void cmdQuit();
  void cmdNoReply();
  // server/LoginCommands.cpp
  void cmdSystem();
  void cmdUser();
  void cmdLogin();
  void cmdNewAccount();
  void cmdChangePassword();
  void cmdResetOptions();
  void cmdSetProtocol();
  void cmdSetAcceptKey();
  void cmdSetWriteProtection();
  void cmdSetVolumeID();
  void cmdSetBootImage();
  void cmdSetCopies();
  void cmdSetSpeed();
  void cmdSetMedium();
  void cmdSetVerify();
  void cmdSetWaitForEmptyCD();
  void cmdSetShowCdrecord();
  void cmdSetShowMkisofs();
  void cmdSetBlankTOC();
  void cmdSetBurnOffline();
  void cmdSetCloseCD();
  void cmdSetDAO();
  void cmdSetDVDVideo();
  void cmdSetFormat();
  void cmdSetHFS();
  void cmdSetHideContents();
  void cmdSetJoliet();
  void cmdSetLaserOff();
  void cmdSetOverburn();
  void cmdSetRejectEmptyCD();
  void cmdSetRejectWithoutUserID();
  void cmdSetRockRidge();
  void setFlag(SharedFlag Options::*flag);
  // server/FileCommands.cpp
  void cmdNewSession();
  void cmdOpenSession();
  void cmdCloseSession();
  void cmdGetSessionInfo();
  void cmdListSessions();
  void cmdPutFileStart();
  void cmdPutFileContinue();
  void cmdPutFileEnd();
  void cmdPutFile();
  void cmdMkdir();
  void cmdRemove();
  void cmdPutTrack();
  // Removes the newest track unless it is the data track (the web API's
  // upload of it broke off); today's clients never send it.
  void cmdDropTrack();
  void cmdLinkFile();
  void cmdLinkTrack();
  void cmdList();
  void cmdStat();
  void cmdListProjects();
  void cmdSaveProject();
  void cmdLoadProject();
  void openOrCreateSession(bool create);
  void closeProjectFile();
  void removeAutoSession();
  // server/SessionCommands.cpp
  void cmdRemoveSession();
  void cmdListSession();
  void cmdSetReportJob();
  // recording/BurnJob.cpp
  void cmdBurnSession();
  void cmdBurnCopy();
  void cmdBlank();
  void burnSessionJob();
  void burnCopyJob();
  void blankJob();
  // server/JobCommands.cpp
  // The protocol level from which clients hear "HINT job N".
  static constexpr int kJobProtocol = 5;
  // Runs body as a numbered job of kind: accepted (numbered, logged,
  // told to clients at kJobProtocol and above), then ended with its
  // result; the body's failure is passed on.
  void runJob(JobKind kind, void (Server::*body)());
  void cmdSetWriter();
  void cmdCancelJob();

  // --- writer queues (queues/WriterWait.cpp) ---------------------------
  // Waits for a writer of the medium at the speed, claims it and marks it
  // held; throws "waiting for writer cancelled" (reader: entry < 0).
  int waitForWriter(int entry, const char* medium, int speed);
  int waitForReader(int entry);
  // Holds the caller's writer until an acceptable medium is inserted.
  void reservation();
  void releaseWriter(int index);
  void insertMediumPrompt();

  // --- recording steps (recording/*.cpp) --------------------------------
  // Medium inspection.
  int noDisc(bool openTray);
  void atipQuery();
  void msinfoQuery();
  void readISOHeader();
  void eject();
  void ejectReader();
  void load();
  // CD writing.
  void run_mkisofs();
  void startMkisofs(Process& mkisofs, bool onTheFly);
  void run_cdrecord2();
  void writeCD();
  void releaseImage();
  // Blanking and copying.
  void run_cdrecordCopy();
  void run_cdrdaoCopy();
  // Verification.
  void verify();
  // The caller's writer record and its medium info.
  WriterState& myWriter();
  int myWriterIndex() const;
  MediumInfo& myMedium();

  // One worker's job of a burn (worker number w): writer wait, copies,
  // release; and the copies loop inside it.
  void workerJob(int w);
  void copiesLoop(int w, int writerIndex);
  String jobKind() const;
};

// The number of open protocol connections (all Server objects).
int openProtocolConnections();
