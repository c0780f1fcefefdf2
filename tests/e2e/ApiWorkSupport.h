// Shared pieces of the tests of the web API's working half: requests with
// a body or a token, their JSON, and a fixture with accounts on the lab.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "BurnSupport.h"
#include "Harness.h"
#include "WebSupport.h"
#include "config/Accounts.h"

namespace apiwork {

using Json = nlohmann::json;

struct Answer {
  webe2e::HttpAnswer http;
  int status() const {
    std::string line = http.statusLine();
    return line.size() >= 12 ? std::atoi(line.c_str() + 9) : 0;
  }
  Json json() const { return Json::parse(http.body(), nullptr, false); }
  std::string code() const {
    Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
  std::string message() const {
    Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
  std::string dump() const { return http.raw.substr(0, 2000); }
};

// A name as the server writes it with Debian's genisoimage, which takes
// no UTF-8: each character up to U+00FF as one byte.
inline std::string latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// One request with headers (each ending in CRLF) and a body.
inline Answer request(int port, const std::string& method, const std::string& uri, const std::string& headers = "",
                      const std::string& body = "", const char* from = nullptr) {
  std::string head = method + " " + uri + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "POST" || method == "PUT")
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return {webe2e::http(port, head + "\r\n" + body, from, 120000)};
}

class ApiWorkTest : public burntest::BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.accounts = "alice:" + Accounts::hashPassword("secret").str() + ":\n" +
                 "bob:" + Accounts::hashPassword("builder").str() + ":\n";
    o.config.insert(o.config.end(), extraConfig.begin(), extraConfig.end());
    return o;
  }
  std::vector<std::string> extraConfig;

  int port() { return instance().port(); }
  Answer ask(const std::string& method, const std::string& uri, const std::string& headers = "",
             const std::string& body = "") {
    return request(port(), method, uri, headers, body);
  }
  // A token of the account (the test fails without one).
  std::string login(const std::string& user, const std::string& password) {
    Answer a = ask("POST", "/api/v1/login", "", Json{{"user", user}, {"password", password}}.dump());
    EXPECT_EQ(a.status(), 201) << a.dump();
    return a.json().value("token", "");
  }
  std::string anonymous() {
    Answer a = ask("POST", "/api/v1/login", "", R"({"anonymous": true})");
    EXPECT_EQ(a.status(), 201) << a.dump();
    return a.json().value("token", "");
  }
  // Waits until job ended; its document then.
  Json waitForJob(long long job, int timeoutSeconds = 240) {
    Json d;
    for (int i = 0; i < timeoutSeconds * 5; ++i) {
      d = ask("GET", "/api/v1/jobs/" + std::to_string(job)).json();
      std::string state = d.is_object() ? d.value("state", "") : "";
      if (state == "done" || state == "failed" || state == "cancelled") return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "job " << job << " did not end: " << d.dump();
    return d;
  }
};

}  // namespace apiwork
