// The daemon's own self-signed certificate and ardburn's trust on first
// use through a terminal; peers that misbehave on the TLS port; and
// certificates the daemon cannot use at start-up.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "TLSSupport.h"
#include "WebSupport.h"

using tlse2e::contains;

namespace {

// The tests in this fixture find the daemon's own pair in the configuration directory, under the
// two names below. They overwrite these files in place and look at them again after restarts, so
// the helpers give paths and not contents.
class SelfSignedTest : public tlse2e::TLSTest {
 protected:
  bool useAuthority() override { return false; }
  std::string certificateFile() { return instance().configDir() + "/tls-certificate.pem"; }
  std::string keyFile() { return instance().configDir() + "/tls-key.pem"; }
  // Puts the caller's arguments after the fixed options, so args may start with further options
  // and must end with the ardburn command. The answer is only a reply held ready: whether a
  // question came at all is in the result's asked.
  tlse2e::TerminalResult ardburnOnTerminal(const std::vector<std::string>& args, const std::string& answer) {
    std::vector<std::string> argv = {ardburnPath(), "--tls", "--port", std::to_string(tlsPort())};
    argv.insert(argv.end(), args.begin(), args.end());
    return tlse2e::runOnTerminal(argv, clientEnvironment(), answer);
  }
  // Lies below the test's own work directory. Its absence is as telling as its content, since it
  // must not exist before somebody has said yes.
  std::string knownHosts() { return work_ + "/xdg/ardburn/known_hosts"; }
};

TEST_F(SelfSignedTest, TheFirstStartMakesOneAndEveryPlaceShowsTheSameFingerprint) {
  ASSERT_TRUE(std::filesystem::exists(certificateFile()));
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  // The mask drops the file type bits, so exactly owner read and write must remain. A key that
  // group or others could read fails here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::string fingerprint = tlse2e::TestAuthority::fingerprintOf(certificateFile());
  // A SHA-256 digest has 32 bytes: 64 hex digits and 31 separators between the pairs make 95
  // characters. This also keeps an empty string from matching in every search below.
  ASSERT_EQ(fingerprint.size(), 95u);
  EXPECT_TRUE(instance().waitForLog("TLS: made a self-signed certificate for ")) << instance().log();
  EXPECT_TRUE(instance().waitForLog("SHA-256 fingerprint " + fingerprint)) << instance().log();
  // A separate process is started here, not a request to the running daemon. The environment
  // variable points it at the instance's configuration, so it must come to the same certificate
  // file.
  e2e::ProgramResult printed = e2e::runProgram({instance().prefix() + "/sbin/ARDserver", "--fingerprint"},
                                               {"ARDserverConfig=" + instance().configFile()});
  EXPECT_EQ(printed.status, 0) << printed.output;
  // The newline belongs to the pattern: nothing may follow the fingerprint on its line.
  EXPECT_TRUE(contains(printed.output, "SHA-256 fingerprint " + fingerprint + "\n")) << printed.output;
  // The certificate names this host and loopback, so it can stand for its own authority.
  e2e::ProgramResult about = curl({"--cacert", certificateFile(), https("/about.html")});
  EXPECT_EQ(about.status, 0) << about.output;
  EXPECT_TRUE(contains(about.output, fingerprint)) << about.output;
  // A second start keeps it.
  instance().stop();
  ASSERT_TRUE(instance().start()) << instance().startError();
  // The fingerprint on the right was taken before the stop, so a daemon that made a new
  // certificate at each start would fail here.
  EXPECT_EQ(tlse2e::TestAuthority::fingerprintOf(certificateFile()), fingerprint);
}

TEST_F(SelfSignedTest, ArdburnAsksOnceOnATerminalAndRefusesAChangedCertificate) {
  std::string fingerprint = tlse2e::TestAuthority::fingerprintOf(certificateFile());
  // Without a terminal nobody can say yes.
  e2e::ProgramResult headless = ardburnTLS({"drives"});
  // Status 3 stands for a certificate that was not accepted. The same value is expected below for
  // the answer no and for a changed certificate, so scripts can tell it from success.
  EXPECT_EQ(headless.status, 3);
  EXPECT_TRUE(contains(headless.output, "SHA-256 fingerprint: " + fingerprint)) << headless.output;
  EXPECT_TRUE(contains(headless.output, "--ca FILE")) << headless.output;
  EXPECT_TRUE(contains(headless.output, "--insecure")) << headless.output;
  // A refusal must leave no entry behind, or the next run would find the host known and go on
  // without a question.
  EXPECT_FALSE(std::filesystem::exists(knownHosts()));

  tlse2e::TerminalResult no = ardburnOnTerminal({"drives"}, "no");
  EXPECT_TRUE(no.asked) << no.output;
  EXPECT_EQ(no.status, 3) << no.output;
  EXPECT_FALSE(std::filesystem::exists(knownHosts()));

  tlse2e::TerminalResult yes = ardburnOnTerminal({"drives"}, "yes");
  EXPECT_TRUE(yes.asked) << yes.output;
  EXPECT_TRUE(contains(yes.output, "SHA-256 fingerprint: " + fingerprint)) << yes.output;
  EXPECT_EQ(yes.status, 0) << yes.output;
  // An entry is host, port and fingerprint with single spaces between them and a newline at the
  // end. The port is written out, so the entry is for this service and not for the host as a
  // whole.
  EXPECT_TRUE(contains(clienttest::readFile(knownHosts()),
                       "127.0.0.1 " + std::to_string(tlsPort()) + " " + fingerprint + "\n"));
  // From now on without a question, with or without a terminal.
  EXPECT_EQ(ardburnTLS({"drives"}).status, 0);
  // The answer is held ready although none should be needed; asked staying false shows that the
  // remembered entry alone was enough.
  tlse2e::TerminalResult again = ardburnOnTerminal({"drives"}, "yes");
  EXPECT_FALSE(again.asked) << again.output;
  EXPECT_EQ(again.status, 0) << again.output;

  // The administrator (or somebody else) puts another certificate in place.
  tlstest::Certificate other({{"127.0.0.1"}, 30, 0});
  // Both files are replaced before the signal. A reload between the two copies would meet a key
  // that does not belong to the certificate.
  std::filesystem::copy_file(other.certificateFile(), certificateFile(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(other.keyFile(), keyFile(), std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(instance().signal(SIGHUP));
  std::string changed = certificate::read(other.certificateFile())->fingerprint;
  // The reload runs in the daemon while the test goes on. Without this wait ardburn could still be
  // shown the old certificate and succeed.
  ASSERT_TRUE(instance().waitForLog("SHA-256 fingerprint " + changed)) << instance().log();
  // Both ways of running are brought into one ProgramResult, so the same expectations cover them.
  // Without a terminal t keeps its empty value and asked is false from the start.
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "without one");
    tlse2e::TerminalResult t = terminal ? ardburnOnTerminal({"drives"}, "yes") : tlse2e::TerminalResult{};
    e2e::ProgramResult p = terminal ? e2e::ProgramResult{t.status, t.output} : ardburnTLS({"drives"});
    EXPECT_EQ(p.status, 3) << p.output;
    EXPECT_FALSE(t.asked) << "a changed certificate is not offered";
    EXPECT_TRUE(contains(p.output, "HAS CHANGED")) << p.output;
    // Both fingerprints must be shown, each with its label, so the user can compare the old one
    // with the new one.
    EXPECT_TRUE(contains(p.output, "remembered: " + fingerprint)) << p.output;
    EXPECT_TRUE(contains(p.output, "now:        " + changed)) << p.output;
  }
  // --insecure goes on, and says what it does.
  e2e::ProgramResult insecure = ardburnTLS({"--insecure", "drives"});
  // The remembered fingerprint still differs from the served one at this point, so success here
  // means that the option passes over the mismatch.
  EXPECT_EQ(insecure.status, 0) << insecure.output;
  EXPECT_TRUE(contains(insecure.output, "is not checked")) << insecure.output;
}

class BadPeerTest : public tlse2e::TLSTest {};

// Five peers that each go wrong in their own way and twenty silent ones are held open together.
// While they hang, good clients are timed; then each bad peer must have been closed, and at last
// the thread count must be back at its idle value.
TEST_F(BadPeerTest, PeersThatMisbehaveHoldNeitherTheDaemonNorAThreadForLong) {
  // Takes the number from the Threads line of the process's status file under /proc, so it counts
  // the threads as the Linux kernel sees them and needs no help from the daemon.
  auto threads = [&] {
    std::string status = clienttest::readFile("/proc/" + std::to_string(instance().pid()) + "/status");
    std::smatch m;
    return std::regex_search(status, m, std::regex("Threads:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
  };
  // The pause lets the daemon settle after its start, as the count taken next is the mark that the
  // end of the test compares with.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int idle = threads();
  // Bytes are sent as they stand. Where they contain zero bytes the string is built with an
  // explicit length, since a plain literal would end at the first zero.
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // how the daemon's answer starts; empty: none
  } cases[] = {
      {"garbage", std::string(300, '\x07'), ""},
      {"stops in the middle of a handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"speaks plain HTTP", "GET /status.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"speaks the plain protocol", "ARDP\r\n", "ERR port " + std::to_string(tlsPort()) + " speaks TLS only"},
      {"waits for a greeting", "", "ERR port " + std::to_string(tlsPort()) + " speaks TLS only"},
  };
  // The connections are kept in the vector so that they stay open during the whole test. Their
  // index is also the index into cases, which the checking loop relies on.
  std::vector<std::unique_ptr<e2e::Connection>> bad;
  for (const Case& c : cases) {
    bad.push_back(std::make_unique<e2e::Connection>(tlsPort(), e2e::Connection::Entry::kRaw));
    ASSERT_TRUE(bad.back()->connected());
    if (!c.bytes.empty()) bad.back()->sendBytes(c.bytes);
  }
  // A crowd of slow handshakes on top.
  std::vector<std::unique_ptr<e2e::Connection>> silent;
  for (int i = 0; i < 20; ++i)
    silent.push_back(std::make_unique<e2e::Connection>(tlsPort(), e2e::Connection::Entry::kRaw));
  auto start = std::chrono::steady_clock::now();
  // Meanwhile everybody else is served at once, on both ports.
  for (int i = 0; i < 3; ++i) {
    // Each round has three seconds for all of its work together: a page over plain HTTP, the same
    // page over TLS, and a greeting of the plain protocol.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(contains(webe2e::get(instance().port(), "/status.html").body(), "</html>"));
    EXPECT_EQ(curl({"--cacert", authority_.ca(), "-o", "/dev/null", https("/status.html")}).status, 0);
    auto greeted = instance().connect(e2e::Connection::Entry::kArdp);
    EXPECT_TRUE(greeted->greeting(5000).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The wait is longer than the daemon's handshake time-out of 10 s, so a peer that is only
    // dropped by that time-out is still seen to close.
    std::string answer = bad[i]->readAll(15000);
    EXPECT_TRUE(bad[i]->waitClosed(100)) << "still open";
    EXPECT_EQ(answer.substr(0, cases[i].answer.size()), cases[i].answer) << answer;
    // An empty expectation matches any answer in the prefix comparison above, so silence has to be
    // checked on its own.
    if (cases[i].answer.empty()) {
      EXPECT_EQ(answer, "");
    }
  }
  for (auto& s : silent) EXPECT_TRUE(s->waitClosed(5000));
  // Bounded by the handshake's time-out (10 s), not by the peers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
  bool back = false;
  // Threads may end a little after their connections, so the count gets 50 tries 100 ms apart,
  // about 5 s.
  for (int i = 0; i < 50 && !back; ++i) {
    back = threads() <= idle;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << threads() << " threads, " << idle << " when idle";
  EXPECT_TRUE(contains(instance().log(), "refused: plain text instead of a handshake")) << instance().log();
  EXPECT_TRUE(contains(instance().log(), ": no handshake within 10 s")) << instance().log();
}

class BadCertificateTest : public tlse2e::TLSTest {
 protected:
  bool useAuthority() override { return false; }
  // False: an expired certificate; true: a good one with another one's key.
  virtual bool mismatched() { return false; }
  // Uses the certificate members and the virtual mismatched(), so it must be called on a finished
  // fixture and not from a base class constructor.
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = TLSTest::options();
    o.config.push_back("tlsCertificate=" + certificateFile());
    // Each variant has one fault only. The expired certificate comes with its own key, and the one
    // with the foreign key is within its dates, so the reported problem cannot be mistaken.
    o.config.push_back("tlsKey=" + (mismatched() ? other_.keyFile() : expired_.keyFile()));
    return o;
  }
  std::string certificateFile() { return mismatched() ? fresh_.certificateFile() : expired_.certificateFile(); }

  // A life of 5 days that began 10 days ago.
  tlstest::Certificate expired_{{{"127.0.0.1"}, 5, 10}};  // ended five days ago
  tlstest::Certificate fresh_{{{"127.0.0.1"}, 30, 0}};
  tlstest::Certificate other_;
};

// The choice needs a type of its own, because the options are settled before a test's body runs.
class MismatchedKeyTest : public BadCertificateTest {
 protected:
  bool mismatched() override { return true; }
};

// The same text must reach the log and the status page, where a link to the help page goes with
// it. The plain port must answer both HTTP and the native protocol meanwhile.
void expectPlainPortServesAndTheProblemIsShown(e2e::Instance& instance, int tlsPort, const std::string& problem) {
  EXPECT_TRUE(instance.waitForLog(problem)) << instance.log();
  webe2e::HttpAnswer status = webe2e::get(instance.port(), "/status.html");
  EXPECT_TRUE(contains(status.body(), problem)) << status.body();
  EXPECT_TRUE(contains(status.body(), "/config/error/tls.html")) << status.body();
  auto c = instance.connect(e2e::Connection::Entry::kArdp);
  EXPECT_EQ(c->greeting().final, "OK connected");
  // The TLS port takes no connection.
  e2e::Connection tls(tlsPort, e2e::Connection::Entry::kRaw);
  // The port is still open and accepts; the refusal shows only when the connection is closed. A
  // failing ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_TRUE(tls.connected());
  tls.sendBytes(std::string("\x16\x03\x01\x00\x05", 5));
  EXPECT_TRUE(tls.waitClosed(5000));
  EXPECT_TRUE(instance.waitForLog("closed: the TLS port has no usable certificate")) << instance.log();
}

TEST_F(BadCertificateTest, AnExpiredCertificateLeavesThePlainPortServing) {
  // The expected text stops before the date, which differs from run to run.
  expectPlainPortServesAndTheProblemIsShown(instance(), tlsPort(),
                                            "TLS port " + std::to_string(tlsPort()) + ": the certificate " +
                                                certificateFile() + " expired on ");
  // A good certificate put in its place is taken without a restart.
  tlstest::Certificate good({{"127.0.0.1"}, 30, 0});
  // The new pair goes to the paths of the expired one, because these are the names in the daemon's
  // configuration. As above, both files must be there before the signal.
  std::filesystem::copy_file(good.certificateFile(), expired_.certificateFile(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(good.keyFile(), expired_.keyFile(), std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(instance().signal(SIGHUP));
  ASSERT_TRUE(instance().waitForLog("SHA-256 fingerprint " + certificate::read(good.certificateFile())->fingerprint));
  EXPECT_EQ(curl({"--cacert", good.certificateFile(), "-o", "/dev/null", https("/status.html")}).status, 0);
  // The problem must also leave the status page, not only stop having an effect.
  EXPECT_FALSE(contains(webe2e::get(instance().port(), "/status.html").body(), "expired on"));
}

TEST_F(MismatchedKeyTest, AKeyOfAnotherCertificateLeavesThePlainPortServing) {
  expectPlainPortServesAndTheProblemIsShown(instance(), tlsPort(),
                                            "the key " + other_.keyFile() + " does not belong to the certificate " +
                                                certificateFile());
}

class BusyTLSPortTest : public tlse2e::TLSTest {
 protected:
  // The listener is a member, so it already holds its port when the options are put together and
  // keeps it until the fixture goes. The daemon therefore meets a taken port at its start.
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = TLSTest::options();
    o.config.push_back("tlsPortNo=" + std::to_string(holder_.port()));  // replaces the free one
    return o;
  }
  tlstest::LoopbackListener holder_;  // another program on the TLS port
};

TEST_F(BusyTLSPortTest, APortThatIsTakenLeavesThePlainPortServing) {
  // Asks the listener for the number, as that is the port this configuration ends up with.
  std::string problem = "TLS: cannot bind socket to port " + std::to_string(holder_.port()) +
                        "; no TLS port until the next start";
  EXPECT_TRUE(instance().waitForLog(problem)) << instance().log();
  EXPECT_TRUE(contains(webe2e::get(instance().port(), "/status.html").body(), problem));
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  EXPECT_EQ(c->greeting().final, "OK connected");
}

}  // namespace
