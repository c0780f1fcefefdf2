// The installed daemon's web server and connection threads against plain
// baselines measured in the same run on the same machine:
//  - the status page with two writers, eight clients at once (wrk), served
//    by the daemon against Debian's nginx serving the same rendered page as
//    a static file; every request on a new connection for both, since the
//    daemon answers one request per connection;
//  - the same over TLS: a handshake and the status page per connection,
//    the daemon's TLS port against nginx with the same certificate;
//  - the resident memory that idle protocol connections cost the daemon;
//  - with --api: the web API's status document while four writers burn,
//    eight clients at once, against nginx serving the same JSON as a
//    static file.
// Prints the figures and their ratios; needs ARD_PREFIX, wrk and nginx
// (exit 77 without).
//
//   web_bench [--seconds S] [--clients K] [--connections N] [--api 1]
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchCertificate.h"
#include "Harness.h"
#include "TestFiles.h"

namespace {

// Runs wrk against a live daemon instance and against nginx, both on loopback, and prints the
// rates side by side. The command line fills a Figures, which either goes to apiPart alone or
// drives the plain page, the TLS page and the idle connections on one instance. What fetch gets
// from the running daemon is written to a file under the instance's root, and nginx serves that
// snapshot. Each wrk run becomes a WrkResult, and the faster of two runs per server enters the
// ratio. The daemon must be up before the fetch, and the file written before an Nginx is
// constructed, because the constructor probes for it.
struct Figures {
  int seconds = 10;
  int clients = 8;
  int connections = 100;
  bool api = false;
};

using testsupport::readFile;
using testsupport::writeFile;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// The body of one GET over loopback (HTTP/1.0: the server closes).
std::string fetch(int port, const std::string& uri) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // MSG_NOSIGNAL on the send turns a connection the server has already closed into a failed
    // call; without it SIGPIPE would end the whole bench.
    std::string request = "GET " + uri + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    // No Content-Length is parsed: the reply ends where read returns 0 at the server's close, or a
    // negative number on an error.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The headers end at the first blank line. In "HTTP/1.0 200 OK\r\n\r\nhi" it is found at 15, so
  // the body starts at 19.
  size_t body = raw.find("\r\n\r\n");
  // A failed connect, a reply without a blank line and an empty body all come back as an empty
  // string, which the callers take as "nothing there yet".
  return body == std::string::npos ? std::string() : raw.substr(body + 4);
}

// The defaults stand for "no figure": a rate of 0 never beats another result in the callers'
// comparisons, and it fails the checks on the exit status.
struct WrkResult {
  double requestsPerSecond = 0;
  std::string errors;  // wrk's line about socket errors, if any
  // Kept as the text wrk printed, unit included, such as "99% 1.20ms"; it is only shown, never
  // calculated with. Empty when wrk printed no such line.
  std::string latency;
};

// Gets its figures by searching wrk's printed report. The exit status is not consulted; a run that
// went wrong shows as a rate of 0.
WrkResult wrk(int port, const Figures& f, bool keepAlive = false, const std::string& uri = "/status.html",
              bool tls = false) {
  std::string url = (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port) + uri;
  // As many threads as connections, so each thread drives one connection: the defaults give -t 8
  // -c 8 -d 10s. Without --latency wrk leaves out the percentile table that the 99% search below
  // relies on.
  std::vector<std::string> argv = {"/usr/bin/wrk",
                                   "-t",
                                   std::to_string(f.clients),
                                   "-c",
                                   std::to_string(f.clients),
                                   "-d",
                                   std::to_string(f.seconds) + "s",
                                   "--latency"};
  // wrk speaks HTTP/1.1 and would reuse its connections. The header makes the server close after
  // each answer, so every request pays for a new connection, and over TLS for a handshake too.
  if (!keepAlive) {
    argv.push_back("-H");
    argv.push_back("Connection: close");
  }
  argv.push_back(url);
  e2e::ProgramResult r = e2e::runProgram(argv, {}, "", f.seconds + 60);
  WrkResult result;
  std::smatch m;
  // A line "Requests/sec:  12345.67" gives 12345.67.
  if (std::regex_search(r.output, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
    result.requestsPerSecond = std::stod(m[1]);
  if (std::regex_search(r.output, m, std::regex("Socket errors:[^\\n]*"))) result.errors = m[0];
  if (std::regex_search(r.output, m, std::regex("\\n\\s+99%\\s+(\\S+)"))) result.latency = "99% " + m[1].str();
  // A rate of 0 can mean that wrk did not run, that it got no answers or that its report had no
  // such line; the full output tells which.
  if (result.requestsPerSecond == 0) std::fprintf(stderr, "wrk said:\n%s\n", r.output.c_str());
  return result;
}

// nginx on a loopback port of its own, serving dir (over TLS with the
// certificate and key, when given); stopped at the end.
class Nginx {
 public:
  // Writes a configuration of its own under prefix, launches nginx with it and then waits until
  // probe can be fetched. The file that probe names must already lie in root. An empty certificate
  // means plain HTTP.
  Nginx(const std::string& prefix, const std::string& root, const std::string& probe = "/status.html",
        const std::string& certificate = "", const std::string& key = "")
      : prefix_(prefix), port_(e2e::freeLoopbackPort()) {
    std::string tls = certificate.empty() ? std::string()
                                          : " ssl; ssl_certificate " + certificate + "; ssl_certificate_key " + key;
    ::mkdir(prefix.c_str(), 0755);
    ::mkdir((prefix + "/logs").c_str(), 0755);
    // Started by root, nginx would switch its workers to an unprivileged user, who may not be able
    // to read the files. For other users the directive has no effect but a warning, so it is left
    // out.
    std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    // The pid file, logs and temporary directories all lie under prefix, so this server neither
    // needs the system's nginx directories nor collides with a second Nginx that has another
    // prefix. The types are given here because no mime.types is included.
    writeFile(prefix + "/nginx.conf", user +
                                          "worker_processes auto;\n"
                                          "pid " +
                                          prefix +
                                          "/nginx.pid;\n"
                                          "error_log " +
                                          prefix +
                                          "/logs/error.log;\n"
                                          "events { worker_connections 1024; }\n"
                                          "http {\n"
                                          "  access_log " +
                                          prefix +
                                          "/logs/access.log;\n"
                                          "  client_body_temp_path " +
                                          prefix + "/body; proxy_temp_path " + prefix +
                                          "/proxy;\n"
                                          "  fastcgi_temp_path " +
                                          prefix + "/fastcgi; uwsgi_temp_path " + prefix +
                                          "/uwsgi;\n"
                                          "  scgi_temp_path " +
                                          prefix +
                                          "/scgi;\n"
                                          "  types { text/html html; application/json json; }\n"
                                          "  server { listen 127.0.0.1:" +
                                          std::to_string(port_) + tls + "; root " + root +
                                          "; }\n"
                                          "}\n");
    // nginx puts itself in the background, so this command returns while the server goes on
    // running. Its status tells whether the configuration was accepted and the port could be
    // bound.
    e2e::ProgramResult r = e2e::runProgram({"/usr/sbin/nginx", "-p", prefix, "-c", prefix + "/nginx.conf"}, {}, "", 30);
    started_ = r.status == 0;
    if (!started_) std::fprintf(stderr, "nginx did not start:\n%s\n", r.output.c_str());
    // Up to 50 probes, 100 ms apart, so about five seconds of waiting plus the probes' own time.
    // fetch speaks only plain HTTP, so the TLS server is probed with curl, where -k accepts a
    // certificate no known authority has signed.
    for (int i = 0; started_ && i < 50 &&
                    (tls.empty() ? fetch(port_, probe).empty()
                                 : e2e::runProgram({"/usr/bin/curl", "-sk", "-o", "/dev/null", "--fail",
                                                    "https://127.0.0.1:" + std::to_string(port_) + probe})
                                           .status != 0);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Nginx() {
    // The stop command finds the server through the pid file named in the same configuration, so
    // the prefix directory must still exist. Both functions declare their Nginx objects after the
    // Instance whose root holds that directory, so they are destroyed before it.
    if (started_)
      e2e::runProgram({"/usr/sbin/nginx", "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-s", "stop"}, {}, "", 30);
  }
  bool started() const { return started_; }
  int port() const { return port_; }

 private:
  std::string prefix_;
  int port_;
  bool started_ = false;
};

// Reads the kernel's VmRSS line: "VmRSS:     5120 kB" gives 5120. Returns -1 when the line is not
// found.
long residentKiB(pid_t pid) {
  std::smatch m;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB")) ? std::stol(m[1]) : -1;
}

// The status document of the web API while four writers burn, against
// nginx serving the same document as a file.
int apiPart(const Figures& f) {
  e2e::InstanceOptions options;
  options.labInit = {"--writers", "4", "--readers", "0"};
  // The four sessions allowed are exactly the ones the burners below open.
  options.config = {"ejectOnReservation=off", "maxOpenConnections=20", "maxOpenSessions=4"};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "web_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }
  // A drive's real pace, and sessions big enough to outlast the runs.
  instance.ardsim({"speed", "real"});
  // One blank disc for each of the four writers, numbered from 0.
  for (int n = 0; n < 4; ++n) instance.ardsim({"insert", std::to_string(n), "CD-R"});
  // Four wrk runs follow, so the size grows with their length: for 10 seconds it is 20 + 120 = 140
  // MiB, or 146800640 bytes per burner.
  std::string data(static_cast<size_t>(20 + 12 * f.seconds) << 20, 'x');
  // Marks the start of each 4096-byte block with a letter from a to z in turn, so neighbouring
  // blocks differ; block 26 begins with 'a' again.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  // Every upload first: spool writes wait while a writer burns.
  std::vector<std::unique_ptr<e2e::Connection>> burners;
  for (int n = 0; n < 4; ++n) {
    auto c = instance.connect(e2e::Connection::Entry::kArdp);
    if (!c->greeting().ok() || !c->command("setProtocol 4").ok() || !c->command("newSession").ok()) {
      std::fprintf(stderr, "web_bench: no session for burner %d\n", n);
      return 1;
    }
    // The line announces the exact number of bytes that follow, for instance "putFile big0.dat
    // 146800640 644 0"; the reply is read only after all of them are sent.
    c->sendLine("putFile big" + std::to_string(n) + ".dat " + std::to_string(data.size()) + " 644 0");
    c->sendBytes(data);
    if (!c->readReply(120000).ok()) {
      std::fprintf(stderr, "web_bench: the upload of burner %d failed\n", n);
      return 1;
    }
    // Moving the connection into the vector keeps it open until the function returns, through the
    // burns and the measurements.
    burners.push_back(std::move(c));
  }
  // Sent without waiting for a reply, so that one burn does not hold back the next and the four
  // overlap.
  for (auto& c : burners) c->sendLine("burnSession");
  std::string document;
  // Asks up to 600 times, 200 ms apart, so for at least two minutes. Only a document showing
  // exactly four writers in the writing state is kept; others are cleared, which is why an empty
  // document after the loop means the state was never seen.
  for (int i = 0; i < 600; ++i) {
    document = fetch(instance.port(), "/api/v1/status");
    size_t writing = 0;
    for (size_t at = document.find("\"state\":\"writing\""); at != std::string::npos;
         at = document.find("\"state\":\"writing\"", at + 1))
      ++writing;
    if (writing == 4) break;
    document.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (document.empty()) {
    std::fprintf(stderr, "web_bench: the four writers did not start writing\n");
    return 1;
  }
  std::string root = instance.root() + "/static";
  ::mkdir(root.c_str(), 0755);
  ::chmod(instance.root().c_str(), 0755);
  writeFile(root + "/status.json", document);
  Nginx nginx(instance.root() + "/nginx", root, "/status.json");
  if (!nginx.started()) return 1;
  WrkResult daemon, plain;
  for (int run = 0; run < 2; ++run) {
    WrkResult d = wrk(instance.port(), f, false, "/api/v1/status");
    // The whole result is replaced, so the latency and errors printed later belong to the same run
    // as the rate.
    if (d.requestsPerSecond > daemon.requestsPerSecond) daemon = d;
    WrkResult p = wrk(nginx.port(), f, false, "/status.json");
    if (p.requestsPerSecond > plain.requestsPerSecond) plain = p;
  }
  // Asked after the last run, since the figures are meant for a daemon that is burning. One writer
  // still in the writing state is enough to leave out the note in the output.
  std::string after = fetch(instance.port(), "/api/v1/status");
  bool stillWriting = after.find("\"state\":\"writing\"") != std::string::npos;
  std::printf(
      "GET /api/v1/status (%zu bytes, 4 writers burning), %d clients, a connection per request: daemon %.0f/s, "
      "nginx %.0f/s, ratio %.2f (target >= 0.5)%s\n",
      document.size(), f.clients, daemon.requestsPerSecond, plain.requestsPerSecond,
      plain.requestsPerSecond > 0 ? daemon.requestsPerSecond / plain.requestsPerSecond : 0,
      stillWriting ? "" : " [the writers had ended before the last run]");
  std::printf("  daemon latency %s%s%s; nginx latency %s%s%s\n", daemon.latency.c_str(),
              daemon.errors.empty() ? "" : ", ", daemon.errors.c_str(), plain.latency.c_str(),
              plain.errors.empty() ? "" : ", ", plain.errors.c_str());
  // Success means that both servers gave a rate; missing the printed target does not change the
  // exit status.
  return daemon.requestsPerSecond > 0 && plain.requestsPerSecond > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each finished line out at once even into a pipe or file, so the earlier
  // figures are seen during the long runs and survive an abnormal end.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Figures f;
  // Arguments are read in pairs of name and value. An unknown name is skipped with its value, and
  // a last name without a value is ignored: "--seconds 5 --api" sets only the seconds.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--seconds")
      f.seconds = v;
    else if (a == "--clients")
      f.clients = v;
    else if (a == "--connections")
      f.connections = v;
    else if (a == "--api")
      f.api = v != 0;
  }
  if (e2e::installPrefix().empty()) {
    std::printf("web_bench: ARD_PREFIX is not set (the installed tree to measure); skipped\n");
    return 77;
  }
  if (!executable("/usr/bin/wrk") || !executable("/usr/sbin/nginx")) {
    std::printf("web_bench: wrk or nginx is not installed; skipped\n");
    return 77;
  }
  if (f.api) return apiPart(f);
  // One certificate for both TLS servers, made by the openssl command.
  // Declared first, so removed last.
  BenchCertificate tlsFiles("web-bench-tls");
  if (!tlsFiles.error.empty()) {
    std::fprintf(stderr, "web_bench: no certificate:\n%s\n", tlsFiles.error.c_str());
    return 1;
  }
  const std::string& certificate = tlsFiles.certificate;
  const std::string& key = tlsFiles.key;
  ::chmod(tlsFiles.dir.c_str(), 0755);
  ::chmod(key.c_str(), 0644);  // nginx's workers read it as themselves
  // Picked before the daemon starts because its configuration has to name the port; the TLS runs
  // use it later.
  int tlsPort = e2e::freeLoopbackPort();
  e2e::InstanceOptions options;
  options.labInit = {"--writers", "2", "--readers", "0"};
  // The idle connections of the last part are all open at once and must fit under this limit; with
  // the default 100 it becomes 108.
  options.config = {"maxOpenConnections=" + std::to_string(f.connections + 8), "tlsPortNo=" + std::to_string(tlsPort),
                    "tlsCertificate=" + certificate, "tlsKey=" + key};
  e2e::Instance instance(options);
  if (!instance.start()) {
    std::fprintf(stderr, "web_bench: the daemon did not start: %s\n", instance.startError().c_str());
    return 1;
  }

  std::string page = fetch(instance.port(), "/status.html");
  // The closing tag shows that the page arrived to its end. A cut-off page would give nginx less
  // to send than the daemon and spoil the ratio.
  if (page.find("</html>") == std::string::npos) {
    std::fprintf(stderr, "web_bench: no status page from the daemon\n");
    return 1;
  }
  std::string root = instance.root() + "/static";
  ::mkdir(root.c_str(), 0755);
  ::chmod(instance.root().c_str(), 0755);
  writeFile(root + "/status.html", page);
  Nginx nginx(instance.root() + "/nginx", root);
  if (!nginx.started()) return 1;

  // Each side runs twice in turn; the better run counts.
  WrkResult daemon, plain;
  for (int run = 0; run < 2; ++run) {
    WrkResult d = wrk(instance.port(), f);
    if (d.requestsPerSecond > daemon.requestsPerSecond) daemon = d;
    WrkResult p = wrk(nginx.port(), f);
    if (p.requestsPerSecond > plain.requestsPerSecond) plain = p;
  }
  std::printf(
      "status page (%zu bytes, 2 writers), %d clients, a connection per request: daemon %.0f/s, nginx %.0f/s, "
      "ratio %.2f (target >= 0.25)\n",
      page.size(), f.clients, daemon.requestsPerSecond, plain.requestsPerSecond,
      plain.requestsPerSecond > 0 ? daemon.requestsPerSecond / plain.requestsPerSecond : 0);
  std::printf("  daemon latency %s%s%s; nginx latency %s%s%s\n", daemon.latency.c_str(),
              daemon.errors.empty() ? "" : ", ", daemon.errors.c_str(), plain.latency.c_str(),
              plain.errors.empty() ? "" : ", ", plain.errors.c_str());
  // Only nginx is run this way, and once. The figure is printed for orientation and has no part in
  // the target or the exit status.
  WrkResult kept = wrk(nginx.port(), f, true);
  std::printf("  for reference, nginx keeping its connections open: %.0f/s (daemon/nginx %.2f)\n",
              kept.requestsPerSecond,
              kept.requestsPerSecond > 0 ? daemon.requestsPerSecond / kept.requestsPerSecond : 0);
  std::printf("  (the daemon listens with a backlog of 4096 and starts a thread per connection)\n");

  // The same page over TLS, a handshake for every request on both sides.
  Nginx nginxTLS(instance.root() + "/nginx-tls", root, "/status.html", certificate, key);
  // The second server has its own prefix, so its own configuration and pid file; the first keeps
  // running idle beside it, and each destructor stops its own.
  if (!nginxTLS.started()) return 1;
  WrkResult daemonTLS, plainTLS;
  for (int run = 0; run < 2; ++run) {
    WrkResult d = wrk(tlsPort, f, false, "/status.html", true);
    if (d.requestsPerSecond > daemonTLS.requestsPerSecond) daemonTLS = d;
    WrkResult p = wrk(nginxTLS.port(), f, false, "/status.html", true);
    if (p.requestsPerSecond > plainTLS.requestsPerSecond) plainTLS = p;
  }
  std::printf(
      "TLS handshake and status page, %d clients, a connection per request, the same P-256 certificate: "
      "daemon %.0f/s, nginx %.0f/s, ratio %.2f (target >= 0.25)\n",
      f.clients, daemonTLS.requestsPerSecond, plainTLS.requestsPerSecond,
      plainTLS.requestsPerSecond > 0 ? daemonTLS.requestsPerSecond / plainTLS.requestsPerSecond : 0);
  std::printf("  daemon latency %s%s%s; nginx latency %s%s%s\n", daemonTLS.latency.c_str(),
              daemonTLS.errors.empty() ? "" : ", ", daemonTLS.errors.c_str(), plainTLS.latency.c_str(),
              plainTLS.errors.empty() ? "" : ", ", plainTLS.errors.c_str());

  // Idle protocol connections: greeted, then silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The pause before this gives the connections of the wrk runs time to wind down. Memory still
  // held for them would raise the baseline and make the idle connections look cheaper.
  long before = residentKiB(instance.pid());
  // Holds the connections open until the second reading; destroying one earlier would take it out
  // of the measurement.
  std::vector<std::unique_ptr<e2e::Connection>> idle;
  int greeted = 0;
  for (int i = 0; i < f.connections; ++i) {
    idle.push_back(instance.connect(e2e::Connection::Entry::kArdp));
    // Waiting for the greeting makes sure that the daemon is really serving the connection before
    // its memory is counted, not just that the kernel has queued it.
    if (idle.back()->greeting(10000).ok()) ++greeted;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = residentKiB(instance.pid());
  // The growth is shared among the greeted connections: from 20000 to 26000 KiB with 100 greeted
  // is 60 KiB each. With none greeted the result is 0, not a division by zero.
  double each = greeted > 0 ? static_cast<double>(after - before) / greeted : 0;
  std::printf(
      "%d idle protocol connections (%d greeted): resident memory %ld KiB -> %ld KiB, %.0f KiB each "
      "(target < 200 KiB)\n",
      f.connections, greeted, before, after, each);
  idle.clear();
  // Success needs every connection greeted and a TLS rate from the daemon; the printed targets are
  // not checked here.
  return greeted == f.connections && daemonTLS.requestsPerSecond > 0 ? 0 : 1;
}
