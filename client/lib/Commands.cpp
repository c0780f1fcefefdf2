#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Client.h"
#include "Escape.h"
#include "Progress.h"
#include "StatusPage.h"
#include "Upload.h"

namespace ardclient {
namespace {

// The user pressed Ctrl-C outside a job: leave at once.
struct Interrupted {};

const char kAutomaticNote[] =
    "note: the server removes an unnamed or anonymous session when the connection ends; "
    "use --user and --session ID to keep an upload\n";

std::string localUser() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  const char* env = std::getenv("USER");
  return env && *env ? env : "noID";
}

std::string localHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
  return name;
}

std::string megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string count(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

class Command {
 public:
  Command(const Invocation& inv, Io& io) : inv_(inv), io_(io) {}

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
    throw UsageError("unknown command \"" + c + "\"");
  }

 private:
  // Ctrl-C outside a job ends ardburn, also while the server keeps it
  // waiting (it holds uploads and new sessions back while a drive burns).
  bool interrupted() const {
    if (io_.cancel && io_.cancel->load()) throw Interrupted{};
    return false;
  }

  Millis timeout() const {
    return inv_.timeoutSeconds == 0 ? kForever : Millis(1000LL * inv_.timeoutSeconds);
  }

  std::optional<TlsOptions> tlsOptions() const {
    if (!inv_.tls) return std::nullopt;
    TlsOptions t;
    t.caFile = inv_.caFile;
    t.insecure = inv_.insecure;
    t.confirm = io_.confirm;
    t.note = [this](const std::string& text) { io_.err << "ardburn: " << text << "\n"; };
    return t;
  }

  void connect() {
    std::string password;
    if (!inv_.user.empty()) password = readPasswordFile(inv_.passwordFile);
    ConnectOptions o;
    o.host = inv_.host;
    o.port = inv_.port;
    o.tls = tlsOptions();
    o.ardpEntry = inv_.ardp;
    o.replyTimeout = timeout();
    if (inv_.timeoutSeconds == 0) o.uploadTimeout = kForever;
    else o.uploadTimeout = std::max(o.uploadTimeout, timeout());
    if (inv_.verbose) o.trace = [this](char dir, std::string_view line) { io_.err << dir << ' ' << line << '\n'; };
    client_ = std::make_unique<Client>(o);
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
    client_->call({"openSession", *inv_.session});
    return inv_.user.empty() ? "" : *inv_.session;  // anonymous sessions are named by the server
  }

  JobDisplay::Options displayOptions() const { return {io_.terminal, inv_.verbose, io_.width}; }

  std::optional<UploadPlan> plan() {
    if (inv_.operands.empty()) return std::nullopt;
    UploadPlan p = planUpload(inv_.operands, inv_.audio);
    for (const std::string& note : p.notes) io_.err << "ardburn: " << note << "\n";
    if (p.items.empty()) throw LocalError("nothing to upload");
    checkSendable(p);
    return p;
  }

  void send(const UploadPlan& p) {
    checkServerTakes(client_->greeting(), p);
    JobDisplay display(io_.out, JobKind::Burn, displayOptions());
    std::string what;
    for (auto [kind, noun] : {std::pair{UploadItem::Kind::File, "file"}, std::pair{UploadItem::Kind::Directory, "folder"},
                              std::pair{UploadItem::Kind::Track, "track"}}) {
      size_t n = p.count(kind);
      if (n == 0) continue;
      what += (what.empty() ? "" : ", ") + count(n, noun);
    }
    what += " (" + megabytes(p.bytes()) + ")";
    auto start = std::chrono::steady_clock::now();
    display.startStep("uploading");
    runUpload(*client_, p, [&](const UploadStatus& s) {
      interrupted();
      double percent = s.total ? static_cast<double>(s.done) * 100 / static_cast<double>(s.total) : 100;
      display.setPercent(percent, io_.terminal ? s.item->remote : std::string());
    });
    display.setPercent(100);
    display.finish();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char rate[64] = "";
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
    bool data = p.count(UploadItem::Kind::File) + p.count(UploadItem::Kind::Directory) > 0;
    bool audio = p.count(UploadItem::Kind::Track) > 0;
    std::string held = count(static_cast<size_t>(files), "file") + ", " + count(static_cast<size_t>(tracks), "track");
    if (data && files == 0 && tracks > 0)
      throw LocalError("session " + *inv_.session + " holds " + count(static_cast<size_t>(tracks), "track") +
                       " and no files; files added after them would not be burnt: use a new session");
    if (audio && files > 0)
      throw LocalError("session " + *inv_.session + " holds files (" + held +
                       "); audio tracks added after them would not be burnt: use a new session");
  }

  int upload() {
    std::optional<UploadPlan> p = plan();
    connect();
    checkAddsTo(*p);
    std::string id = openSession();
    send(*p);
    if (id.empty()) {
      io_.out << "session: automatic\n";
      io_.err << "ardburn: " << kAutomaticNote;
    } else {
      io_.out << "session: " << id << "\n";
    }
    client_->quit();
    return 0;
  }

  void checkJobOptions() {
    const Greeting& g = client_->greeting();
    if (inv_.medium.rfind("DVD", 0) == 0 && !g.has(inv_.medium))
      throw LocalError("the server writes no " + inv_.medium + " media");
    if (inv_.copies > 1) {
      auto most = g.number("maxCopies");
      if (!most || inv_.copies > *most)
        throw LocalError("the server makes at most " + std::to_string(most.value_or(1)) + " copies");
    }
    if (inv_.verify && !g.has("verify")) throw LocalError("the server does not verify discs");
  }

  // Options travel after the session is opened: opening resets them.
  void setOptions(bool burn) {
    if (inv_.copies > 0) client_->call({"setCopies", std::to_string(inv_.copies)});
    if (inv_.speed) client_->call({"setSpeed", std::to_string(*inv_.speed)});
    if (!inv_.medium.empty()) client_->call({"setMedium", inv_.medium});
    if (inv_.verify) client_->call({"setVerify"});
    // The server decodes these three a second time: escape them twice.
    if (!inv_.acceptKey.empty()) client_->call({"setAcceptKey", escapeArgument(inv_.acceptKey)});
    if (!burn) return;
    if (!inv_.key.empty()) client_->call({"setWriteProtection", escapeArgument(inv_.key)});
    if (!inv_.volumeId.empty()) client_->call({"setVolumeID", escapeArgument(inv_.volumeId)});
    if (inv_.joliet) client_->call({"setJoliet"});
    if (inv_.rockRidge) client_->call({"setRockRidge"});
  }

  int job(JobKind kind, const std::vector<std::string>& words) {
    JobDisplay display(io_.out, kind, displayOptions());
    bool cancelled = false;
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
    Reply r = client_->request(words, [&](const Line& line) { display.onLine(line); }, kForever);
    // The server counts a cancelled verification as a success.
    bool verifyCut = cancelled && r.ok && display.step() == "verifying" && display.percent() < 100;
    if (r.ok && r.text == "cdrecord success" && !verifyCut) display.complete();
    display.finish();
    client_->setCancelCheck({});  // a Ctrl-C that cancelled the job is answered
    if (!r.ok && cancelled) {
      io_.err << "ardburn: cancelled (" << r.text << ")\n";
      client_->quit();
      return 130;
    }
    if (!r.ok) {
      const char* what = kind == JobKind::Blank ? "blanking" : kind == JobKind::Copy ? "copying" : "burning";
      io_.err << "ardburn: " << what << " failed: " << r.text << "\n";
      client_->quit();
      return 1;
    }
    if (r.text == "burning offline" || r.text == "reserving and burning offline") {
      // The server sends nothing more on this connection; just leave.
      io_.out << "the server goes on burning without ardburn (" << r.text << ")\n";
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
    io_.out << (kind == JobKind::Blank ? "blanked" : "done") << "\n";
    if (cancelled) io_.err << "ardburn: the job was done before it could be cancelled\n";
    client_->quit();
    return 0;
  }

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
    setOptions(false);
    return job(JobKind::Blank, {"blank", inv_.blankMode});
  }

  int copy() {
    connect();
    if (!client_->greeting().has("copySupport"))
      throw LocalError("the server does not copy discs (copying is off in its configuration, or it knows no "
                       "drive to read the master with)");
    checkJobOptions();
    setOptions(false);
    client_->call({"setCloseCD"});
    return job(JobKind::Copy, {"burnCopy"});
  }

  int sessions() {
    connect();
    Reply r = client_->call({"listSessions"});
    std::vector<std::string> ids = r.texts("HINT");
    for (const std::string& id : ids) io_.out << id << "\n";
    if (ids.empty()) io_.err << "ardburn: no sessions\n";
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
      if (w.size() != 5) {
        io_.out << text << "\n";
        continue;
      }
      std::time_t when = static_cast<std::time_t>(parseInteger(w[4]).value_or(0));
      char date[32] = "-";
      if (when > 0) {
        std::tm tm{};
        localtime_r(&when, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
      }
      char line[512];
      std::snprintf(line, sizeof line, "%-24s %6s files %4s tracks %10s KB  %s", decodeName(w[0]).c_str(),
                    w[1].c_str(), w[2].c_str(), w[3].c_str(), date);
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

  int drives() {
    std::optional<TlsOptions> tls = tlsOptions();
    std::string page = fetchPage(inv_.host, inv_.port, "/status.html",
                                 inv_.timeoutSeconds ? timeout() : Millis(60'000), tls ? &*tls : nullptr);
    std::vector<DriveRow> rows = parseDriveRows(page);
    if (rows.empty()) {
      io_.err << "ardburn: the server shows no drives\n";
      return 0;
    }
    size_t nameWidth = 0, stateWidth = 0;
    for (const DriveRow& r : rows) {
      nameWidth = std::max(nameWidth, r.name.size());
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

  const Invocation& inv_;
  Io& io_;
  std::unique_ptr<Client> client_;
};

}  // namespace

std::string readPasswordFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw LocalError("cannot read the password file " + path + ": " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw LocalError("the password file " + path + " holds no password on its first line");
  return line;
}

int runInvocation(const Invocation& invocation, Io& io) {
  try {
    return Command(invocation, io).run();
  } catch (const UsageError& e) {
    io.err << "ardburn: " << e.what() << "\n";
    return 2;
  } catch (const ServerError& e) {
    if (e.command().empty()) io.err << "ardburn: the server refused the connection: " << e.what() << "\n";
    else io.err << "ardburn: " << e.command() << ": " << e.what() << "\n";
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
  }
}

}  // namespace ardclient
