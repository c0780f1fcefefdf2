// The end-to-end tests of the TLS port: a certificate authority of the
// test's own (made with the openssl command), a daemon whose TLS port
// serves a certificate it signed, ardburn on a pseudo-terminal, and a TCP
// relay that records every byte between a client and the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../core/TLSTestSupport.h"
#include "ClientSupport.h"
#include "Pty.h"

namespace tlse2e {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline e2e::ProgramResult shell(const std::string& script) { return e2e::runProgram({"/bin/sh", "-ec", script}); }

// An authority and a server certificate it signed for 127.0.0.1 and
// localhost, in a folder of their own.
class TestAuthority {
 public:
  TestAuthority() {
    char pattern[] = "/tmp/ard-tls-e2e-XXXXXX";
    if (::mkdtemp(pattern)) dir_ = pattern;
    made_ = shell("cd " + dir_ +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                  " -out ca.pem -days 3 -subj /CN=ardentis-test-authority"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                  " -out server.csr -subj /CN=localhost"
                  " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext"
                  " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
                  " -extfile ext -out leaf.pem && cat leaf.pem ca.pem > chain.pem && chmod 600 server.key");
  }
  ~TestAuthority() {
    if (!dir_.empty()) removeTree(dir_);
  }
  bool ok() const { return made_.status == 0; }
  const std::string& output() const { return made_.output; }
  const std::string& dir() const { return dir_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string chain() const { return dir_ + "/chain.pem"; }  // the server's certificate, then the authority
  std::string key() const { return dir_ + "/server.key"; }
  std::string leaf() const { return dir_ + "/leaf.pem"; }
  // The fingerprint as the openssl command prints it.
  static std::string fingerprintOf(const std::string& certificateFile) {
    e2e::ProgramResult r = shell("openssl x509 -noout -fingerprint -sha256 -in " + certificateFile);
    size_t eq = r.output.find('=');
    return eq == std::string::npos ? "" : r.output.substr(eq + 1, r.output.find('\n') - eq - 1);
  }
  // Base64 SHA-256 of the server key's SubjectPublicKeyInfo, as chromium's
  // --ignore-certificate-errors-spki-list takes it.
  std::string spkiHash() const {
    e2e::ProgramResult r = shell("openssl pkey -in " + key() +
                                 " -pubout -outform der | openssl dgst -sha256 -binary | base64");
    return r.output.substr(0, r.output.find('\n'));
  }

 private:
  std::string dir_;
  e2e::ProgramResult made_;
};

struct TerminalResult {
  int status = -1;
  std::string output;  // what the program wrote to its terminal
  bool asked = false;  // it asked a yes/no question
};

// Runs argv on a pseudo-terminal of its own (its standard input, output
// and error), answering the first yes-or-no question with answer.
inline TerminalResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    const std::string& answer, int timeoutSeconds = 60) {
  TerminalResult result;
  Pty pty;
  if (!pty.ok()) return result;
  pid_t pid = pty.spawn(argv, env);
  if (pid < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // The question, or the end of a program that asks none.
  while (!(result.asked = pty.expect("? [y/N] ", 100)) && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
  }
  if (result.asked) pty.type(answer + "\n");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  result.status = pty.wait(pid, static_cast<int>(std::max<long long>(left.count(), 1000)));
  result.output = pty.transcript();
  return result;
}

// A TCP relay on a loopback port of its own to the daemon's port, for one
// connection at a time; records every byte that passes either way.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  // The bytes so far, both directions (after the client is gone).
  std::string recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

 private:
  void run() {
    while (!stop_) {
      if (sys::waitFd(listener_.fd(), false, 100) <= 0) continue;
      sys::Fd client = listener_.accept();
      sys::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      pollfd ends[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      char buf[65536];
      for (bool open = true; open && !stop_;) {
        if (::poll(ends, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!ends[i].revents) continue;
          ssize_t n = ::read(ends[i].fd, buf, sizeof buf);
          if (n <= 0 || !sys::writeAll(ends[1 - i].fd, buf, static_cast<size_t>(n))) {
            open = false;
            break;
          }
          std::lock_guard lock(mutex_);
          recorded_.append(buf, static_cast<size_t>(n));
        }
      }
    }
  }

  int target_;
  tlstest::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string recorded_;  // guarded by mutex_
  std::thread thread_;
};

// A daemon whose TLS port serves the test authority's certificate chain,
// with passwords over TLS only.
class TLSTest : public clienttest::ArdburnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnTest::options();
    tlsPort_ = e2e::freeLoopbackPort();
    o.config.push_back("tlsPortNo=" + std::to_string(tlsPort_));
    o.config.push_back("requireTLSForPasswords=on");
    if (useAuthority()) {
      o.config.push_back("tlsCertificate=" + authority_.chain());
      o.config.push_back("tlsKey=" + authority_.key());
    }
    return o;
  }
  void SetUp() override {
    if (!authority_.ok()) GTEST_SKIP() << "openssl could not make the test certificates:\n" << authority_.output();
    ArdburnTest::SetUp();
  }
  // False: the daemon makes its own self-signed certificate.
  virtual bool useAuthority() { return true; }

  int tlsPort() const { return tlsPort_; }
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + path; }
  // The user's own configuration folder for ardburn (known hosts).
  std::vector<std::string> clientEnvironment() {
    std::vector<std::string> env = instance().environment();
    env.push_back("XDG_CONFIG_HOME=" + work_ + "/xdg");
    return env;
  }
  // ardburn on the TLS port (or another one given after these).
  e2e::ProgramResult ardburnTLS(const std::vector<std::string>& args, int timeoutSeconds = 120) {
    std::vector<std::string> argv = {ardburnPath(), "--tls", "--port", std::to_string(tlsPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, clientEnvironment(), "", timeoutSeconds);
  }
  e2e::ProgramResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, {}, "", 60);
  }
  e2e::ProgramResult openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, {}, "", 60);
  }
  std::string lastConnectsLine() {
    std::string text = clienttest::readFile(instance().logDir() + "/connects");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  TestAuthority authority_;
  int tlsPort_ = 0;
};

}  // namespace tlse2e
