// The greeting, the reading of command lines and the command table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/File.h"
#include "config/Config.h"
#include "config/ReloadGate.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/StopRequest.h"
#include "core/Sys.h"
#include "server/Server.h"
#include "server/StopGate.h"

namespace {

enum class Need { kNone, kLogin, kSession };

// A reload rescans the drives in a few seconds; a command that still finds
// one running after this goes on with what there is.
constexpr int kReloadWaitSeconds = 60;

// Commands see the writer list and settings of a finished reload, never
// the empty list of one under way.
void waitForReload() {
  if (!reloadGate().running()) return;
  theLog.write(3, "a configuration reload is running: the command waits for it");
  if (!reloadGate().waitUntilDone(kReloadWaitSeconds))
    theLog.write(1, String::tmp + "configuration reload still running after " + kReloadWaitSeconds + " s");
}

}  // namespace

struct Server::Command {
  const char* name;
  int minArgs;
  int maxArgs;
  Need need;
  void (Server::*handler)();
  // Reply for a wrong argument count ("error in command" when null).
  const char* countMessage = nullptr;
  // Index of the size argument of commands that carry raw bytes, or -1.
  int payloadArg = -1;
};

namespace {

// A command that takes any number of arguments: the line is cut into at
// most four.
constexpr int kAny = 4;
// Thirty days: beyond, a silent client is as good as never cut.
constexpr long long kMaxIdleSeconds = 30LL * 24 * 3600;

}  // namespace

// The comparison order is the order of this table.
const Server::Command Server::kCommands[] = {
    {"blank", 0, kAny, Need::kNone, &Server::cmdBlank},
    {"burnCopy", 0, kAny, Need::kNone, &Server::cmdBurnCopy},
    {"burnSession", 0, kAny, Need::kSession, &Server::cmdBurnSession},
    {"cancelJob", 1, 1, Need::kNone, &Server::cmdCancelJob, "cancelJob <job>"},
    {"changePassword", 1, 1, Need::kLogin, &Server::cmdChangePassword},
    {"client", 0, kAny, Need::kNone, &Server::cmdNoop},
    {"closeSession", 0, kAny, Need::kNone, &Server::cmdCloseSession},
    {"dropTrack", 0, 0, Need::kSession, &Server::cmdDropTrack},
    {"getSessionInfo", 1, 1, Need::kNone, &Server::cmdGetSessionInfo, "in command %s"},
    {"linkFile", 2, 2, Need::kSession, &Server::cmdLinkFile},
    {"linkTrack", 2, 2, Need::kSession, &Server::cmdLinkTrack},
    {"list", 1, 1, Need::kNone, &Server::cmdList},
    {"listProjects", 0, 0, Need::kNone, &Server::cmdListProjects},
    {"listSession", 1, 1, Need::kNone, &Server::cmdListSession, "listSession <ID>"},
    {"listSessions", 0, kAny, Need::kNone, &Server::cmdListSessions},
    {"loadProject", 1, 1, Need::kLogin, &Server::cmdLoadProject},
    {"login", 2, 2, Need::kNone, &Server::cmdLogin},
    {"mkdir", 3, 3, Need::kSession, &Server::cmdMkdir},
    {"newAccount", 2, 2, Need::kNone, &Server::cmdNewAccount},
    {"newSession", 0, 1, Need::kNone, &Server::cmdNewSession},
    {"openSession", 0, 1, Need::kNone, &Server::cmdOpenSession},
    {"noop", 0, kAny, Need::kNone, &Server::cmdNoop},
    {"putFile", 4, 4, Need::kSession, &Server::cmdPutFile, nullptr, 1},
    {"putFileContinue", 1, 1, Need::kSession, &Server::cmdPutFileContinue, nullptr, 0},
    {"putFileEnd", 2, 2, Need::kSession, &Server::cmdPutFileEnd},
    {"putFileStart", 1, 2, Need::kSession, &Server::cmdPutFileStart},
    {"putTrack", 2, 2, Need::kSession, &Server::cmdPutTrack, nullptr, 1},
    {"quit", 0, kAny, Need::kNone, &Server::cmdQuit},
    {"remove", 1, 1, Need::kSession, &Server::cmdRemove},
    {"removeSession", 1, 1, Need::kLogin, &Server::cmdRemoveSession, "removeSession <ID>"},
    {"resetOptions", 0, kAny, Need::kNone, &Server::cmdResetOptions},
    {"saveProject", 1, 1, Need::kLogin, &Server::cmdSaveProject},
    {"setAcceptEmptyCD", 0, kAny, Need::kNone, &Server::cmdNoReply},
    {"setAcceptKey2", 0, kAny, Need::kNone, &Server::cmdNoReply},
    {"setAcceptMedium", 0, kAny, Need::kNone, &Server::cmdNoReply},
    {"setAcceptWithoutUserID", 0, kAny, Need::kNone, &Server::cmdNoReply},
    {"cancel", 0, kAny, Need::kNone, &Server::cmdNoReply},
    {"setAcceptKey", 1, 1, Need::kNone, &Server::cmdSetAcceptKey, "setAcceptKey <key>"},
    {"setBlankTOC", 0, kAny, Need::kNone, &Server::cmdSetBlankTOC},
    {"setBootImage", 1, 1, Need::kNone, &Server::cmdSetBootImage, "setBootImage <filename>"},
    {"setBurnOffline", 0, kAny, Need::kNone, &Server::cmdSetBurnOffline},
    {"setCloseCD", 0, kAny, Need::kNone, &Server::cmdSetCloseCD},
    {"setCopies", 1, 1, Need::kNone, &Server::cmdSetCopies, "missing or invalid argument"},
    {"setDAO", 0, kAny, Need::kNone, &Server::cmdSetDAO},
    {"setDVDVideo", 0, kAny, Need::kNone, &Server::cmdSetDVDVideo},
    {"setFormat", 0, kAny, Need::kNone, &Server::cmdSetFormat},
    {"setHFS", 0, kAny, Need::kNone, &Server::cmdSetHFS},
    {"setHideContents", 0, kAny, Need::kNone, &Server::cmdSetHideContents},
    {"setJoliet", 0, kAny, Need::kNone, &Server::cmdSetJoliet},
    {"setLaserOff", 0, kAny, Need::kNone, &Server::cmdSetLaserOff},
    {"setMedium", 1, 1, Need::kNone, &Server::cmdSetMedium,
     "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
    {"setOverburn", 0, kAny, Need::kNone, &Server::cmdSetOverburn},
    {"setProtocol", 1, 1, Need::kNone, &Server::cmdSetProtocol, "invalid"},
    {"setReportJob", 0, kAny, Need::kNone, &Server::cmdSetReportJob},
    {"setRejectEmptyCD", 0, kAny, Need::kNone, &Server::cmdSetRejectEmptyCD},
    {"setRejectWithoutUserID", 0, kAny, Need::kNone, &Server::cmdSetRejectWithoutUserID},
    {"setRockRidge", 0, kAny, Need::kNone, &Server::cmdSetRockRidge},
    {"setShowCdrecord", 0, kAny, Need::kNone, &Server::cmdSetShowCdrecord},
    {"setShowMkisofs", 0, kAny, Need::kNone, &Server::cmdSetShowMkisofs},
    {"setSpeed", 1, 1, Need::kNone, &Server::cmdSetSpeed, "missing or invalid argument"},
    {"setVerify", 0, kAny, Need::kNone, &Server::cmdSetVerify},
    {"setVolumeID", 1, 1, Need::kNone, &Server::cmdSetVolumeID, "setVolumeID <ID>"},
    {"setWriter", 1, 1, Need::kNone, &Server::cmdSetWriter, "setWriter <drive>"},
    {"setWaitForEmptyCD", 0, kAny, Need::kNone, &Server::cmdSetWaitForEmptyCD},
    {"setWriteProtection", 1, 1, Need::kNone, &Server::cmdSetWriteProtection, "setWriteProtection <key>"},
    {"stat", 1, 1, Need::kNone, &Server::cmdStat},
    {"system", 1, 2, Need::kNone, &Server::cmdSystem},
    {"user", 0, 2, Need::kNone, &Server::cmdUser},
    {"vm", 0, kAny, Need::kNone, &Server::cmdNoop},
};

namespace {

// quit too: a client refused everything else must still be able to say
// goodbye and get its "OK".
const char* const kAnonymousCommands[] = {"client",      "login",  "newAccount", "quit",
                                          "setProtocol", "system", "user",       "vm"};
const char* const kRecordedCommands[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};

template <size_t N>
bool oneOf(const char* word, const char* const (&list)[N]) {
  for (const char* w : list)
    if (::strcasecmp(word, w) == 0) return true;
  return false;
}

// One ring of dump files for the whole process, named by its process id
// and a count that wraps: unknown commands can fill no more than
// kLineStrRing files, however many clients send them.
constexpr int kLineStrRing = 100;
std::atomic<unsigned> lineStrCount{0};

}  // namespace

void Server::greet() {
  replyLine("INFO", "ARDserver Pro " ARD_VERSION);
  setDefaults();
  if (sys::File f = sys::openStream(config().greetingFile().str(), "re")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f.get())) {
      if (std::feof(f.get())) break;  // a last line without its newline is not sent
      buf[std::strcspn(buf, "\r\n")] = '\0';
      replyLine("INFO", "%s", buf);
    }
  }
  ++openCommands;
  if (config().errorLevel() > 99) {
    char host[4096] = "";
    ::gethostname(host, sizeof host - 1);
    int port = config().getActiveInt(key::portNo);
    replyError("Server Configuration Error - see http://%s:%d/ for details", host, port);
    finished = 1;
    return;
  }
  if (StopRequest::requested()) {
    replyError("%s", StopRequest::kMessage);
    finished = 1;
    return;
  }
  int maxOpen = config().getActiveInt(key::maxOpenConnections);
  if (openProtocolConnections() <= maxOpen) {
    replyOK("connected");
  } else {
    replyError("%d users (the maximum) are already connected", maxOpen);
    finished = 1;
  }
}

namespace {

// The command word and up to four arguments, as the client separated them
// by blanks.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  for (size_t pos = 0; words.size() < 5;) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    size_t end = line.find(' ', pos);
    words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  return words;
}

// The line with the password of "changePassword" and "login" as "*";
// nothing for other commands.
std::optional<std::string> withoutPassword(const std::string& command, std::vector<std::string> words) {
  int secret = -1;
  if (::strcasecmp(command.c_str(), "changePassword") == 0) secret = 1;
  if (::strcasecmp(command.c_str(), "login") == 0) secret = 2;
  if (secret < 0 || static_cast<int>(words.size()) <= secret) return std::nullopt;
  words[static_cast<size_t>(secret)] = "*";
  std::string rebuilt;
  for (const auto& w : words) rebuilt += (rebuilt.empty() ? "" : " ") + w;
  return rebuilt.substr(0, 1023);
}

// "command: <line>", keys left out; uploads at a lower level, as they come
// in large numbers.
void logCommand(const std::string& command, const std::vector<std::string>& words, const std::string& line) {
  std::string logged = line;
  if ((::strcasecmp(command.c_str(), "setAcceptKey") == 0 ||
       ::strcasecmp(command.c_str(), "setWriteProtection") == 0) &&
      words.size() > 1) {
    logged = words[0] + " *";
  }
  bool quiet = ::strcasecmp(command.c_str(), "mkdir") == 0 || ::strncasecmp(command.c_str(), "putFile", 7) == 0;
  theLog.write(quiet ? 4 : 3, String::tmp + "command: <" + logged + ">");
}

long long configuredIdleSeconds() {
  try {
    return std::clamp<long long>(config().getActiveInt(key::idleTimeout), 0, kMaxIdleSeconds);
  } catch (const Exception&) {
    return 0;
  }
}

}  // namespace

int Server::idleLimit() const {
  long long limit = configuredIdleSeconds();
  if (!clientSpoke && passwordHash.equals("unknown"))
    limit = limit > 0 ? std::min<long long>(limit, kFirstCommandSeconds) : kFirstCommandSeconds;
  return static_cast<int>(limit);
}

void Server::readCommand() {
  // A stopping daemon takes no further command; the client's next read
  // finds why.
  if (StopRequest::requested()) {
    sayStopping();
    return;
  }
  if (lineReady) {
    lineReady = 0;
  } else {
    // Only a connection between commands waits here: one whose job runs
    // or waits is inside that command.
    int limit = idleLimit();
    // The bytes of an upload that stop coming end it after as long.
    inStream.setIdleLimit(static_cast<int>(std::min(configuredIdleSeconds() * 1000, 1LL << 30)));
    if (limit > 0) inStream.setDeadline(InputStream::Clock::now() + std::chrono::seconds(limit));
    inStream.clearTimedOut();
    bool got = inStream.readLine(line, 1023);
    inStream.setDeadline(std::nullopt);
    if (!got) {
      if (StopRequest::requested()) {
        sayStopping();
        return;
      }
      if (inStream.timedOut()) {
        theLog.write(2, String::tmp + "connection idle for " + limit + " s" +
                            (clientSpoke ? "" : " since its greeting") + ": closed");
        // Nothing is owed to a silent peer: the close need not wait for it.
        ::shutdown(socketFd, SHUT_RD);
      } else {
        theLog.write(3, "fgets(..., inStream) == NULL");
      }
      finished = 1;
      return;
    }
    clientSpoke = true;
  }
  size_t cut = line.find_first_of(std::string_view("\0\n\r", 3));
  if (cut != std::string::npos) line.resize(cut);
  for (unsigned char c : line) {
    if (c < 32) {
      ++openCommands;
      replyError("command contains control-characters");
      finished = 1;
      return;
    }
  }
  try {
    execute();
  } catch (const Exception& e) {
    replyError(String(StopGate::replyText(connectionNo, e.message.str())));
    theLog.write(1, String::tmp + "exception: " + e.message);
  } catch (const char* text) {
    replyError(String(text));
    theLog.write(1, String::tmp + "msg: " + text);
  }
}

void Server::sayStopping() {
  ++openCommands;
  replyError("%s", StopRequest::kMessage);
  theLog.write(3, String::tmp + "connection closed: " + StopRequest::kMessage);
  finished = 1;
}

const Server::Command* Server::findCommand(const std::string& command) {
  for (const auto& c : kCommands)
    if (::strcasecmp(command.c_str(), c.name) == 0) return &c;
  return nullptr;
}

void Server::execute() {
  ++openCommands;
  waitForReload();
  std::vector<std::string> words = splitWords(line);
  std::string command = words.empty() ? "" : words[0];
  argc = words.empty() ? 0 : static_cast<int>(words.size()) - 1;
  for (size_t i = 0; i < args.size(); ++i) {
    args[i] = i + 1 < words.size() ? words[i + 1] : "";
    decodeArgument(args[i]);
  }
  // Secrets never reach the log or a project file: the line is rebuilt
  // with the password masked; the handler gets it from args.
  if (std::optional<std::string> masked = withoutPassword(command, words)) line = *masked;
  logCommand(command, words, line);

  const Command* found = findCommand(command);
  if (passwordHash.equals("unknown") && !config().getActiveBoolean(key::anonymousUse) &&
      !oneOf(command.c_str(), kAnonymousCommands))
    refuse(found, Exception("Anonymous use is not permitted."));

  if (projectFile) {
    if (oneOf(command.c_str(), kRecordedCommands)) {
      std::fputs((line + "\n").c_str(), projectFile.get());
      std::fflush(projectFile.get());
      replyOK("%s", "");
      return;
    }
    if (::strcasecmp(command.c_str(), "list") != 0) closeProjectFile();
  }

  if (command.empty()) throw Exception("empty command");
  if (!found) {
    saveLineStr();
    throw Exception("unknown command");
  }
  requireCommandRules(*found, command);
  (this->*(found->handler))();
}

void Server::requireCommandRules(const Command& found, const std::string& command) {
  if (argc < found.minArgs || argc > found.maxArgs) {
    if (found.countMessage && std::strstr(found.countMessage, "%s"))
      refuse(&found, Exception::format(found.countMessage, command.c_str()));
    refuse(&found, Exception(found.countMessage ? found.countMessage : "error in command"));
  }
  try {
    if (found.need == Need::kLogin) requireLogin();
    if (found.need == Need::kSession) requireSession();
  } catch (const Exception& e) {
    refuse(&found, e);
  }
}

void Server::refuse(const Command* found, const Exception& e) {
  // A command that carries raw bytes and is refused before its handler
  // runs still swallows them, so the next line is read in step.
  if (found && found->payloadArg >= 0 && found->payloadArg < argc) {
    std::optional<long long> size = byteCount(args[static_cast<size_t>(found->payloadArg)]);
    if (size && *size > 0) skipBytes(inStream, *size);
  }
  throw e;
}

void Server::saveLineStr() {
  std::string dir = withoutTrailingSlash(config().getActiveValue(key::logDir).str());
  char path[1100];
  std::snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03d", dir.c_str(), static_cast<int>(::getpid()),
                static_cast<int>(lineStrCount.fetch_add(1) % kLineStrRing));
  makeParentDirs(path);
  // Every dump is the whole buffer: an old one is overwritten in place,
  // without the cost of a truncation.
  sys::Fd fd(sys::openFile(path, O_WRONLY | O_CREAT, 0600));
  if (!fd) {
    theLog.write(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  char raw[1024] = {};
  std::memcpy(raw, line.data(), std::min(line.size(), sizeof raw - 1));
  if (!sys::writeAll(fd.get(), raw, sizeof raw)) theLog.write(3, "saveLineStr(): n != sizeof lineStr");
}

long long Server::number(int index, const char* message) const {
  const std::string& text = args[static_cast<size_t>(index)];
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // The options hold ints: a number beyond them is no number here.
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    throw Exception(message);
  return value;
}

std::optional<long long> Server::byteCount(const std::string& text) {
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (LLONG_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

long long Server::byteCountArg(int index) const {
  std::optional<long long> size = byteCount(args[static_cast<size_t>(index)]);
  if (!size) throw Exception("error in command");
  return *size;
}

void Server::countAnnounced(long long size) {
  bytesReceived = size > LLONG_MAX - bytesReceived ? LLONG_MAX : bytesReceived + size;
}

int Server::octal(int index) const {
  const std::string& text = args[static_cast<size_t>(index)];
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 8);
  if (text.empty() || end == text.c_str() || *end != '\0' || value < 0) throw Exception("error in command");
  return static_cast<int>(value & 07777);
}

void Server::requireArgs(int count) const {
  if (argc != count) throw Exception("error in command");
}

void Server::cmdNoop() { replyOK("%s", ""); }

void Server::cmdQuit() {
  theLog.write(3, "connection terminated by client");
  // Released before the reply: a client that reconnects at once must find
  // its session free, not still held by this connection's teardown.
  try {
    finishUploads();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "quit: " + e.message);
  }
  releaseSession();
  replyOK("%s", "");
  finished = 1;
}

void Server::cmdNoReply() {
  if (openCommands > 0) --openCommands;
}
