// Shared pieces of the web end-to-end tests: one HTTP exchange over
// loopback (optionally from another loopback address, so that the daemon
// sees a second client), a child process that is killed when the test
// ends, and a small WebDriver client for chromium through chromedriver.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "Harness.h"

namespace webe2e {

struct HttpAnswer {
  std::string raw;
  std::string statusLine() const { return raw.substr(0, raw.find("\r\n")); }
  std::string head() const { return raw.substr(0, raw.find("\r\n\r\n") + 4); }
  std::string body() const {
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
  }
  // A header's value, or nothing.
  std::optional<std::string> header(const std::string& name) const {
    std::string h = head();
    size_t at = h.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 4;
    return h.substr(at, h.find("\r\n", at) - at);
  }
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sends request to 127.0.0.1:port (from the address from, when given) and
// reads until the server closes the connection; endWrite: the sending side
// is shut after the request (a client that went away mid-body).
inline HttpAnswer http(int port, const std::string& request, const char* from = nullptr, int timeoutMs = 30000,
                       bool endWrite = false) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Not from the address asked for is no answer at all.
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return answer;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (endWrite) ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    // HTTP/1.1 peers (chromedriver) may keep the connection: stop at the
    // end of the response.
    auto complete = [&answer] {
      size_t end = answer.raw.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::string head = answer.raw.substr(0, end + 2);
      std::smatch m;
      if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *(\\d+)\r\n")))
        return answer.raw.size() >= end + 4 + std::stoul(m[1]);
      if (contains(head, "chunked")) return answer.raw.ends_with("\r\n0\r\n\r\n");
      return false;
    };
    while (!complete()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

inline HttpAnswer get(int port, const std::string& uri, const std::string& headers = "", const char* from = nullptr) {
  return http(port, "GET " + uri + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n",
              from);
}

inline HttpAnswer post(int port, const std::string& uri, const std::string& body) {
  return http(port, "POST " + uri +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A program running for the length of a test, in a process group of its
// own (the browsers it starts go with it): asked to end when the test ends,
// killed with its group five seconds later. Output to outputFile.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outputFile) {
    testsupport::Command command;
    command.argv = argv;
    command.outputFile = outputFile;
    command.processGroup = true;
    try {
      child_ = std::make_unique<testsupport::Child>(command);
    } catch (const std::exception&) {
      // Not started: whatever needed it finds nobody on its port.
    }
  }
  ~Child() {
    if (child_) child_->stop(std::chrono::seconds(5));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return child_ != nullptr; }

 private:
  std::unique_ptr<testsupport::Child> child_;
};

// The flags every headless chromium of these tests runs with.
inline std::vector<std::string> chromiumFlags(const std::string& profileDir) {
  std::vector<std::string> flags = {"--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profileDir};
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The text of the JSON string that starts at text[at] (a quote).
inline std::string jsonStringAt(const std::string& text, size_t at) {
  std::string out;
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        unsigned cp = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// chromedriver on a loopback port, driving one headless chromium (with
// the flags of chromiumFlags and moreFlags).
class Browser {
 public:
  explicit Browser(const std::string& workDir, const std::vector<std::string>& moreFlags = {})
      : port_(e2e::freeLoopbackPort()),
        driver_({"/usr/bin/chromedriver", "--port=" + std::to_string(port_), "--allowed-ips=127.0.0.1"},
                workDir + "/chromedriver.log") {
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> flags = chromiumFlags(workDir + "/profile");
    flags.insert(flags.end(), moreFlags.begin(), moreFlags.end());
    std::string args;
    for (const std::string& flag : flags) args += (args.empty() ? "" : ",") + jsonString(flag);
    std::string reply = call("POST", "/session",
                             "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":"
                             "{\"binary\":\"/usr/bin/chromium\",\"args\":[" +
                                 args + "]}}}}");
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("\"sessionId\":\"([^\"]+)\""))) session_ = m[1];
    startReply_ = reply;
  }
  ~Browser() {
    if (!session_.empty()) call("DELETE", "/session/" + session_, "");
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& startReply() const { return startReply_; }

  void open(const std::string& url) { command("POST", "/url", "{\"url\":" + jsonString(url) + "}"); }
  // The element found by a CSS selector, or "" when there is none.
  std::string element(const std::string& css) {
    std::string reply = command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + jsonString(css) + "}");
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("\"element-6066-11e4-a52e-4f735466cecf\":\"([^\"]+)\""))) return m[1];
    return "";
  }
  void clear(const std::string& id) { command("POST", "/element/" + id + "/clear", "{}"); }
  void type(const std::string& id, const std::string& text) {
    command("POST", "/element/" + id + "/value", "{\"text\":" + jsonString(text) + "}");
  }
  void click(const std::string& id) { command("POST", "/element/" + id + "/click", "{}"); }
  void execute(const std::string& script) {
    command("POST", "/execute/sync", "{\"script\":" + jsonString(script) + ",\"args\":[]}");
  }
  std::string source() { return valueString(command("GET", "/source", "")); }
  std::string url() { return valueString(command("GET", "/url", "")); }
  // What the script's body returns (a function body: "return ..."), as
  // JSON; null when the script failed or the reply was not JSON.
  nlohmann::json evaluate(const std::string& script) {
    nlohmann::json reply = nlohmann::json::parse(
        command("POST", "/execute/sync", "{\"script\":" + jsonString(script) + ",\"args\":[]}"), nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("value")) return nullptr;
    return reply["value"];
  }
  // The window's outer size; headless, the page gets all of it.
  void resize(int width, int height) {
    command("POST", "/window/rect",
            "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}");
  }
  // A PNG of what the window shows, or "" (decoded by coreutils' base64).
  std::string screenshot() {
    nlohmann::json reply = nlohmann::json::parse(command("GET", "/screenshot", ""), nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply["value"].is_string()) return "";
    e2e::ProgramResult png = e2e::runProgram({"base64", "--decode"}, {}, reply["value"].get<std::string>());
    return png.status == 0 ? png.output : "";
  }

 private:
  std::string command(const char* method, const std::string& path, const std::string& body) {
    return call(method, "/session/" + session_ + path, body);
  }
  static std::string valueString(const std::string& reply) {
    size_t at = reply.find("\"value\":\"");
    return at == std::string::npos ? std::string() : jsonStringAt(reply, at + 8);
  }
  bool ready() { return contains(call("GET", "/status", ""), "\"ready\":true"); }
  std::string call(const char* method, const std::string& path, const std::string& body) {
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    HttpAnswer answer = http(port_, request, nullptr, 60000);
    std::string bodyText = answer.body();
    if (!contains(answer.head(), "Transfer-Encoding: chunked")) return bodyText;
    std::string plain;
    for (size_t at = 0; at < bodyText.size();) {
      size_t end = bodyText.find("\r\n", at);
      if (end == std::string::npos) break;
      size_t size = std::stoul(bodyText.substr(at, end - at), nullptr, 16);
      if (size == 0) break;
      plain += bodyText.substr(end + 2, size);
      at = end + 2 + size + 2;
    }
    return plain;
  }

  int port_;
  Child driver_;
  std::string session_;
  std::string startReply_;
};

// Where the test run leaves its screenshots: build/screenshots next to the
// build's tests folder (or $ARD_SCREENSHOT_DIR).
inline std::string screenshotDir() {
  if (const char* dir = std::getenv("ARD_SCREENSHOT_DIR")) return dir;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path().parent_path() / "screenshots").string();
}

}  // namespace webe2e
