// The TLS port of the installed daemon with real clients: ardburn burning
// on the lab, curl, openssl s_client and headless chromium, passwords
// only over TLS, and a tap that sees what crosses the wire.
#include <filesystem>
#include <regex>

#include "Client.h"
#include "TLSSupport.h"
#include "WebSupport.h"

using tlse2e::contains;

namespace {

class TLSPortTest : public tlse2e::TLSTest {};

// A TCP connection to a loopback port (invalid when refused); a missing
// reply fails the test instead of hanging it.
sys::Fd connectTo(int port) {
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sys::Fd();
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST_F(TLSPortTest, ArdburnUploadsAndBurnsOverTLS) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  sim({"autoload", "on"});
  sim({"insert", "0", "CD-R"});
  auto joe = account("joe", "Burn-Secret1");
  file("disc/readme.txt", "burnt over TLS marker-tls\n");
  file("disc/data/block.bin", std::string(200 * 1024, 'b'));
  std::vector<std::string> args = {"--ca", authority_.ca()};
  args.insert(args.end(), joe.begin(), joe.end());
  args.insert(args.end(), {"burn", work_ + "/disc", "--verify"});
  e2e::ProgramResult r = ardburnTLS(args, 300);
  ASSERT_EQ(r.status, 0) << r.output << instance().log();
  EXPECT_TRUE(contains(r.output, "\nverifying\n")) << r.output;
  EXPECT_FALSE(discsHolding("marker-tls").empty());
  EXPECT_TRUE(instance().waitForLog("TLS connection from 127.0.0.1: TLSv1.3 ")) << instance().log();
  EXPECT_TRUE(lastConnectsLine().ends_with(" TLSv1.3")) << lastConnectsLine();
  EXPECT_TRUE(contains(lastConnectsLine(), " joe ")) << lastConnectsLine();

  // The same account on the plain port is refused before its password is looked at.
  std::vector<std::string> plain = joe;
  plain.push_back("sessions");
  e2e::ProgramResult refused = ardburn(plain);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(contains(refused.output,
                       "login is refused on an unencrypted connection: use TLS on port " + std::to_string(tlsPort())))
      << refused.output;
  // ardburn's drives and jobs come from the web API over HTTPS too.
  e2e::ProgramResult drives = ardburnTLS({"--ca", authority_.ca(), "drives"});
  EXPECT_EQ(drives.status, 0) << drives.output;
  EXPECT_TRUE(contains(drives.output, "Optiarc DVD RW AD-7560A")) << drives.output;
  e2e::ProgramResult jobs = ardburnTLS({"--ca", authority_.ca(), "jobs"});
  EXPECT_EQ(jobs.status, 0) << jobs.output;
  for (const char* uri : {"/api/v1/drives", "/api/v1/jobs"}) {
    std::regex encrypted("\"GET " + std::string(uri) + " HTTP/1.0\" 200 \\d+ TLSv1.3\\n");
    EXPECT_TRUE(std::regex_search(instance().log(), encrypted)) << uri << "\n" << instance().log();
  }
}

TEST_F(TLSPortTest, ArdburnRemembersHowToReachTheTLSPort) {
  account("joe", "Remembered-Pw4");
  std::string config = file("conf/config", "port = " + std::to_string(tlsPort()) +
                                               "\ntls = yes\nuser = joe\npassword-file = ../joe.pw\n");
  std::vector<std::string> env = clientEnvironment();
  env.push_back("ARDBURN_CONFIG=" + config);
  auto run = [&](const std::vector<std::string>& more) {
    std::vector<std::string> e = env;
    e.insert(e.end(), more.begin(), more.end());
    return e2e::runProgram({ardburnPath(), "sessions"}, e, "", 60);
  };
  // The login gets through only encrypted; the test authority is no
  // authority of this system, and there is no terminal to ask on.
  e2e::ProgramResult unchecked = run({});
  EXPECT_EQ(unchecked.status, 3) << unchecked.output;
  EXPECT_TRUE(contains(unchecked.output, "is not vouched for")) << unchecked.output;
  e2e::ProgramResult withCa = run({"ARDBURN_CA=" + authority_.ca()});
  EXPECT_EQ(withCa.status, 0) << withCa.output;
  e2e::ProgramResult insecure = run({"ARDBURN_INSECURE=yes"});
  EXPECT_EQ(insecure.status, 0) << insecure.output;
  EXPECT_TRUE(contains(insecure.output, "warning: --insecure")) << insecure.output;
  // An authority file beside the configuration file.
  std::filesystem::copy_file(authority_.ca(), work_ + "/conf/ca.pem");
  file("conf/config", "port = " + std::to_string(tlsPort()) + "\nca = ca.pem\nuser = joe\npassword-file = ../joe.pw\n");
  e2e::ProgramResult beside = run({});
  EXPECT_EQ(beside.status, 0) << beside.output;
}

TEST_F(TLSPortTest, CurlFetchesThePagesAndFilesTrustingTheTestAuthority) {
  e2e::ProgramResult status = curl({"--cacert", authority_.ca(), https("/status.html")});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "</html>")) << status.output;
  // A file goes through the same stream as a page.
  e2e::ProgramResult logo = curl({"--cacert", authority_.ca(), "-o", work_ + "/logo.png", "-w",
                                  "%{http_code} %{size_download}", https("/penguin.png")});
  EXPECT_EQ(logo.output, "200 " + std::to_string(std::filesystem::file_size(instance().prefix() +
                                                                            "/share/ardentis/www/penguin.png")));
  // The About page names the certificate in use by its fingerprint.
  e2e::ProgramResult about = curl({"--cacert", authority_.ca(), https("/about.html")});
  std::string fingerprint = tlse2e::TestAuthority::fingerprintOf(authority_.leaf());
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_TRUE(contains(about.output, fingerprint)) << about.output;
  // Without the authority curl refuses: the daemon's certificate is checked.
  EXPECT_NE(curl({https("/status.html")}).status, 0);
  std::regex tlsLine("\"GET /status.html HTTP/1.1\" 200 \\d+ TLSv1.3\\n");
  EXPECT_TRUE(std::regex_search(instance().log(), tlsLine)) << instance().log();
}

TEST_F(TLSPortTest, OpenSSLSeesTLS13AndNothingOlderThan12) {
  struct Case {
    const char* option;  // s_client's version option, "" for its default
    bool accepted;
    const char* protocol;
  } cases[] = {{"", true, "TLSv1.3"}, {"-tls1_2", true, "TLSv1.2"}, {"-tls1_1", false, ""}, {"-tls1", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> args = {"s_client", "-connect",      "127.0.0.1:" + std::to_string(tlsPort()),
                                     "-CAfile",  authority_.ca(), "-verify_return_error",
                                     "-brief"};
    if (*c.option) args.push_back(c.option);
    // -tls1 and -tls1_1 need the library's lowest security level to be tried at all.
    if (!c.accepted) args.push_back("-cipher=DEFAULT:@SECLEVEL=0");
    e2e::ProgramResult r = openssl(args);
    if (c.accepted) {
      EXPECT_TRUE(contains(r.output, std::string("Protocol version: ") + c.protocol)) << r.output;
      EXPECT_TRUE(contains(r.output, "Verification: OK")) << r.output;
    } else {
      EXPECT_FALSE(contains(r.output, "CONNECTION ESTABLISHED")) << r.output;
    }
  }
  e2e::ProgramResult tls12 = openssl(
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort()), "-CAfile", authority_.ca(), "-tls1_2"});
  EXPECT_TRUE(contains(tls12.output, "Compression: NONE")) << tls12.output;
  EXPECT_TRUE(contains(tls12.output, "Secure Renegotiation IS supported")) << tls12.output;
}

TEST_F(TLSPortTest, ChromiumLoadsThePagesOverHTTPSWithThePinnedKey) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  auto chromium = [&](std::vector<std::string> more, const std::string& profile = "pinned") {
    std::vector<std::string> argv = {"/usr/bin/chromium"};
    for (const std::string& flag : webe2e::chromiumFlags(work_ + "/chromium-" + profile)) argv.push_back(flag);
    argv.insert(argv.end(), more.begin(), more.end());
    return e2e::runProgram(argv, {}, "", 120);
  };
  // Only the test's key is trusted, by its public key's hash; nothing else
  // about certificates is relaxed.
  std::string pin = "--ignore-certificate-errors-spki-list=" + authority_.spkiHash();
  e2e::ProgramResult status = chromium({pin, "--dump-dom", https("/status.html")});
  EXPECT_TRUE(contains(status.output, "<h2>Drives</h2>")) << status.output;
  EXPECT_TRUE(contains(status.output, "https://127.0.0.1:" + std::to_string(tlsPort()) + "/")) << status.output;
  e2e::ProgramResult config = chromium({pin, "--dump-dom", https("/config/general.html")});
  EXPECT_TRUE(contains(config.output, "name=\"tlsPortNo\" value=\"" + std::to_string(tlsPort()) + "\""))
      << config.output;
  EXPECT_FALSE(contains(config.output, "<p class=\"tlsnotice\">")) << config.output;
  std::string shots = webe2e::screenshotDir();
  std::filesystem::create_directories(shots);
  std::string shot = shots + "/status-https.png";
  std::filesystem::remove(shot);
  chromium({pin, "--hide-scrollbars", "--window-size=1280,1200", "--screenshot=" + shot, https("/about.html")});
  EXPECT_TRUE(std::filesystem::exists(shot));
  // Without the pin (and a profile that never saw it) the browser does not show the page.
  e2e::ProgramResult unpinned = chromium({"--dump-dom", https("/status.html")}, "unpinned");
  EXPECT_FALSE(contains(unpinned.output, "<h2>Drives</h2>")) << unpinned.output;
  // In clear, the configuration page points to the encrypted one.
  webe2e::HttpAnswer clear = webe2e::get(instance().port(), "/config/general.html");
  EXPECT_TRUE(contains(clear.body(), "<p class=\"tlsnotice\">")) << clear.body();
  EXPECT_TRUE(
      contains(clear.body(), "href=\"https://127.0.0.1:" + std::to_string(tlsPort()) + "/config/general.html\""))
      << clear.body();
}

TEST_F(TLSPortTest, CommandsAndAnUploadInTheEntryRecordsAreTheProtocols) {
  // Commands sent with the "ARDP" line: what the request reader decoded
  // goes to the interpreter, then what OpenSSL still holds, then the socket.
  std::string content(40000, 'x');  // more than one record
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  sys::Fd fd = connectTo(tlsPort());
  ASSERT_TRUE(fd.valid());
  tlstest::Client client(fd.get());
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.write("ARDP\r\nsetProtocol 4\nnoop\nnewSession\nputFile big.txt " +
                           std::to_string(content.size()) + " 644 0\n" + content + "noop\n"));
  auto finalLine = [&] {
    for (std::string line = client.readLine();; line = client.readLine()) {
      if (line.empty() || line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
  };
  EXPECT_EQ(finalLine().rfind("OK", 0), 0u) << "the greeting";
  for (const char* expected : {"OK ", "OK ", "OK ", "OK file stored", "OK "}) EXPECT_EQ(finalLine(), expected);
}

TEST_F(TLSPortTest, NoPasswordByteCrossesTheTLSPortInClear) {
  const std::string password = "Tap-Proof-Pw9";
  auto joe = account("joe", password);
  tlse2e::Relay encrypted(tlsPort());
  std::vector<std::string> args = {"--ca", authority_.ca(), "--port", std::to_string(encrypted.port())};
  args.insert(args.end(), joe.begin(), joe.end());
  args.push_back("sessions");
  e2e::ProgramResult r = ardburnTLS(args);
  EXPECT_EQ(r.status, 0) << r.output;
  std::string wire = encrypted.recorded();
  EXPECT_GT(wire.size(), 1000u);
  EXPECT_FALSE(contains(wire, password));
  EXPECT_FALSE(contains(wire, "login"));
  EXPECT_FALSE(contains(wire, "joe"));
  // The tap sees everything on the plain port: ardburn sends the line
  // there (and the daemon refuses it).
  tlse2e::Relay clear(instance().port());
  std::vector<std::string> plain = {"--port", std::to_string(clear.port())};
  plain.insert(plain.end(), joe.begin(), joe.end());
  plain.push_back("sessions");
  EXPECT_EQ(ardburn(plain).status, 1);
  EXPECT_TRUE(contains(clear.recorded(), "login joe " + password));
}

TEST_F(TLSPortTest, SIGTERMTellsTheClientsOfTheTLSPortAndEnds) {
  sys::Fd fd = connectTo(tlsPort());
  ASSERT_TRUE(fd.valid());
  tlstest::Client idle(fd.get());
  ASSERT_TRUE(idle.connect());
  ASSERT_TRUE(idle.write("ARDP\r\nsetProtocol 4\n"));
  std::vector<std::string> lines;
  while (lines.empty() || lines.back() != "OK ") {
    std::string line = idle.readLine();
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(lines);
    lines.push_back(line);
  }
  ASSERT_TRUE(instance().signal(SIGTERM));
  lines.clear();
  for (std::string line = idle.readLine(); !line.empty(); line = idle.readLine()) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << instance().log();
  EXPECT_EQ(lines.back(), "ERR server is stopping") << ::testing::PrintToString(lines);
  std::optional<int> status = instance().waitExit(30000);
  ASSERT_TRUE(status.has_value()) << instance().log();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(contains(instance().log(), "stopping: 1 connection without a job told \"server is stopping\""))
      << instance().log();
  EXPECT_TRUE(contains(instance().log(), "stopping: every connection ended")) << instance().log();
  // Neither port takes a connection any more.
  for (int port : {instance().port(), tlsPort()}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(connectTo(port).valid());
  }
}

class TLSApiTest : public tlse2e::TLSTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = TLSTest::options();
    o.adminPassword = "Api-Admin-Pw7";
    return o;
  }
};

TEST_F(TLSApiTest, TheApiAndMetricsAnswerOverHTTPSAndTakeCredentialsOnlyThere) {
  e2e::ProgramResult status = curl({"--cacert", authority_.ca(), https("/api/v1/status")});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "\"drives\":")) << status.output;
  e2e::ProgramResult metrics = curl({"--cacert", authority_.ca(), https("/metrics")});
  EXPECT_EQ(metrics.status, 0) << metrics.output;
  EXPECT_TRUE(contains(metrics.output, "# TYPE ")) << metrics.output;
  struct Case {
    const char* name;
    std::string url;
    const char* code;  // the HTTP status curl reports
  } cases[] = {
      {"encrypted", https("/api/v1/drives"), "200"},
      {"in clear", "http://127.0.0.1:" + std::to_string(instance().port()) + "/api/v1/drives", "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ProgramResult r = curl(
        {"--cacert", authority_.ca(), "-u", "admin:Api-Admin-Pw7", "-o", "/dev/null", "-w", "%{http_code}", c.url});
    EXPECT_EQ(r.output, c.code) << r.output;
  }
  EXPECT_TRUE(contains(instance().log(), "credentials refused: not encrypted")) << instance().log();
}

TEST_F(TLSPortTest, AReplacedCertificateIsTakenOnSIGHUPAndOpenConnectionsKeepTheirs) {
  ardclient::ConnectOptions o;
  o.port = std::to_string(tlsPort());
  o.tls = ardclient::TlsOptions{};
  o.tls->caFile = authority_.ca();
  ardclient::Client before(o);
  before.call({"noop"});

  tlstest::Certificate replacement({{"127.0.0.1"}, 30, 0});
  std::string newFingerprint = certificate::read(replacement.certificateFile())->fingerprint;
  std::filesystem::copy_file(replacement.certificateFile(), authority_.chain(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(replacement.keyFile(), authority_.key(),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(instance().signal(SIGHUP));
  ASSERT_TRUE(instance().waitForLog("SHA-256 fingerprint " + newFingerprint)) << instance().log();

  // New connections get the new certificate (which the authority did not sign).
  e2e::ProgramResult refused = curl({"--cacert", authority_.ca(), https("/status.html")});
  EXPECT_NE(refused.status, 0);
  e2e::ProgramResult taken = curl({"--cacert", replacement.certificateFile(), https("/status.html")});
  EXPECT_EQ(taken.status, 0) << taken.output;
  // The connection from before goes on with its own.
  EXPECT_NO_THROW(before.call({"noop"}));
  EXPECT_EQ(before.greeting().text, "connected");
}

}  // namespace
