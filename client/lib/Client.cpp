/*
 * Speaks the server's line protocol over one connection: a command goes out as a line, optionally
 * followed by bytes, and the reply is a run of lines ended by a final one. The constructor
 * connects, reads the greeting and sets the protocol level. After that request() hands a refusal
 * to the caller, while call() turns it into a ServerError. awaitReply takes whatever comes next as
 * the answer, so replies have to be collected in the order of sending, also when sendPieces has
 * several under way.
 */
#include "Client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Escape.h"

namespace ardclient {
namespace {

// Replies the client may owe at once during an upload: enough to keep the
// server busy while the next piece travels, few enough that a refusal
// stops the upload early.
constexpr size_t kWindow = 4;
constexpr Millis kPollSlice{200};

std::string seconds(Millis m) {
  char text[32];
  if (m.count() % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(m.count() / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(m.count()) / 1000);
  return text;
}

}  // namespace

bool Greeting::has(std::string_view word) const {
  for (const std::string& hint : hints)
    for (const std::string& w : splitWords(hint))
      if (w == word) return true;
  return false;
}

// Only a hint of exactly two words counts, key and value; the first such hint decides and later
// ones with the same key are not looked at.
std::optional<long long> Greeting::number(std::string_view key) const {
  for (const std::string& hint : hints) {
    std::vector<std::string> words = splitWords(hint);
    if (words.size() == 2 && words[0] == key) return parseInteger(words[1]);
  }
  return std::nullopt;
}

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = sys::openFd(path, O_RDONLY);
  if (!fd_) throw LocalError("cannot open " + path + ": " + std::strerror(errno));
  // Asks the open descriptor, not the path, so the check concerns the very file that will be read.
  // A directory can be opened read-only too, hence the test for a regular file.
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_.reset();
    throw LocalError(path + " is not a regular file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
  posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Loops because read() may return less than asked for. A result below n thus means the end of the
// file, which sendPieces takes as a sign that it shrank.
size_t FileSource::read(char* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = sys::retry([&] { return ::read(fd_.get(), buffer + got, n - got); });
    if (r < 0) throw LocalError("cannot read " + path_ + ": " + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t MemorySource::read(char* buffer, size_t n) {
  size_t take = std::min(n, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, take);
  position_ += take;
  return take;
}

Client::Client(const ConnectOptions& options)
    : options_(options),
      connection_(
          Connection::open(options.host, options.port, options.connectTimeout, options.tls ? &*options.tls : nullptr)) {
  trace_ = options.trace;
  connection_.setSendTimeout(options.uploadTimeout);
  // One segment, so that the server's request reader takes all of it.
  if (options.ardpEntry) send("ARDP\r");
  Reply hello;
  try {
    hello = awaitReply("", {}, options.greetingTimeout);
  } catch (const ConnectionError& e) {
    std::string why = e.what();
    if (options.ardpEntry && why.find("closed") != std::string::npos)
      why += " before its greeting (it may not offer the ARDP entry)";
    throw ConnectionError(why);
  }
  for (const Line& line : hello.lines) {
    if (line.code == "HINT")
      greeting_.hints.push_back(line.text);
    else
      greeting_.info.push_back(line.text);
  }
  greeting_.text = hello.text;
  if (!hello.ok) throw ServerError("", hello.text);
  call({"setProtocol", std::to_string(kProtocolLevel)});
}

Client::~Client() = default;

// Builds the line with escaped arguments and throws before a byte is sent. A wrong count of words
// is a programming error (logic_error); unusable values are a LocalError.
std::string Client::commandLine(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 5) throw std::logic_error("a command has one to five words");
  std::string line = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty()) throw LocalError("empty argument for " + words[0]);
    try {
      line += ' ';
      line += escapeArgument(words[i]);
    } catch (const std::invalid_argument& e) {
      throw LocalError(std::string(e.what()) + " (in \"" + words[i] + "\")");
    }
  }
  if (line.size() > kMaxLine)
    throw LocalError(words[0] + ": the command would be " + std::to_string(line.size()) +
                     " characters long, the server reads at most " + std::to_string(kMaxLine) +
                     (words.size() > 1 ? " (\"" + words[1].substr(0, 60) + "...\")" : ""));
  return line;
}

// The newline is added here, so callers pass bare lines. shown replaces the line in the trace
// only; login and changePassword use it to print a star for the password.
void Client::send(const std::string& line, std::string_view body, const std::string* shown) {
  if (trace_) trace_('>', shown ? *shown : line);
  connection_.send(line + "\n", body);
}

// Reads up to the final line; a refusal comes back as a Reply with ok false, not as an exception.
// silence counts from the last line received, not from the start, so a long job that keeps
// reporting does not time out. A negative value means no limit.
Reply Client::awaitReply(const std::string& command, const LineHandler& onLine, Millis silence) {
  Reply reply;
  auto lastHeard = Clock::now();
  auto lastAsked = lastHeard;
  for (;;) {
    // Lines that already arrived are taken in first, so that whoever
    // decides about a cancel knows how far the job got; a flood of lines
    // still lets it ask every slice.
    bool pending = connection_.lineBuffered() || connection_.waitReadable(Millis(0));
    // cancelSent_ holds back a second cancel. Nothing extra is read for the cancel itself: the
    // loop simply goes on to the next final line.
    if (cancelCheck_ && !cancelSent_ && (!pending || Clock::now() - lastAsked >= kPollSlice)) {
      lastAsked = Clock::now();
      if (cancelCheck_()) {
        cancelSent_ = true;
        send("cancel");
      }
    }
    // Short slices only while a cancel can still be asked for; otherwise waking once a second is
    // enough. With 100 ms of silence left, the slice shrinks to 100.
    Millis slice = cancelCheck_ && !cancelSent_ ? kPollSlice : Millis(1000);
    if (silence.count() >= 0) {
      auto left = silence - std::chrono::duration_cast<Millis>(Clock::now() - lastHeard);
      if (left.count() <= 0) {
        throw ConnectionError("no answer from the server for " + seconds(silence) +
                              (command.empty() ? " (no greeting)" : " (" + command + ")"));
      }
      slice = std::min(slice, left);
    }
    std::optional<std::string> raw = connection_.readLine(slice);
    if (!raw) continue;
    lastHeard = Clock::now();
    if (trace_) trace_('<', *raw);
    if (command.empty() && reply.lines.empty() && raw->rfind("HTTP/", 0) == 0)
      throw ConnectionError("the server answered as a web server: " + *raw);
    Line line = parseLine(*raw);
    if (isFinal(line)) {
      reply.ok = line.code == "OK";
      reply.text = std::move(line.text);
      return reply;
    }
    if (onLine) onLine(line);
    reply.lines.push_back(std::move(line));
  }
}

Reply Client::request(const std::vector<std::string>& words, const LineHandler& onLine, std::optional<Millis> silence) {
  std::string line = commandLine(words);
  send(line);
  return awaitReply(words[0], onLine, silence.value_or(options_.replyTimeout));
}

Reply Client::call(const std::vector<std::string>& words, const LineHandler& onLine, std::optional<Millis> silence) {
  Reply reply = request(words, onLine, silence);
  if (!reply.ok) throw ServerError(words[0], reply.text);
  return reply;
}

// Does not wait: any answer stays in the stream and would be taken by the next awaitReply.
void Client::post(const std::vector<std::string>& words) { send(commandLine(words)); }

void Client::identify(const std::string& system, const std::string& version, const std::string& user,
                      const std::string& host) {
  // Empty fields get a filler word because commandLine refuses empty arguments; an empty version
  // is left out instead.
  std::vector<std::string> sys{"system", system.empty() ? "unknown" : system};
  if (!version.empty()) sys.push_back(version);
  call(sys);
  call({"user", user.empty() ? "noID" : user, host.empty() ? "unknown" : host});
}

void Client::login(const std::string& user, const std::string& password) {
  // Goes around call(), which would trace the line with the password in it.
  std::string line = commandLine({"login", user, password});
  std::string shown = "login " + escapeArgument(user) + " *";
  send(line, {}, &shown);
  Reply reply = awaitReply("login", {}, options_.replyTimeout);
  if (!reply.ok) throw ServerError("login", reply.text);
}

void Client::changePassword(const std::string& password) {
  std::string line = commandLine({"changePassword", password});
  std::string shown = "changePassword *";
  send(line, {}, &shown);
  Reply reply = awaitReply("changePassword", {}, options_.replyTimeout);
  if (!reply.ok) throw ServerError("changePassword", reply.text);
}

void Client::quit() {
  try {
    request({"quit"}, {}, Millis(5000));
  } catch (const ClientError&) {
    // Leaving anyway; the server notices the closed connection.
  }
}

void Client::mkdir(const std::string& name, unsigned mode, long long mtime) {
  char octal[16];
  // Keeps the permission bits and drops the file type: 040755 is sent as "755".
  std::snprintf(octal, sizeof octal, "%o", mode & 07777);
  call({"mkdir", name, octal, std::to_string(mtime)});
}

// Sends the source in pieces of at most kPieceSize without waiting for each answer; first and rest
// build the command line for a piece of n bytes. Returns the text of the first refusal, if any,
// and sets shortRead when the source ends before its announced size. Before returning it collects
// the replies still owed, so that the next command does not read one of them as its own.
std::optional<std::string> Client::sendPieces(DataSource& source, const std::string& what,
                                              const std::function<std::string(uint64_t)>& first,
                                              const std::function<std::string(uint64_t)>& rest,
                                              const ByteProgress& progress, bool& shortRead) {
  uint64_t total = source.size();
  uint64_t sent = 0;
  size_t outstanding = 0;
  std::optional<std::string> error;
  piece_.resize(kPieceSize);
  bool firstPiece = true;
  auto collect = [&] {
    Reply r = awaitReply(what, {}, options_.uploadTimeout);
    --outstanding;
    if (!r.ok && !error) error = r.text;
  };
  // The body runs before the test, so an empty source still sends one command with 0 bytes.
  do {
    uint64_t n = std::min<uint64_t>(kPieceSize, total - sent);
    size_t got = shortRead ? 0 : source.read(piece_.data(), n);
    if (got < n) {
      // The size is announced: keep the stream in step with filler bytes
      // and let the caller take the damaged copy back.
      shortRead = true;
      std::memset(piece_.data() + got, 0, n - got);
    }
    std::string line = firstPiece ? first(n) : rest(n);
    firstPiece = false;
    send(line, std::string_view(piece_.data(), n));
    ++outstanding;
    sent += n;
    if (progress) progress(sent);
    // Blocks only with four replies owed; below that it takes just what has already arrived, so a
    // refusal is noticed early without stalling the upload.
    while (outstanding > 0 &&
           (outstanding >= kWindow || connection_.lineBuffered() || connection_.waitReadable(Millis(0))))
      collect();
  } while (sent < total && !error);
  while (outstanding > 0) collect();
  return error;
}

void Client::putFile(const std::string& name, DataSource& source, unsigned mode, long long mtime,
                     const ByteProgress& progress) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", mode & 07777);
  std::string modeText = octal;
  std::string timeText = std::to_string(mtime);
  uint64_t size = source.size();
  bool shortRead = false;
  std::optional<std::string> error;

  // A file of exactly kPieceSize still goes as one putFile. Larger ones need start, pieces and
  // end, with mode and time sent last.
  if (size <= kPieceSize) {
    error = sendPieces(
        source, "putFile",
        [&](uint64_t n) {
          return commandLine({"putFile", name, std::to_string(n), modeText, timeText});
        },
        [&](uint64_t) -> std::string { throw std::logic_error("one piece only"); }, progress, shortRead);
    if (error) throw ServerError("putFile", *error);
  } else {
    // Check the whole line now: a refusal after some pieces went out
    // would leave a half file behind.
    commandLine({"putFileContinue", std::to_string(kPieceSize)});
    call({"putFileStart", name});
    error = sendPieces(
        source, "putFileContinue",
        [&](uint64_t n) {
          return commandLine({"putFileContinue", std::to_string(n)});
        },
        [&](uint64_t n) {
          return commandLine({"putFileContinue", std::to_string(n)});
        },
        progress, shortRead);
    if (error) {
      // request, not call: a refused remove must not hide the reason the upload failed.
      request({"remove", name});
      throw ServerError("putFileContinue", *error);
    }
    call({"putFileEnd", modeText, timeText});
  }
  // The pieces were accepted at full size but end in filler bytes, so the copy is removed.
  if (shortRead) {
    request({"remove", name});
    throw LocalError(name + " became shorter while it was uploaded; it was taken out of the session");
  }
}

// The first piece names the track type, the later ones say "continue" in its place.
void Client::putTrack(const std::string& type, DataSource& source, const ByteProgress& progress) {
  bool shortRead = false;
  std::optional<std::string> error = sendPieces(
      source, "putTrack",
      [&](uint64_t n) {
        return commandLine({"putTrack", type, std::to_string(n)});
      },
      [&](uint64_t n) {
        return commandLine({"putTrack", "continue", std::to_string(n)});
      },
      progress, shortRead);
  if (error) throw ServerError("putTrack", *error);
  if (shortRead) throw LocalError("an audio file became shorter while it was uploaded");
}

}  // namespace ardclient
