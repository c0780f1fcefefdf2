/*
 * Carries out one parsed ardburn command against a server and turns the outcome into printed text
 * and an exit code. runInvocation builds a Command, whose run() picks a handler by the command
 * word. Handlers that speak the writing protocol call connect() first, as client_ is null until
 * then; drives, jobs, status and wait ask over HTTP instead. A burn plans, connects, checks, opens
 * the session, sets options, uploads and then hands over to job(), which follows the reply to its
 * end. What is learnt on the way (tracksBefore_, trackNames_, reportJob_, jobId_) later shapes
 * messages and the copy count. Exceptions become exit codes in runInvocation, other outcomes in
 * the handlers.
 */
#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <regex>
#include <set>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "Client.h"
#include "Escape.h"
#include "Progress.h"
#include "StatusPage.h"
#include "Upload.h"
#include "WebApi.h"

namespace ardclient {
namespace {

// The user pressed Ctrl-C outside a job: leave at once.
struct Interrupted {};

// Printed by upload() when openSession() returned an empty name. The caller puts "ardburn: " in
// front, and the text brings its own line feed.
const char kAutomaticNote[] =
    "note: the server removes an unnamed or anonymous session when the connection ends; "
    "use --user and --session ID to keep an upload\n";

// Goes by the effective user id, so under sudo the name is that of the user switched to. USER is
// asked when the id has no passwd entry, and "noID" makes sure identify() has a word to send.
std::string localUser() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  const char* env = std::getenv("USER");
  return env && *env ? env : "noID";
}

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name ends in a
// zero byte even if a long one is cut without one.
std::string localHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
  return name;
}

// Counts in units of 1024 * 1024 bytes: 1572864 bytes become "1.5 MB".
std::string megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Zero or less gives "-". Callers pass 0 for a time they could not read, so an unknown date does
// not show up as 1970.
std::string date(long long when) {
  std::time_t t = static_cast<std::time_t>(when);
  char text[32] = "-";
  if (t > 0) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  }
  return text;
}

// As the server's API writes times: ISO 8601 in local time with the offset.
std::string isoDate(long long when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  // Built from the length strftime returns, so the uninitialised rest of the buffer is not read.
  std::string s(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm));
  // strftime writes the offset as "+0200"; the colon goes in before the last two digits and makes
  // it "+02:00".
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Gives "1 file" but "0 files" and "2 files". The plural just adds an "s", so the noun must be one
// that forms it that way.
std::string count(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// State for a single run: the job number, the track names and the TLS notes already told are not
// reset, so each invocation needs a fresh object. It keeps references to the Invocation and the
// Io, which must both outlive it.
class Command {
 public:
  Command(const Invocation& inv, Io& io) : inv_(inv), io_(io) {}

  // The handler's return value is the exit code of the program. An unknown word ends as a
  // UsageError, which runInvocation maps to 2.
  int run() {
    const std::string& c = inv_.command;
    if (c == "upload") return upload();
    if (c == "burn") return burn();
    if (c == "sessions") return sessions();
    if (c == "session-info") return sessionInfo();
    if (c == "projects") return projects();
    if (c == "list") return list();
    if (c == "blank") return blank();
    if (c == "copy") return copy();
    if (c == "drives") return drives();
    if (c == "passwd") return passwd();
    if (c == "rm") return removeSession();
    if (c == "ls") return listSession();
    if (c == "jobs") return listJobs();
    if (c == "status") return jobStatus();
    if (c == "wait") return waitForJob();
    if (c == "cancel") return cancelJob();
    throw UsageError("unknown command \"" + c + "\"");
  }

  // The server's text about this session's tracks, in the user's names.
  std::string mine(const std::string& text) const { return withLocalNames(text, trackNames_); }

 private:
  // Ctrl-C outside a job ends ardburn, also while the server keeps it
  // waiting (it holds uploads and new sessions back while a drive burns).
  bool interrupted() const {
    // Never returns true: it throws instead. Used as the client's cancel check, it therefore
    // breaks out of the wait for a reply rather than having the client send "cancel".
    if (io_.cancel && io_.cancel->load()) throw Interrupted{};
    return false;
  }

  // Zero seconds stands for no limit. The 1000LL keeps the multiplication in long long.
  Millis timeout() const { return inv_.timeoutSeconds == 0 ? kForever : Millis(1000LL * inv_.timeoutSeconds); }

  // An empty result means a plain connection. The callbacks capture this, so the options must not
  // be used after the Command is gone. The confirm callback is left unset when there is no
  // terminal to answer on.
  std::optional<TlsOptions> tlsOptions() const {
    if (!inv_.tls) return std::nullopt;
    TlsOptions t;
    t.caFile = inv_.caFile;
    t.insecure = inv_.insecure;
    if (io_.input.available()) t.confirm = [this](const std::string& question) { return io_.input.confirm(question); };
    // Following a job opens a connection per look: each note is told once.
    t.note = [this](const std::string& text) {
      // insert() reports true just the first time a text is added, so a repeated note prints
      // nothing. told_ is mutable because this runs from const methods.
      if (told_.insert(text).second) io_.err << "ardburn: " << text << "\n";
    };
    return t;
  }

  // The password of --user: its file's first line, else asked for.
  std::string password() const {
    if (!inv_.passwordFile.empty()) return readPasswordFile(inv_.passwordFile);
    if (!io_.input.available())
      throw UsageError("--user " + inv_.user +
                       " needs --password-file: there is no terminal to ask for the password on");
    std::string typed = io_.input.ask("Password for " + inv_.user + " on " + inv_.host + ": ", false);
    if (typed.empty()) throw LocalError("no password given");
    return typed;
  }

  // The password is fetched before the connection is made: a missing file or an empty answer fails
  // without touching the network, and the server is not kept waiting while someone types. The
  // client identifies itself before it logs in.
  void connect() {
    std::string password;
    if (!inv_.user.empty()) password = this->password();
    ConnectOptions o;
    o.host = inv_.host;
    o.port = inv_.port;
    o.tls = tlsOptions();
    o.ardpEntry = inv_.ardp;
    o.replyTimeout = timeout();
    // A limit can lengthen the one-hour default for uploads but not shorten it, since a burning
    // drive may hold an upload back that long: 60 seconds leaves the hour, 7200 seconds makes it
    // two hours, and 0 removes the limit.
    if (inv_.timeoutSeconds == 0)
      o.uploadTimeout = kForever;
    else
      o.uploadTimeout = std::max(o.uploadTimeout, timeout());
    if (inv_.verbose) o.trace = [this](char dir, std::string_view line) { io_.err << dir << ' ' << line << '\n'; };
    client_ = std::make_unique<Client>(o);
    // Holds until job() puts its own check in place: up to then a Ctrl-C during an awaited reply
    // abandons the command.
    client_->setCancelCheck([this] { return interrupted(); });
    utsname u{};
    uname(&u);
    client_->identify(u.sysname, u.release, localUser(), localHost());
    if (!inv_.user.empty()) client_->login(inv_.user, password);
  }

  // Opens the named session (made when missing) or a new one; returns its
  // name, or "" when the server names it (and removes it at the end).
  std::string openSession() {
    if (!inv_.session) {
      client_->call({"newSession"});
      return "";
    }
    Reply opened = client_->call({"openSession", *inv_.session});
    // Remembered for nameTracks(), which numbers the new tracks from here. A reply without the
    // hint counts as no tracks.
    tracksBefore_ = static_cast<int>(opened.hintNumber("tracks").value_or(0));
    return inv_.user.empty() ? "" : *inv_.session;  // anonymous sessions are named by the server
  }

  // Which of the user's files each new track comes from: the server
  // numbers them on from the tracks the session held.
  void nameTracks(const UploadPlan& p) {
    // With two tracks already in the session, uploading "a.wav" and "music/b.wav" gives
    // trackNames_[3] = "a.wav" and trackNames_[4] = "b.wav". Files and folders are skipped because
    // they take no track number.
    int number = tracksBefore_;
    for (const UploadItem& item : p.items) {
      if (item.kind != UploadItem::Kind::Track) continue;
      size_t slash = item.local.find_last_of('/');
      trackNames_[++number] = slash == std::string::npos ? item.local : item.local.substr(slash + 1);
    }
  }

  JobDisplay::Options displayOptions() const { return {io_.terminal, inv_.verbose, io_.width}; }

  // Works out what to upload from local files alone, so upload() and burn() call it before
  // connecting and a wrong path fails early. An empty result means that neither an image nor
  // operands were given, which burn() takes as a request to burn a session that is already on the
  // server.
  std::optional<UploadPlan> plan() {
    if (!inv_.image.empty()) return planImage(inv_.image);
    if (inv_.operands.empty()) return std::nullopt;
    UploadPlan p = planUpload(inv_.operands, inv_.audio);
    for (const std::string& note : p.notes) io_.err << "ardburn: " << note << "\n";
    if (p.items.empty()) throw LocalError("nothing to upload");
    checkSendable(p);
    return p;
  }

  // Uploads the plan into the session that is open. It must follow openSession(), because the
  // track names are counted from the number of tracks found there. A refusal by the server leaves
  // here as a LocalError worded with the user's own file names.
  void send(const UploadPlan& p) {
    checkServerTakes(client_->greeting(), p);
    JobDisplay display(io_.out, JobKind::Burn, displayOptions());
    std::string what;
    // Builds the summary for the last line, such as "3 files, 1 folder (12.5 MB)". Kinds with no
    // items are left out.
    for (auto [kind, noun] :
         {std::pair{UploadItem::Kind::File, "file"}, std::pair{UploadItem::Kind::Directory, "folder"},
          std::pair{UploadItem::Kind::Track, "track"}}) {
      size_t n = p.count(kind);
      if (n == 0) continue;
      what += (what.empty() ? "" : ", ") + count(n, noun);
    }
    what += " (" + megabytes(p.bytes()) + ")";
    // Has to come before the upload: the catch block below needs the names to translate the
    // server's text.
    nameTracks(p);
    auto start = std::chrono::steady_clock::now();
    display.startStep("uploading");
    const UploadItem* current = nullptr;
    try {
      runUpload(*client_, p, [&](const UploadStatus& s) {
        // Lets Ctrl-C end the upload at each progress report too, and not just while a reply is
        // awaited.
        interrupted();
        current = s.item;
        // A plan of folders or empty files has a total of 0; it counts as 100 percent instead of
        // dividing by zero.
        double percent = s.total ? static_cast<double>(s.done) * 100 / static_cast<double>(s.total) : 100;
        display.setPercent(percent, io_.terminal ? s.item->remote : std::string());
      });
    } catch (const ServerError& e) {
      display.finish();
      // A track's fault may show only when the next one begins: the text
      // then names the track it is about.
      std::string text = mine(e.what());
      // If mine() changed the text, it already names the user's file, which may be an earlier one
      // than the current item, so no prefix is added. An unchanged text gets the current item's
      // path. current is still null when the refusal came before the first progress report.
      if (current && text == e.what()) text = "cannot upload " + current->local + ": " + text;
      throw LocalError(text);
    }
    display.setPercent(100);
    display.finish();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char rate[64] = "";
    // The rate is left out for an empty upload and for one of 0.05 seconds or less, where dividing
    // by so short a time would give a meaningless figure.
    if (secs > 0.05 && p.bytes() > 0)
      std::snprintf(rate, sizeof rate, ", %.1f MB/s", static_cast<double>(p.bytes()) / (1 << 20) / secs);
    char took[32];
    std::snprintf(took, sizeof took, " in %.1f s", secs);
    io_.out << "uploaded " << what << took << rate << "\n";
  }

  // The server burns a disc of the session's first track's kind: files go
  // on in a data track, but files after audio tracks or images and audio
  // after files would never reach the disc.
  void checkAddsTo(const UploadPlan& p) {
    if (!inv_.session || inv_.user.empty()) return;  // anonymous sessions are always new
    Reply info = client_->call({"getSessionInfo", *inv_.session});
    long long files = info.hintNumber("files").value_or(0), tracks = info.hintNumber("tracks").value_or(0);
    // A session with 3 files and no tracks takes more files but refuses audio; one with 2 tracks
    // and no files takes more audio but refuses files. An empty session takes either. Folders
    // count as data even when they hold no file.
    bool data = p.count(UploadItem::Kind::File) + p.count(UploadItem::Kind::Directory) > 0;
    // Image plans are kept out of the audio rule because they have a stricter one of their own:
    // the session must hold nothing at all.
    bool audio = p.count(UploadItem::Kind::Track) > 0 && inv_.image.empty();
    if (!inv_.image.empty() && files + tracks > 0)
      throw LocalError("session " + *inv_.session + " holds " + count(static_cast<size_t>(files), "file") + " and " +
                       count(static_cast<size_t>(tracks), "track") + "; an image is burnt alone: use a new session");
    std::string held = count(static_cast<size_t>(files), "file") + ", " + count(static_cast<size_t>(tracks), "track");
    if (data && files == 0 && tracks > 0)
      throw LocalError("session " + *inv_.session + " holds " + count(static_cast<size_t>(tracks), "track") +
                       " and no files; files added after them would not be burnt: use a new session");
    if (audio && files > 0)
      throw LocalError("session " + *inv_.session + " holds files (" + held +
                       "); audio tracks added after them would not be burnt: use a new session");
  }

  // Needs operands or an image in the invocation, as plan() gives nothing to dereference without
  // them. The session's contents are checked before it is opened, so a mix that cannot be burnt is
  // refused before any data is sent.
  int upload() {
    std::optional<UploadPlan> p = plan();
    connect();
    checkAddsTo(*p);
    std::string id = openSession();
    send(*p);
    // Empty for a new session and for a named one without --user. In both cases there is no name
    // the user could come back with, so the note explains how to get one.
    if (id.empty()) {
      io_.out << "session: automatic\n";
      io_.err << "ardburn: " << kAutomaticNote;
    } else {
      io_.out << "session: " << id << "\n";
    }
    client_->quit();
    return 0;
  }

  // Compares the wishes with the server's greeting, so it needs connect() first. Running it before
  // a session is opened or an option is set means that a refusal leaves nothing behind on the
  // server.
  void checkJobOptions() {
    const Greeting& g = client_->greeting();
    // The check covers names that start with "DVD"; an empty medium or another name passes here
    // and is left to the server.
    if (inv_.medium.rfind("DVD", 0) == 0 && !g.has(inv_.medium))
      throw LocalError("the server writes no " + inv_.medium + " media");
    if (inv_.copies > 1) {
      // A greeting without a maxCopies number counts as a limit of one. With "maxCopies 2", asking
      // for 3 fails here and asking for 2 passes.
      auto most = g.number("maxCopies");
      if (!most || inv_.copies > *most)
        throw LocalError("the server makes at most " + std::to_string(most.value_or(1)) + " copies");
    }
    if (inv_.verify && !g.has("verify")) throw LocalError("the server does not verify discs");
  }

  // Options travel after the session is opened: opening resets them.
  void setOptions(bool burn) {
    // Each copy's writer and outcome at the end of the job; an older
    // server refuses the command, and the copies then go untold.
    reportJob_ = client_->request({"setReportJob"}).ok;
    // Zero copies means the option was not given, and the server's own default stands. The speed
    // is an optional instead, so a given 0 is still sent.
    if (inv_.copies > 0) client_->call({"setCopies", std::to_string(inv_.copies)});
    if (inv_.speed) client_->call({"setSpeed", std::to_string(*inv_.speed)});
    if (!inv_.medium.empty()) client_->call({"setMedium", inv_.medium});
    if (inv_.drive > 0) {
      // Sent with request() rather than call(), so that "unknown command" can be turned into a
      // sentence about the server's age instead of being thrown as it is.
      Reply r = client_->request({"setWriter", std::to_string(inv_.drive)});
      if (!r.ok)
        throw LocalError(
            r.text == "unknown command" ? "the server cannot be told a drive (it is older than this ardburn)" : r.text);
    }
    if (inv_.verify) client_->call({"setVerify"});
    // The server decodes these three a second time: escape them twice.
    if (!inv_.acceptKey.empty()) client_->call({"setAcceptKey", escapeArgument(inv_.acceptKey)});
    // Blanking and copying stop here: the options below describe a disc made from a session's
    // files.
    if (!burn) return;
    if (!inv_.key.empty()) client_->call({"setWriteProtection", escapeArgument(inv_.key)});
    if (!inv_.volumeId.empty()) client_->call({"setVolumeID", escapeArgument(inv_.volumeId)});
    if (inv_.joliet) client_->call({"setJoliet"});
    if (inv_.rockRidge) client_->call({"setRockRidge"});
  }

  // Sends the command that starts the job, shows its lines as they arrive and turns the final
  // reply into an exit code: 0 for done or left running offline, 1 for a failure, 130 for a
  // cancelled job. The wait has no time limit, because a tool may stay silent for as long as it
  // works.
  int job(JobKind kind, const std::vector<std::string>& words) {
    JobDisplay display(io_.out, kind, displayOptions());
    bool cancelled = false;
    // Replaces the check set by connect(): from here a Ctrl-C no longer throws but has the client
    // send "cancel", and the reply is still read to its end so that the outcome can be told.
    if (io_.cancel) {
      client_->setCancelCheck([&] {
        if (!io_.cancel->load()) return false;
        cancelled = true;
        // The server listens while it waits and while it verifies; a
        // writing tool runs to its end.
        const std::string& step = display.step();
        if (step.empty() || step == "verifying")
          display.message("cancelling ...");
        else
          display.message("cancelling: the server finishes " + step +
                          " first and stops at the next wait or verification");
        return true;
      });
    }
    Reply r = client_->request(
        words,
        [&](const Line& line) {
          // The server numbers the job first of all.
          if (line.code == "HINT" && line.text.rfind("job ", 0) == 0 && jobId_ == 0) {
            // "job 17" gives 17. A number that cannot be read leaves jobId_ at 0, so a later "job"
            // line is still tried; once the number is known, such lines go to the display like
            // others.
            jobId_ = parseInteger(line.text.substr(4)).value_or(0);
            if (jobId_ > 0) display.message("job " + std::to_string(jobId_));
            return;
          }
          display.onLine(line);
        },
        kForever);
    // Puts the user's file names in place of the server's track names. The fixed answers compared
    // below hold no track name, so they come through unchanged.
    r.text = mine(r.text);
    // The server counts a cancelled verification as a success.
    bool verifyCut = cancelled && r.ok && display.step() == "verifying" && display.percent() < 100;
    // A verification that was cut short and a job that goes on offline are not shown as complete.
    if (r.ok && r.text == "cdrecord success" && !verifyCut) display.complete();
    display.finish();
    // The check refers to display and cancelled, which end with this method, so it must not stay
    // in the client after it.
    client_->setCancelCheck({});  // a Ctrl-C that cancelled the job is answered
    std::vector<CopyOutcome> copies = copyOutcomes(r);
    // Tested before the plain failure: an ERR that follows a Ctrl-C is the answer to it and exits
    // with 130, not 1.
    if (!r.ok && cancelled) {
      io_.err << "ardburn: cancelled (" << r.text << ")\n";
      client_->quit();
      return 130;
    }
    if (!r.ok) {
      const char* what = kind == JobKind::Blank ? "blanking" : kind == JobKind::Copy ? "copying" : "burning";
      tellCopies(copies);
      io_.err << "ardburn: " << what << " failed: " << r.text << "\n";
      client_->quit();
      return 1;
    }
    if (r.text == "burning offline" || r.text == "reserving and burning offline") {
      // The server sends nothing more on this connection; just leave.
      io_.out << "the server goes on burning without ardburn (" << r.text << ")\n";
      if (jobId_ > 0) io_.out << "follow it with: ardburn wait " << jobId_ << "\n";
      return 0;
    }
    if (r.text != "cdrecord success") {
      io_.err << "ardburn: unexpected answer: OK " << r.text << "\n";
      client_->quit();
      return 1;
    }
    if (verifyCut) {
      io_.err << "ardburn: verification cancelled: the disc is written but was not compared with its source\n";
      client_->quit();
      return 130;
    }
    int failed = tellCopies(copies);
    if (kind == JobKind::Blank) tellBlanked(r);
    // With two copies reported, one failure still prints the note and two do not. The bound is at
    // least 1, so a server that reports no copies (failed is then 0) gets the note as well.
    if (kind == JobKind::Burn && inv_.multi && failed < static_cast<int>(std::max<size_t>(copies.size(), 1)))
      io_.out << "the disc is left open: burn --multi adds another session, a burn without --multi closes it\n";
    // The server's OK is for the job as a whole and can arrive with single copies failed or
    // missing, so the exit code follows the count here.
    if (failed > 0) {
      io_.err << "ardburn: " << failed << " of " << std::max(inv_.copies, 1) << " copies failed\n";
      client_->quit();
      return 1;
    }
    io_.out << (kind == JobKind::Blank ? "blanked" : "done") << "\n";
    if (cancelled) io_.err << "ardburn: the job was done before it could be cancelled\n";
    client_->quit();
    return 0;
  }

  // One copy as the server reported it. The medium is empty when the server sent "-", and text is
  // filled just for a failed copy.
  struct CopyOutcome {
    int copy = 0;
    int writer = 0;
    std::string name;
    std::string medium;
    bool ok = false;
    std::string text;  // the failure
  };

  // The "copy N writer W MEDIUM OK|ERR text" lines of a job's reply.
  std::vector<CopyOutcome> copyOutcomes(const Reply& r) const {
    std::vector<CopyOutcome> found;
    for (const std::string& t : r.texts("HINT")) {
      std::vector<std::string> w = splitWords(t);
      // At least seven words are required, with the writer's name between its number and the
      // medium: "copy 2 writer 1 NAME DVD+R ERR no disc" gives copy 2, writer 1, medium "DVD+R"
      // and the text "no disc". Other HINT lines are passed over.
      if (w.size() < 7 || w[0] != "copy" || w[2] != "writer" || (w[6] != "OK" && w[6] != "ERR")) continue;
      CopyOutcome c;
      c.copy = static_cast<int>(parseInteger(w[1]).value_or(0));
      c.writer = static_cast<int>(parseInteger(w[3]).value_or(0));
      c.name = decodeName(w[4]);
      c.medium = w[5] == "-" ? "" : w[5];
      c.ok = w[6] == "OK";
      if (!c.ok) {
        // The failure text is cut from the whole line instead of being joined from the words, so
        // its own spacing is kept.
        size_t at = t.find(" ERR ");
        c.text = mine(at == std::string::npos ? "" : t.substr(at + 5));
      }
      found.push_back(c);
    }
    return found;
  }

  // One line per copy when more than one was asked for; the number of
  // copies that failed or were never made.
  int tellCopies(const std::vector<CopyOutcome>& copies) {
    // When the server refused setReportJob, an empty list says nothing about the copies; without
    // this line each of them would count as failed.
    if (!reportJob_) return 0;
    int wanted = std::max(inv_.copies, 1), failed = 0;
    // Goes by the copies asked for, not by those reported. With 3 wanted, copy 1 OK, copy 2 ERR
    // and nothing about copy 3, it prints done, failed and not made, and returns 2.
    for (int n = 1; n <= wanted; ++n) {
      auto c = std::find_if(copies.begin(), copies.end(), [&](const CopyOutcome& o) { return o.copy == n; });
      if (c == copies.end() || !c->ok) ++failed;
      if (wanted == 1) continue;
      if (c == copies.end()) {
        io_.out << "copy " << n << ": not made\n";
        continue;
      }
      std::string where = "drive " + std::to_string(c->writer) + (c->name.empty() ? "" : " " + c->name) +
                          (c->medium.empty() ? "" : ", " + c->medium);
      io_.out << "copy " << n << " (" << where << "): " << (c->ok ? "done" : "failed: " + c->text) << "\n";
    }
    // A single copy's failure is the job's own.
    return wanted == 1 ? 0 : failed;
  }

  // Looks for lines of exactly five words: "blanked writer 2 NAME DVD-RW" becomes "the DVD-RW in
  // drive 2 (NAME)", with the name decoded.
  void tellBlanked(const Reply& r) {
    for (const std::string& t : r.texts("HINT")) {
      std::vector<std::string> w = splitWords(t);
      if (w.size() != 5 || w[0] != "blanked" || w[1] != "writer") continue;
      io_.out << "the " << w[4] << " in drive " << w[2] << " (" << decodeName(w[3]) << ")\n";
    }
  }

  // The drives of the status page (none when it cannot be had).
  std::vector<DriveRow> driveRows(Millis timeout) const {
    try {
      // Kept as a named local because fetchPage gets a pointer into it, which must stay valid for
      // the whole call; without TLS the pointer is null.
      std::optional<TlsOptions> tls = tlsOptions();
      return parseDriveRows(fetchPage(inv_.host, inv_.port, "/status.html", timeout, tls ? &*tls : nullptr));
    } catch (const ClientError&) {
      // The rows merely add detail to the question in confirmBlanking(), so a page that cannot be
      // fetched or read must not stop the blanking.
      return {};
    }
  }

  // With a plan it uploads and burns in one go; without one it burns what the named session
  // already holds, so the invocation must then carry a session name. The upload comes after the
  // options, and the burn command goes last, on the same connection.
  int burn() {
    std::optional<UploadPlan> p = plan();
    if (!p && inv_.user.empty())
      throw UsageError("burning a session uploaded before needs --user: anonymous sessions end with their connection");
    connect();
    checkJobOptions();
    if (p) {
      checkServerTakes(client_->greeting(), *p);
      checkAddsTo(*p);
    } else {
      // Asked before opening: opening a session that is not there makes it.
      Reply info = client_->call({"getSessionInfo", *inv_.session});
      if (info.hintNumber("files").value_or(0) + info.hintNumber("tracks").value_or(0) == 0)
        throw LocalError("session " + *inv_.session + " holds nothing to burn");
    }
    openSession();
    setOptions(true);
    // One of two ways to end the disc: setCloseCD here, or the word "multi" in the burn command
    // below.
    if (!inv_.multi) client_->call({"setCloseCD"});
    if (p) send(*p);
    std::vector<std::string> words{"burnSession"};
    if (inv_.reserveOffline) words.push_back("--reserveWriterOffline");
    if (inv_.multi) words.push_back("multi");
    if (inv_.offline) words.push_back("offline");
    return job(JobKind::Burn, words);
  }

  int blank() {
    connect();
    checkJobOptions();
    if (io_.input.available() && !inv_.yes && !confirmBlanking()) {
      io_.err << "ardburn: nothing blanked\n";
      client_->quit();
      return 1;
    }
    // Passing false leaves out the options that shape a disc's contents, such as the volume ID and
    // Joliet.
    setOptions(false);
    return job(JobKind::Blank, {"blank", inv_.blankMode});
  }

  // The server takes the first free writer that holds a disc it can blank:
  // the question names the medium and the writers that may be the one.
  bool confirmBlanking() {
    std::string medium = inv_.medium.empty() ? "rewritable disc" : inv_.medium;
    std::string question = "Blanking (" + inv_.blankMode + ") erases the " + medium + " in the first free writer that ";
    question += inv_.medium.empty() ? "holds one" : "holds a " + inv_.medium;
    std::string list;
    for (const DriveRow& d : driveRows(Millis(5000))) {
      // A plain substring test: with no medium named, capabilities of "CD-R, CD-RW" match through
      // "RW". It decides just which drives the question lists; the server picks the writer itself.
      bool takes = inv_.medium.empty() ? d.capabilities.find("RW") != std::string::npos
                                       : d.capabilities.find(inv_.medium) != std::string::npos;
      if (!takes) continue;
      list += "  drive " + d.number + "  " + d.name + "  (" + d.state + (d.progress.empty() ? "" : " " + d.progress) +
              ")\n";
    }
    // With no matching drive, or no status page, the question ends in a full stop and is asked
    // without a list.
    question += list.empty() ? ".\n" : ":\n" + list;
    return io_.input.confirm(question + "Blank it?");
  }

  // Opens no session, since the data comes from the master disc. Copy support is looked up in the
  // greeting before any option is sent.
  int copy() {
    connect();
    if (!client_->greeting().has("copySupport"))
      throw LocalError(
          "the server does not copy discs (copying is off in its configuration, or it knows no "
          "drive to read the master with)");
    checkJobOptions();
    setOptions(false);
    client_->call({"setCloseCD"});
    return job(JobKind::Copy, {"burnCopy"});
  }

  int sessions() {
    connect();
    // JSON wins when both it and the long listing are asked for.
    if (inv_.json) return sessionsAsJson();
    if (inv_.longListing) return sessionsInDetail();
    Reply r = client_->call({"listSessions"});
    std::vector<std::string> ids = r.texts("HINT");
    for (const std::string& id : ids) io_.out << id << "\n";
    // This goes to the error stream, so a script that reads the output finds session ids and
    // nothing else.
    if (ids.empty()) io_.err << "ardburn: no sessions\n";
    client_->quit();
    return 0;
  }

  // "FILES TRACKS KB DATE ID" lines; a server without them answers with
  // the ids alone, whose counters are then asked one by one.
  int sessionsInDetail() {
    Reply r = client_->call({"listSessions", "-l"});
    std::vector<std::string> lines = r.texts("HINT");
    if (lines.empty()) {
      io_.err << "ardburn: no sessions\n";
      client_->quit();
      return 0;
    }
    char row[512];
    std::snprintf(row, sizeof row, "%-24s %10s %6s %6s  %s", "SESSION", "SIZE", "FILES", "TRACKS", "DATE");
    io_.out << row << "\n";
    for (const std::string& text : lines) {
      std::vector<std::string> w = splitWords(text);
      // The -1 marks a size that is not known, which is printed as "-", so it can be told from a
      // session of 0 KB.
      long long numbers[4] = {0, 0, -1, 0};  // files, tracks, KB, date
      // A line counts as detailed when it has at least five words and the first four are numbers;
      // anything else is taken whole as a session id.
      bool detailed = w.size() >= 5;
      for (size_t i = 0; detailed && i < 4; ++i) {
        std::optional<long long> n = parseInteger(w[i]);
        detailed = n.has_value();
        if (n) numbers[i] = *n;
      }
      std::string id = text;
      if (detailed) {
        size_t at = 0;
        // Steps over four fields to where the id begins. In "3 0 2048 1700000000 my session" the
        // position moves to 2, 4, 9 and 20, which leaves "my session". Cutting from the text
        // instead of using the fifth word keeps an id with spaces whole.
        for (int field = 0; field < 4; ++field) at = text.find_first_not_of(' ', text.find(' ', at));
        id = text.substr(at);
      } else {
        Reply info = client_->call({"getSessionInfo", id});
        numbers[0] = info.hintNumber("files").value_or(0);
        numbers[1] = info.hintNumber("tracks").value_or(0);
        // Set again because an id that begins with numbers may have filled these fields before the
        // line proved not to be detailed.
        numbers[2] = -1;
        numbers[3] = 0;
      }
      std::string size = numbers[2] >= 0 ? megabytes(static_cast<uint64_t>(numbers[2]) * 1024) : "-";
      std::snprintf(row, sizeof row, "%-24s %10s %6lld %6lld  %s", id.c_str(), size.c_str(), numbers[0], numbers[1],
                    date(numbers[3]).c_str());
      io_.out << row << "\n";
    }
    client_->quit();
    return 0;
  }

  int removeSession() {
    connect();
    const std::string& id = inv_.operands[0];
    // request() hands back an ERR instead of throwing, so the refusal of a server that does not
    // know the command can be reworded. The "rm" given to ServerError is what runInvocation prints
    // in front of the text.
    Reply r = client_->request({"removeSession", id});
    if (!r.ok)
      throw ServerError("rm", r.text == "unknown command"
                                  ? "the server cannot remove sessions (it is older than this ardburn)"
                                  : r.text);
    io_.out << "removed session " << id << "\n";
    client_->quit();
    return 0;
  }

  int listSession() {
    connect();
    const std::string& id = inv_.operands[0];
    Reply r = client_->request({"listSession", id});
    if (!r.ok)
      throw ServerError("ls", r.text == "unknown command"
                                  ? "the server cannot list a session's files (it is older than this ardburn)"
                                  : r.text);
    std::vector<std::string> lines = r.texts("HINT");
    for (const std::string& text : lines) {
      std::vector<std::string> w = splitWords(text);
      // A line holds a type letter, a size and an encoded name; audio tracks may add their length
      // in seconds. Shorter lines are skipped.
      if (w.size() < 3) continue;
      long long size = parseInteger(w[1]).value_or(0);
      char line[128];
      if (w[0] == "d" || w[0] == "f" || w[0] == "l") {
        // Folders show "-" for the size and get a slash after the name. A linked file is shown as
        // an ordinary "f" with "(linked)" behind it.
        std::snprintf(line, sizeof line, "%s %12s  ", w[0] == "l" ? "f" : w[0].c_str(),
                      w[0] == "d" ? "-" : std::to_string(size).c_str());
        io_.out << line << decodeName(w[2]) << (w[0] == "d" ? "/" : "") << (w[0] == "l" ? "  (linked)" : "") << "\n";
        continue;
      }
      int number = 0;
      // atoi stops at the first character that is not a digit, so "track003.wav" gives 3. A name
      // that does not start with "track" leaves the number at 0.
      if (w[2].rfind("track", 0) == 0) number = std::atoi(w[2].c_str() + 5);
      std::string kind = w[0] == "a" ? "audio" : w[0] == "i" ? "image" : "raw";
      std::string length;
      if (w[0] == "a" && w.size() >= 4) {
        long long secs = parseInteger(w[3]).value_or(0);
        char l[32];
        // The seconds are padded to two digits: 245 becomes "4:05".
        std::snprintf(l, sizeof l, "  %lld:%02lld", secs / 60, secs % 60);
        length = l;
      }
      io_.out << "track " << number << "  " << kind << length << "  (" << megabytes(static_cast<uint64_t>(size))
              << ")\n";
    }
    if (lines.empty()) io_.err << "ardburn: session " << id << " is empty\n";
    client_->quit();
    return 0;
  }

  // connect() logs in with the old password first, and changePassword() then acts on that account.
  // Both prompts are answered before anything is sent, so an empty or mismatched answer leaves the
  // account as it was.
  int passwd() {
    connect();
    std::string fresh;
    if (!inv_.newPasswordFile.empty()) {
      fresh = readPasswordFile(inv_.newPasswordFile);
    } else {
      if (!io_.input.available())
        throw UsageError("passwd needs --new-password-file: there is no terminal to ask for the new password on");
      fresh = io_.input.ask("New password for " + inv_.user + ": ", false);
      if (fresh.empty()) throw LocalError("no password given: nothing changed");
      if (io_.input.ask("Retype the new password: ", false) != fresh)
        throw LocalError("the passwords do not match: nothing changed");
    }
    client_->changePassword(fresh);
    io_.out << "the password of " << inv_.user << " is changed\n";
    // ardburn does not rewrite the file, so the next run with it would present the old password.
    if (!inv_.passwordFile.empty()) io_.err << "ardburn: " << inv_.passwordFile << " still holds the old password\n";
    client_->quit();
    return 0;
  }

  int sessionInfo() {
    connect();
    Reply r = client_->call({"getSessionInfo", inv_.operands[0]});
    io_.out << "files " << r.hintNumber("files").value_or(0) << "\n"
            << "tracks " << r.hintNumber("tracks").value_or(0) << "\n";
    client_->quit();
    return 0;
  }

  int projects() {
    connect();
    Reply r = client_->request({"listProjects"});
    // A user who never saved a project has no folder for them yet.
    if (!r.ok && r.text.rfind("Cannot open the directory ", 0) == 0) {
      io_.err << "ardburn: no projects\n";
      client_->quit();
      return 0;
    }
    if (!r.ok) throw ServerError("listProjects", r.text);
    for (const std::string& text : r.texts("HINT")) {
      std::vector<std::string> w = splitWords(text);
      // A project line has five words: name, files, tracks, KB and date. A line of another shape
      // is printed as it came rather than dropped.
      if (w.size() != 5) {
        io_.out << text << "\n";
        continue;
      }
      char line[512];
      std::snprintf(line, sizeof line, "%-24s %6s files %4s tracks %10s KB  %s", decodeName(w[0]).c_str(), w[1].c_str(),
                    w[2].c_str(), w[3].c_str(), date(parseInteger(w[4]).value_or(0)).c_str());
      io_.out << line << "\n";
    }
    client_->quit();
    return 0;
  }

  int list() {
    connect();
    std::string dir = inv_.operands.empty() ? "." : inv_.operands[0];
    Reply r = client_->call({"list", dir});
    for (const std::string& text : r.texts("HINT")) {
      std::vector<std::string> w = splitWords(text);
      if (w.size() < 3) continue;
      std::string audio;
      // Five words mark an audio file: the fourth is its type and the fifth its length in seconds,
      // so "wav" and 205 print as "wav 3:25".
      if (w.size() == 5) {
        long long secs = parseInteger(w[4]).value_or(0);
        char len[32];
        std::snprintf(len, sizeof len, "  %s %lld:%02lld", w[3].c_str(), secs / 60, secs % 60);
        audio = len;
      }
      char line[64];
      std::snprintf(line, sizeof line, "%s %12s  ", w[0].c_str(), w[1].c_str());
      io_.out << line << decodeName(w[2]) << audio << "\n";
    }
    client_->quit();
    return 0;
  }

  // Unlike timeout(), zero seconds does not mean waiting forever here: requests to the web API and
  // the status page then get 60 seconds.
  Millis webTimeout() const { return inv_.timeoutSeconds ? timeout() : Millis(60'000); }

  Json api(const std::string& method, const std::string& path, const std::string& what) const {
    std::optional<TlsOptions> tls = tlsOptions();
    return apiCall(inv_.host, inv_.port, method, path, webTimeout(), what, tls ? &*tls : nullptr);
  }

  int drives() {
    Json drives;
    try {
      if (inv_.inspect) {
        Json inspected = api("POST", "/api/v1/drives/inspect", "inspect");
        // Drives that were busy or could not be inspected are told on the error stream, and the
        // listing still follows from the same answer.
        for (const Json& o : inspected.value("inspected", Json::array()))
          if (o.value("outcome", "") == "busy")
            io_.err << "ardburn: drive " << o.value("drive", 0) << " is busy: not inspected\n";
          else if (o.value("outcome", "") == "failed")
            io_.err << "ardburn: drive " << o.value("drive", 0)
                    << " could not be inspected (the server's log says why)\n";
        drives = inspected.value("drives", Json::array());
      } else {
        drives = api("GET", "/api/v1/drives", "drives");
      }
    } catch (const ApiUnavailable&) {
      // The status page can neither start an inspection nor supply the API's JSON, so just the
      // plain listing falls back to it.
      if (inv_.inspect || inv_.json) throw;
      return drivesFromStatusPage();
    }
    if (inv_.json) {
      io_.out << drives.dump(2) << "\n";
      return 0;
    }
    if (drives.empty()) {
      io_.err << "ardburn: the server shows no drives\n";
      return 0;
    }
    io_.out << driveTable(drives);
    return 0;
  }

  // An older server without the web API: the status page's table.
  int drivesFromStatusPage() {
    std::optional<TlsOptions> tls = tlsOptions();
    std::string page = fetchPage(inv_.host, inv_.port, "/status.html", webTimeout(), tls ? &*tls : nullptr);
    std::vector<DriveRow> rows = parseDriveRows(page);
    if (rows.empty()) {
      io_.err << "ardburn: the server shows no drives\n";
      return 0;
    }
    size_t nameWidth = 0, stateWidth = 0;
    for (const DriveRow& r : rows) {
      nameWidth = std::max(nameWidth, r.name.size());
      // Measured over all rows first, so that resize() below pads each cell with spaces and never
      // cuts one. The joining space is counted even without progress; what that leaves at the end
      // of a line is stripped later.
      stateWidth = std::max(stateWidth, (r.state + " " + r.progress).size());
    }
    for (const DriveRow& r : rows) {
      std::string name = r.name, state = r.progress.empty() ? r.state : r.state + " " + r.progress;
      name.resize(nameWidth, ' ');
      state.resize(stateWidth, ' ');
      std::string media = r.capabilities;
      while (!media.empty() && (media.back() == ',' || media.back() == ' ')) media.pop_back();
      if (media.empty()) media = "(reads only)";
      std::string line = r.number + "  " + name + "  " + state + "  " + media;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      io_.out << line << "\n";
    }
    return 0;
  }

  int listJobs() {
    Json doc = api("GET", "/api/v1/jobs", "jobs");
    if (inv_.json) {
      io_.out << doc.dump(2) << "\n";
      return 0;
    }
    io_.out << jobsTable(doc);
    return 0;
  }

  // Fetches the document about a job from the web API. The other job() is the one that starts a
  // job and follows it on the client's connection.
  Json job(long long id) const { return api("GET", "/api/v1/jobs/" + std::to_string(id), "status"); }

  int jobStatus() {
    Json doc = job(inv_.job);
    if (inv_.json) {
      io_.out << doc.dump(2) << "\n";
      return 0;
    }
    io_.out << jobText(doc);
    return 0;
  }

  // Follows a job from outside: a look a second, shown as its own
  // connection would have shown it.
  int waitForJob() {
    Json first = job(inv_.job);
    std::string kindWord = first.value("kind", "burn");
    // Settled from the first look and kept for the whole display. An unknown kind is shown as a
    // burn.
    JobKind kind = kindWord == "blank" ? JobKind::Blank : kindWord == "copy" ? JobKind::Copy : JobKind::Burn;
    JobDisplay display(io_.out, kind, displayOptions());
    JobFollower follower(inv_.job);
    display.message("following job " + std::to_string(inv_.job));
    // The first round uses the document already fetched, so the job is asked for again only after
    // the pause. The drives and the queue are fetched anew each round, to go with the current
    // state of the job.
    for (Json current = first;; current = job(inv_.job)) {
      Json drives = api("GET", "/api/v1/drives", "drives");
      Json queue = api("GET", "/api/v1/queue", "queue");
      for (const Line& line : follower.look(current, drives, queue)) display.onLine(line);
      if (follower.ended()) break;
      // Ten short sleeps instead of one of a second, so a Ctrl-C is noticed within about a tenth
      // of a second. It ends the watching alone: nothing is sent to the server, and the job goes
      // on.
      for (int i = 0; i < 10; ++i) {
        interrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // The loop is left only once ended() holds a value, so it can be dereferenced from here on.
    if (*follower.ended() == "done") display.complete();
    display.finish();
    if (*follower.ended() == "done") {
      io_.out << "job " << inv_.job << " done\n";
      return 0;
    }
    if (*follower.ended() == "cancelled") {
      io_.err << "ardburn: job " << inv_.job << " cancelled (" << follower.result() << ")\n";
      return 130;
    }
    io_.err << "ardburn: job " << inv_.job << " failed: " << follower.result() << "\n";
    return 1;
  }

  int cancelJob() {
    // Checked before connecting, so a script that forgot --yes fails without having sent anything.
    if (inv_.force && !inv_.yes && !io_.input.available())
      throw UsageError("cancel --force needs --yes: there is no terminal to confirm on");
    connect();
    std::string id = std::to_string(inv_.job);
    std::vector<std::string> words{"cancelJob", id};
    if (inv_.force) {
      // The server tells first what would be lost.
      Reply warned = cancelRequest({"cancelJob", id, "force"});
      // Keeps the part that matters to the user: "warning: the disc is lost; confirm with ..."
      // becomes "the disc is lost". A text without these marks is shown whole. The warning is
      // printed with --yes too, where no question follows.
      std::string warning = warned.text.substr(0, warned.text.find("; confirm with"));
      if (warning.rfind("warning: ", 0) == 0) warning.erase(0, 9);
      io_.err << "ardburn: job " << id << ": a forced cancel stops its tools at once: " << warning << "\n";
      if (!inv_.yes && !io_.input.confirm("Cancel job " + id + " by force?")) {
        io_.err << "ardburn: nothing cancelled\n";
        client_->quit();
        return 1;
      }
      // The second request adds the word that makes the server act: "cancelJob 17 force confirm".
      words.insert(words.end(), {"force", "confirm"});
    }
    Reply r = cancelRequest(words);
    io_.out << r.text << "\n";
    client_->quit();
    return 0;
  }

  // Returns successful replies only; each refusal leaves as a ServerError, so callers can use the
  // text as good news without testing ok.
  Reply cancelRequest(const std::vector<std::string>& words) {
    Reply r = client_->request(words);
    if (r.ok) return r;
    if (r.text == "unknown command")
      throw ServerError("cancel", "the server cannot cancel jobs of other connections (it is older than this ardburn)");
    // An older server knows cancelJob but not its force.
    if (words.size() > 2 && r.text == "cancelJob <job>")
      throw ServerError("cancel", "the server cannot cancel by force (it is older than this ardburn)");
    throw ServerError("cancel", r.text);
  }

  int sessionsAsJson() {
    Reply r = client_->call({"listSessions", "-l"});
    Json list = Json::array();
    for (const std::string& text : r.texts("HINT")) {
      std::vector<std::string> w = splitWords(text);
      Json s;
      // The same test as in sessionsInDetail(), but a line that fails it gets null for its
      // counters here instead of a further request per session.
      bool detailed = w.size() >= 5 && parseInteger(w[0]) && parseInteger(w[1]) && parseInteger(w[2]) &&
                      parseInteger(w[3]);
      if (detailed) {
        size_t at = 0;
        for (int field = 0; field < 4; ++field) at = text.find_first_not_of(' ', text.find(' ', at));
        s["id"] = text.substr(at);
        s["files"] = *parseInteger(w[0]);
        s["tracks"] = *parseInteger(w[1]);
        // The server counts in KB: 2048 becomes 2097152 bytes.
        s["sizeBytes"] = *parseInteger(w[2]) * 1024;
        long long when = *parseInteger(w[3]);
        // A time of 0 or less is written as null, not as a date in 1970.
        s["changedAt"] = when > 0 ? Json(isoDate(when)) : Json(nullptr);
      } else {
        s["id"] = text;
        s["files"] = nullptr;
        s["tracks"] = nullptr;
        s["sizeBytes"] = nullptr;
        s["changedAt"] = nullptr;
      }
      list.push_back(std::move(s));
    }
    io_.out << list.dump(2) << "\n";
    client_->quit();
    return 0;
  }

  const Invocation& inv_;
  Io& io_;
  mutable std::set<std::string> told_;  // the TLS notes given
  std::unique_ptr<Client> client_;
  int tracksBefore_ = 0;                   // tracks the opened session held
  std::map<int, std::string> trackNames_;  // track number -> the user's file
  bool reportJob_ = false;                 // the server reports each copy
  long long jobId_ = 0;                    // the job the server numbered, 0 before
};

}  // namespace

// Replaces the server's track names by the user's. With track 3 known as "b.wav", "track003.wav is
// bad" becomes "b.wav is bad", while a number not in the map stays as it was. A text without a
// match comes back unchanged, and the upload's error handling relies on that to see whether a file
// was named.
std::string withLocalNames(const std::string& text, const std::map<int, std::string>& tracks) {
  // Asks for at least three digits, so "track03" does not match. Being static, the expression is
  // compiled once and then reused.
  static const std::regex kTrack("track([0-9]{3,})(\\.wav|\\.iso)?");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kTrack), end; it != end; ++it) {
    const std::smatch& m = *it;
    auto found = tracks.find(std::atoi(m[1].str().c_str()));
    out.append(last, m[0].first);
    out += found == tracks.end() ? m[0].str() : found->second;
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// Serves both the login password and the new one. Just the first line counts: a carriage return
// from a Windows line end is removed, while spaces are kept as part of the password. An empty
// first line is an error, not an empty password.
std::string readPasswordFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw LocalError("cannot read the password file " + path + ": " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw LocalError("the password file " + path + " holds no password on its first line");
  return line;
}

// Maps failures to exit codes: 2 for wrong usage, 3 for the connection, 1 for a refusal or a local
// problem, and 130 for Ctrl-C, as shells report it. Handlers are tried from top to bottom, so the
// general ClientError must stay below the ones with their own code or wording.
int runInvocation(const Invocation& invocation, Io& io) {
  try {
    return Command(invocation, io).run();
  } catch (const UsageError& e) {
    io.err << "ardburn: " << e.what() << "\n";
    return 2;
  } catch (const ServerError& e) {
    // No command word means that the server refused at the greeting, before any command was sent.
    if (e.command().empty())
      io.err << "ardburn: the server refused the connection: " << e.what() << "\n";
    else
      io.err << "ardburn: " << e.command() << ": " << e.what() << "\n";
    return 1;
  } catch (const ConnectionError& e) {
    io.err << "ardburn: " << e.what() << "\n";
    return 3;
  } catch (const ClientError& e) {
    io.err << "ardburn: " << e.what() << "\n";
    return 1;
  } catch (const Interrupted&) {
    io.err << "ardburn: interrupted\n";
    return 130;
  } catch (const Terminal::Interrupted&) {
    // Raised while a prompt is open, so a line feed first moves off the prompt's line.
    io.err << "\nardburn: interrupted\n";
    return 130;
  }
}

}  // namespace ardclient
