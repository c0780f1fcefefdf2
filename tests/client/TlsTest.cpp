// The client's check of who the server is, against a TLS server on a
// loopback port (the daemon's own TLS stream with a test certificate):
// authorities, --insecure, and trust on first use with the known hosts
// file. A refused server never gets a byte of the protocol.
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "../core/TLSTestSupport.h"
#include "Connection.h"
#include "KnownHosts.h"

using ardclient::Connection;
using ardclient::KnownHosts;
using ardclient::Millis;
using ardclient::TlsOptions;

namespace {

// Accepts one connection, does the handshake, greets, and records what
// the client sends until it leaves.
class TlsServer {
 public:
  // The thread starts in the constructor body, when listener_ and received_ already exist, so it
  // can use both through this.
  explicit TlsServer(std::shared_ptr<const TLSContext> context) {
    thread_ = std::thread([this, context = std::move(context)] {
      // The wait is bounded: if no client ever connects, the thread still ends and the join in the
      // destructor does not hang.
      if (sys::waitFd(listener_.fd(), false, 10000) <= 0) return;
      sys::Fd fd = listener_.accept();
      TLSStream stream(fd.get(), context);
      // accept returns a text that is empty on success. After a failed handshake the thread ends
      // with received_ still empty, which is what the refusal cases expect.
      if (!stream.accept(10000).empty()) return;
      stream.writeAll("OK hi\n", 6, 5000);
      char buf[4096];
      // Zero or less means that the client closed or the read failed, so the thread lasts as long
      // as the client's connection.
      for (ssize_t n; (n = stream.read(buf, sizeof buf)) > 0;) received_.append(buf, static_cast<size_t>(n));
    });
  }
  // Destroying a joinable thread would end the program, and this one uses the members, so it is
  // joined first. received() may have done that already, hence the check.
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string port() const { return std::to_string(listener_.port()); }
  // What the client sent (call after the client is gone).
  std::string received() {
    // After the join received_ is complete and nobody writes to it any more, so it needs no lock.
    // With the client still connected this would block.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  tlstest::LoopbackListener listener_;
  std::thread thread_;
  std::string received_;
};

// A missing file gives an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// googletest builds a new fixture for each test, so both certificates are fresh. WhoTheServerIs
// presents the first one and uses the other as a wrong authority and as a wrong remembered
// fingerprint. The known hosts file lives below the first one's folder.
class TlsCheck : public ::testing::Test {
 protected:
  tlstest::Certificate server;  // for localhost and 127.0.0.1
  tlstest::Certificate other;
  std::string knownHosts() const { return server.dir() + "/config/ardburn/known_hosts"; }
  std::string fingerprint() const { return certificate::read(server.certificateFile())->fingerprint; }
  std::string otherFingerprint() const { return certificate::read(other.certificateFile())->fingerprint; }
};

TEST_F(TlsCheck, WhoTheServerIs) {
  struct Case {
    const char* name;
    std::function<void(TlsOptions&)> options;
    std::string remembered;      // known hosts file before; empty: none
    std::optional<bool> answer;  // what the user says when asked; nothing: no terminal
    std::string error;           // part of the refusal; empty: connected
    std::string note;            // part of a note to the user
    bool asked;
    std::string rememberedAfter;  // part of the file after; empty: no file
  };
  const std::string fp = fingerprint();
  // PORT is a placeholder, because each case starts its own server and the port is not known
  // before that.
  const std::string line = "127.0.0.1 PORT " + fp + "\n";
  // The wrong authority and the changed certificate come with a user ready to say yes, and still
  // expect no question: consent cannot override those refusals. The question is left for a server
  // with no remembered line for its port and neither --ca nor --insecure; without a terminal that
  // ends in a refusal.
  const Case cases[] = {
      {"vouched for by --ca", [&](TlsOptions& o) { o.caFile = server.certificateFile(); }, "", std::nullopt, "", "",
       false, ""},
      {"not vouched for by --ca", [&](TlsOptions& o) { o.caFile = other.certificateFile(); }, "", true,
       "is refused: self-signed certificate (checked against " + other.certificateFile(), "", false, ""},
      {"insecure", [](TlsOptions& o) { o.insecure = true; }, "", std::nullopt, "",
       "--insecure: the certificate of 127.0.0.1 port PORT is not checked (self-signed certificate; SHA-256 "
       "fingerprint " +
           fp,
       false, ""},
      {"remembered", [](TlsOptions&) {}, line, std::nullopt, "", "", false, line},
      {"changed", [](TlsOptions&) {}, "127.0.0.1 PORT " + otherFingerprint() + "\n", true,
       "THE CERTIFICATE OF 127.0.0.1 port PORT HAS CHANGED since you trusted it.\n  remembered: " + otherFingerprint() +
           "\n  now:        " + fp,
       "", false, otherFingerprint()},
      {"remembered for another port", [](TlsOptions&) {}, "127.0.0.1 1 " + fp + "\n", std::nullopt,
       "There is no terminal to ask whether to trust it: run ardburn once on a terminal and answer yes, give the "
       "certificate or its authority with --ca FILE, or use --insecure",
       "", false, "127.0.0.1 1 "},
      {"first use, trusted", [](TlsOptions&) {}, "", true, "", "is remembered in ", true, line},
      {"first use, not trusted", [](TlsOptions&) {}, "", false, "was not trusted; nothing was sent", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer tls(server.context());
    auto withPort = [&](std::string text) {
      for (size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, tls.port());
      return text;
    };
    // The cases share the certificate's folder, so what one case remembered would otherwise decide
    // the next.
    removeTree(server.dir() + "/config");
    if (!c.remembered.empty()) {
      makeParentDirs(knownHosts());
      // The temporary stream closes at the end of the statement, so the lines are on file before
      // the client looks for them.
      std::ofstream(knownHosts()) << "# trusted by hand\n" << withPort(c.remembered);
    }
    TlsOptions o;
    o.knownHostsFile = knownHosts();
    c.options(o);
    bool asked = false;
    std::string question, notes;
    // Without an answer confirm stays unset, which is how the client learns that there is nobody
    // to ask.
    if (c.answer) {
      o.confirm = [&](const std::string& q) {
        asked = true;
        question = q;
        return *c.answer;
      };
    }
    o.note = [&](const std::string& text) { notes += text + "\n"; };
    std::string error;
    try {
      // conn lives only inside the try block. Its end closes the connection and lets the server's
      // read loop finish, so that received() below can join the thread.
      Connection conn = Connection::open("127.0.0.1", tls.port(), Millis(5000), &o);
      EXPECT_EQ(conn.readLine(Millis(5000)), "OK hi");
      conn.send("bye\n");
    } catch (const ardclient::ClientError& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(tls.received(), "bye\n");
    } else {
      EXPECT_TRUE(contains(error, withPort(c.error))) << error;
      // This holds whether the handshake failed on the server's side or succeeded and the client
      // then left: received_ is filled only by data read after the handshake.
      EXPECT_EQ(tls.received(), "") << "a refused server got bytes";
    }
    EXPECT_EQ(asked, c.asked);
    if (asked) {
      EXPECT_TRUE(contains(question, "SHA-256 fingerprint: " + fp)) << question;
      EXPECT_TRUE(contains(question, withPort("Trust it and remember it for 127.0.0.1 port PORT?")));
    }
    if (!c.note.empty()) {
      EXPECT_TRUE(contains(notes, withPort(c.note))) << notes;
    }
    // An empty file would fail here too: trust that comes from --ca or --insecure, or that the
    // user denied, must not create one.
    if (c.rememberedAfter.empty()) {
      EXPECT_FALSE(pathExists(knownHosts())) << readFile(knownHosts());
    } else {
      EXPECT_TRUE(contains(readFile(knownHosts()), withPort(c.rememberedAfter))) << readFile(knownHosts());
    }
  }
}

TEST_F(TlsCheck, TheNameOrAddressMustMatchTheCertificate) {
  tlstest::Certificate elsewhere({{"burner.example.org"}, 30, 0});
  TlsServer tls(elsewhere.context());
  TlsOptions o;
  // The certificate is its own authority here, so trust is settled and the address is the only
  // ground left for a refusal.
  o.caFile = elsewhere.certificateFile();
  try {
    Connection::open("127.0.0.1", tls.port(), Millis(5000), &o);
    ADD_FAILURE() << "connected";
  } catch (const ardclient::ConnectionError& e) {
    EXPECT_TRUE(contains(e.what(), "is refused: IP address mismatch")) << e.what();
  }
}

TEST_F(TlsCheck, APlainPortIsNamedAsTheLikelyMistake) {
  // A server that answers the handshake with a plain protocol line.
  tlstest::LoopbackListener listener;
  // The read after the greeting keeps the socket open until the client has sent something or hung
  // up. MSG_NOSIGNAL turns a send to a closed connection into an error instead of a signal that
  // would end the test program.
  std::thread plain([&] {
    sys::Fd fd = listener.accept();
    ::send(fd.get(), "INFO ARDserver Pro 2.6.5b\n", 26, MSG_NOSIGNAL);
    char buf[512];
    (void)::read(fd.get(), buf, sizeof buf);
  });
  TlsOptions o;
  // With the certificate check off, the refusal has to come from the handshake itself.
  o.insecure = true;
  try {
    Connection::open("127.0.0.1", std::to_string(listener.port()), Millis(5000), &o);
    ADD_FAILURE() << "connected";
  } catch (const ardclient::ConnectionError& e) {
    EXPECT_TRUE(contains(e.what(), "TLS handshake with 127.0.0.1 port ")) << e.what();
    EXPECT_TRUE(contains(e.what(), "is it the server's TLS port?")) << e.what();
  }
  // The thread has to be joined before it and the listener go out of scope. The client is gone by
  // now, so the read cannot block for good.
  plain.join();
}

TEST(KnownHosts, TheLastLineForAServerCountsAndNewOnesArePrivate) {
  tlstest::Certificate scratch;  // for its folder
  std::string file = scratch.dir() + "/a/b/known_hosts";
  KnownHosts known(file);
  // Neither the file nor its folders a/b exist yet; a lookup then finds nothing instead of
  // failing.
  EXPECT_EQ(known.lookup("burner", "12412"), std::nullopt);
  known.remember("burner", "12412", "AA:BB");
  known.remember("burner", "4443", "CC:DD");
  // A second fingerprint for the same name and port replaces the first in effect: the lookup gives
  // EE:FF, not AA:BB. The line for port 4443 in between is untouched.
  known.remember("burner", "12412", "EE:FF");
  EXPECT_EQ(known.lookup("burner", "12412"), "EE:FF");
  EXPECT_EQ(known.lookup("burner", "4443"), "CC:DD");
  // Names are compared with their case, so BURNER is not burner.
  EXPECT_EQ(known.lookup("BURNER", "4443"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch.dir() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // As the last line for a server counts, the appended comment would beat CC:DD if its "#" were
  // not honoured. Blank lines and a line with a single word must be passed over as well.
  std::ofstream(file, std::ios::app) << "# burner 4443 00:00\n\n   \nbroken-line\n";
  EXPECT_EQ(known.lookup("burner", "4443"), "CC:DD");
}

TEST(KnownHosts, TheFileIsInTheUsersConfigurationFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string path;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/ardburn/known_hosts"},
      {nullptr, "/home/u", "/home/u/.config/ardburn/known_hosts"},
      {"relative", "/home/u", "/home/u/.config/ardburn/known_hosts"},  // not absolute: ignored
  };
  // Copied into strings because a later setenv may invalidate the pointer that getenv returned.
  std::string savedXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", c.home, 1);
    // EXPECT rather than ASSERT: a failure must not leave the function before the environment is
    // restored below.
    EXPECT_EQ(KnownHosts::defaultPath(), c.path);
  }
  // An unset variable was saved as an empty string, so an empty one is unset again rather than set
  // to nothing.
  if (savedXdg.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
