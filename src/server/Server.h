// The command interpreter of one writing-client connection. The connection
// thread builds a ServerPro (Server - DVDplusRW - ServerPro, see
// recording/ServerPro.h) on its stack and calls run: greeting, then one
// command line after another, each answered by exactly one final
// "OK "/"ERR " line, until the client quits or the stream ends.
//
// Server is the protocol: the connection record, the reading and dispatch
// of command lines, the replies, the login, option and file commands, the
// waits (for a queue rank, and the client's answers meanwhile) and the
// claim of drives through the writer queues. Recording is the subclasses'
// (recording/): the burn commands are virtual here and refused.
//
// Threads: the connection thread owns the object. Copy workers of a burn
// job (other threads) use it too, but only the connection thread writes to
// the socket: replyLine and the final replies check the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/File.h"
#include "config/Writer.h"
#include "core/InputStream.h"
#include "core/String.h"
#include "queues/JobRegistry.h"
#include "server/Options.h"
#include "status/Statistics.h"

class Exception;
class Session;
class Queue;
class WriterQueues;

// Closes (destroys) a Session; defined in server/Server.cpp, so that this
// header does not need the Session definition.
struct SessionCloser {
  void operator()(Session* session) const;
};

class Server {
 public:
  explicit Server(int socketFd);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  virtual ~Server();

  // Greets, then reads and executes commands until finished.
  void run();
  // Bytes of the client's that were read before the connection was made
  // (the web server's sniff): read first, as if they came now.
  void pushBackInput(const std::string& bytes) { inStream.pushBack(bytes); }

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
  // What a client line during a wait comes to.
  enum class WaitAnswer {
    kNone,      // nothing for the wait (a line for another writer, or none)
    kAccepted,  // an accept command changed the options: the tray may close
    kCancel,    // the wait is to end (any other line, the client gone, the job cancelled)
  };
  // Takes a line meant for the wait: one forwarded to writer (the writer
  // the waiting worker holds, -1 none), else (mayRead: input is waiting)
  // one read from the client. On a helper's thread only the job's cancel
  // counts.
  WaitAnswer filterCancel(bool mayRead, int writer = -1);
  // True when the client sent "cancel" during a long step.
  bool isCommandCancelled();
  // Waits until the entry's rank in queue is at most allowedRank, telling
  // the client its rank; returns 0, or 1 when the client cancelled.
  int waitForService(Queue& queue, int allowedRank, int entry);

  // --- drives (server/WriterClaims.cpp) ----------------------------------
  // Waits for a writer of the medium at the speed, claims it and marks it
  // held by this connection; throws "waiting for writer cancelled"
  // (reader: entry < 0). A claimed writer stays this connection's until
  // releaseWriter.
  int waitForWriter(int entry, const char* medium, int speed);
  int waitForReader(int entry);
  void releaseWriter(int index);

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
  // What the statistics lines tell of this connection, as it stands.
  statistics::Connection statisticsRecord() const;

  // --- virtual operations, overridden by DVDplusRW and ServerPro ----------
  // Throws when the medium cannot be written here.
  virtual void checkMediumType(const char* medium);
  virtual void putFileContinue(long long size);
  virtual void putFileEnd(int mode, long long time);
  virtual void putFileStart(const char* name, const char* localPath);
  virtual void setDefaults();
  virtual void idle();
  // Ends an upload that is still pending (ServerPro: a local file being
  // compared); called before the session closes.
  virtual void finishUploads() {}

  // For a connection inside the server (the web API), before run: the
  // HTTP client's address as peer and host, then the account its visit
  // logged in to (passwords were checked by that visit's login) or else
  // an anonymous user id, and the visit whose jobs are this connection's
  // own (cancelJob). No protocol command sets any of these.
  struct Identity {
    std::string peer;
    std::string account;    // empty: not logged in
    std::string anonymous;  // the user id of an anonymous visit
    std::string visit;
  };
  void assumeIdentity(const Identity& who);

  // --- the connection record that the steps' context and tests read -------
  int connectionNo;
  time_t startTime;
  time_t sessionStartTime = 0;
  time_t burnStartTime = 0;  // when the current job was asked for
  long long bytesReceived = 0;
  String peerName{"unknown"};
  String clientHost{"unknown"};
  String userId{"unknown"};
  int showCdrecord = 0;
  int showMkisofs = 0;
  Options options;
  std::unique_ptr<Session, SessionCloser> session;
  int readerIndex = -1;  // the drive held as a reading source

 protected:
  // --- what the recording connection drives as well --------------------------
  int socketFd;
  // How long a reply may wait for the client to take it (replyTimeout).
  int replyTimeoutSeconds = 60;
  InputStream inStream;
  std::string line;   // the current command line
  int lineReady = 0;  // line holds a command read during a wait, to run next
  int openCommands = 0;
  std::atomic<int> noReplies{0};
  int finished = 0;
  // The decoded arguments of the current command.
  std::array<std::string, 4> args;
  int argc = 0;

  // The next command line, or finished: the stream ended, or the client
  // stayed silent past its idle limit (then logged and closed).
  void readCommand();
  // Passes a client line on to the worker holding writer, when that
  // worker belongs to this connection's job; otherwise logs and drops it.
  void forwardToWriter(int writer, const String& text);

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
  // server/SessionCommands.cpp
  void cmdRemoveSession();
  void cmdListSession();
  void cmdSetReportJob();
  // The recording commands: "not supported" without recording.
  virtual void cmdBurnSession();
  virtual void cmdBurnCopy();
  virtual void cmdBlank();
  // server/JobCommands.cpp
  // The protocol level from which clients hear "HINT job N".
  static constexpr int kJobProtocol = 5;
  // Runs body as a numbered job of kind: accepted (numbered, logged,
  // told to clients at kJobProtocol and above), then ended with its
  // result; the body's failure is passed on.
  void runJob(JobKind kind, const std::function<void()>& body);
  // Ends the connection's job with result now (a body that is about to
  // reply does so first); runJob's own end then changes nothing.
  void finishJob(const String& result);
  void cmdSetWriter();
  void cmdCancelJob();

 private:
  // --- the dispatcher (server/Dispatch.cpp) -------------------------------
  // A row of the command table; the table itself, in comparison order.
  struct Command;
  static const Command kCommands[];
  static const Command* findCommand(const std::string& command);
  void greet();
  // Seconds the client may stay silent before its next command: the
  // configuration item idleTimeout (0: no limit), and at most
  // kFirstCommandSeconds while it has neither sent a command nor logged
  // in. 0 means no limit.
  int idleLimit() const;
  static constexpr int kFirstCommandSeconds = 30;
  void execute();
  // The final "ERR server is stopping" of a connection the stop ends.
  void sayStopping();
  void saveLineStr();
  // The argument count and the login or session the command needs.
  void requireCommandRules(const Command& found, const std::string& command);
  // Throws e for the command, after swallowing the raw bytes it announced.
  [[noreturn]] void refuse(const Command* found, const Exception& e);
  // Argument helpers: a decimal / octal number that must be complete,
  // else throws (message "error in command" unless given).
  long long number(int index, const char* message = "error in command") const;
  int octal(int index) const;
  // The byte count argument at index; throws "error in command".
  long long byteCountArg(int index) const;
  void requireArgs(int count) const;

  // --- sessions and projects (server/FileCommands.cpp) ----------------------
  void openOrCreateSession(bool create);
  void closeProjectFile();
  void removeAutoSession();
  // Closes the session (an anonymous one is removed) and the project file;
  // the connection may still reply afterwards.
  void releaseSession();
  void setFlag(SharedFlag Options::*flag);
  bool loggedIn() const { return !passwordHash.equals("unknown"); }
  // A final reply (server/Replies.cpp).
  void finalReply(const char* code, const std::string& text);

  pid_t threadId;
  String clientSystem{"unknown"};
  String clientSystemVersion{"unknown"};
  String clientUser{"unknown"};
  String passwordHash{"unknown"};
  String autoSessionId;
  String sessionId;  // the id the open session was named by (its number when automatic)
  sys::File projectFile;
  bool clientSpoke = false;  // a command line came after the greeting
  String visitKey;           // the web API's visit of this connection; empty for network clients

  // What this connection claimed each writer with: the release removes
  // exactly that entry from exactly that set again. Each writer is claimed
  // and released by one worker of the connection at a time.
  struct Claim {
    WriterQueues* set = nullptr;
    int entry = 0;
  };
  std::array<Claim, kMaxWriters> claims_{};
  std::atomic<int> toolLogCounter_{0};  // copy workers name their tool logs too
};

// The number of open protocol connections (all Server objects).
int openProtocolConnections();
