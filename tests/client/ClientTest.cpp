/*
 * Runs the client library against a scripted server on a real socket. Each test gives fake::Server
 * a function that plays the server's side through a Peer, reading the lines it expects and
 * answering them, while the test body drives a Client or fetchPage. The script has to follow the
 * protocol's order: the ARDP line, the greeting, setProtocol, then the commands. Scripts record
 * what they read in locals of the test, which are compared after the client has quit or gone.
 * Timeouts are kept short, and a script that plays silence must hold its end open longer than the
 * client waits.
 */
#include "Client.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

#include "FakeServer.h"
#include "StatusPage.h"

using ardclient::Client;
using ardclient::ConnectOptions;
using ardclient::Line;
using ardclient::MemorySource;
using ardclient::Millis;

namespace {

// Points the client at the fake server's port and limits every wait to three seconds, so that a
// script out of step fails the test soon. Tests about silence shorten single limits afterwards.
ConnectOptions options(const fake::Server& s, bool ardp = true) {
  ConnectOptions o;
  o.port = s.port();
  o.ardpEntry = ardp;
  o.connectTimeout = Millis(3000);
  o.greetingTimeout = Millis(3000);
  o.replyTimeout = Millis(3000);
  o.uploadTimeout = Millis(3000);
  return o;
}

// Greets after the ARDP line and takes setProtocol 5.
void enter(fake::Peer& p, const std::vector<std::string>& hints = {"maxSpeed 8"}) {
  // The carriage return belongs to the line: readLine takes off the LF only.
  EXPECT_EQ(p.readLine(), "ARDP\r");
  fake::greet(p, hints);
  // This comes before any command of the test. A script that skipped it would read it in place of
  // the first command it waits for.
  EXPECT_EQ(p.readLine(), "setProtocol 5");
  p.line("OK ");
}

// Test data whose bytes depend on their position, so that lost or shifted bytes show up when the
// received data is compared.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The factor 131 alone repeats every 256 bytes; i / 4096 makes neighbouring blocks of 4096
  // differ. Byte 1 is 131, byte 256 is 0 again, and byte 4096 is 1 where the first block began
  // with 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

}  // namespace

TEST(Client, GreetingAfterTheArdpLine) {
  fake::Server server([](fake::Peer& p) {
    enter(p, {"anonymousUse", "maxSpeed 16", "mp3", "DVD-R DVD-RW DVD+R DVD+RW"});
    EXPECT_EQ(p.readLine(), "quit");
    p.line("OK ");
  });
  Client c(options(server));
  EXPECT_EQ(c.greeting().info, std::vector<std::string>{"ARDserver Pro 2.6.5b"});
  EXPECT_EQ(c.greeting().text, "connected");
  EXPECT_TRUE(c.greeting().has("mp3"));
  // has() finds a single word within a hint of several: DVD+RW is the last of four in one hint.
  EXPECT_TRUE(c.greeting().has("DVD+RW"));
  EXPECT_FALSE(c.greeting().has("ogg"));
  // number() gives the figure behind the hint's name: "maxSpeed 16" yields 16.
  EXPECT_EQ(c.greeting().number("maxSpeed"), 16);
  c.quit();
}

TEST(Client, WithoutArdpItSaysNothingBeforeTheGreeting) {
  fake::Server server([](fake::Peer& p) {
    // A client that spoke now would be taken for a browser.
    EXPECT_EQ(p.readLine(400), "");
    // The empty line above could also come from a client that hung up; this tells silence from a
    // closed connection.
    EXPECT_FALSE(p.closed());
    fake::greet(p);
    EXPECT_EQ(p.readLine(), "setProtocol 5");
    p.line("OK ");
  });
  Client c(options(server, false));
  EXPECT_EQ(c.greeting().text, "connected");
}

// The constructor connects and waits for the greeting, so each of these failures must come out of
// it as an exception, of the type that fits the cause.
TEST(Client, RefusalsAtTheGreeting) {
  struct Case {
    std::string name;
    std::function<void(fake::Peer&)> script;
    std::string message;
    // True when the server itself refused with ERR, which must arrive as ServerError with the
    // server's text; false for a ConnectionError worded by the client.
    bool serverError;
  };
  const Case cases[] = {
      {"too many users",
       [](fake::Peer& p) {
         // Takes the ARDP line. The INFO line that follows must not count as a finished greeting,
         // since the refusal comes after it.
         p.readLine();
         p.line("INFO ARDserver Pro 2.6.5b");
         p.line("ERR 1 users (the maximum) are already connected");
       },
       "1 users (the maximum) are already connected", true},
      {"configuration error",
       [](fake::Peer& p) {
         p.readLine();
         p.line("ERR Server Configuration Error - see http://box:12411/ for details");
       },
       "Server Configuration Error - see http://box:12411/ for details", true},
      {"closed at once", [](fake::Peer& p) { p.readLine(); },
       "the server closed the connection before its greeting (it may not offer the ARDP entry)", false},
      {"a web server",
       [](fake::Peer& p) {
         p.readLine();
         p.line("HTTP/1.0 501 Not Implemented");
       },
       "the server answered as a web server: HTTP/1.0 501 Not Implemented", false},
      {"silence",
       [](fake::Peer& p) {
         p.readLine();
         // Holds the connection open for 1500 ms, past the client's limit of 1000 ms. If it closed
         // earlier, the client would report a closed connection instead of silence.
         p.readLine(1500);
       },
       "no answer from the server for 1 s (no greeting)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server server(c.script);
    ConnectOptions o = options(server);
    // The "1 s" in the message of the silence case comes from this value.
    o.greetingTimeout = Millis(1000);
    try {
      Client client(o);
      ADD_FAILURE() << "connected";
    } catch (const ardclient::ServerError& e) {
      EXPECT_TRUE(c.serverError);
      EXPECT_EQ(std::string(e.what()), c.message);
      // No command was under way yet, so the error names none.
      EXPECT_EQ(e.command(), "");
    } catch (const ardclient::ConnectionError& e) {
      EXPECT_FALSE(c.serverError);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Client, ReachesIpv6Addresses) {
  // An IPv6 address is accepted both plain and in the brackets used in URLs.
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    fake::Server server(
        [](fake::Peer& p) {
          enter(p);
          // Keeps the server's end open while the client looks at the greeting.
          p.readLine();
        },
        true);
    // Asked before connecting: on a machine without an IPv6 loopback the test is skipped, not
    // failed.
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    ConnectOptions o = options(server);
    o.host = host;
    Client c(o);
    EXPECT_EQ(c.greeting().text, "connected");
  }
}

// Gets a port with no listener by starting a server, noting its port and letting the server go at
// the end of the inner block. The connection attempt after the block must then be refused.
TEST(Client, NobodyListening) {
  int port;
  {
    fake::Server server([](fake::Peer&) {});
    // The port has to be copied now, as the server is gone when it is used.
    port = std::stoi(server.port());
    // Connect once so that the server thread ends.
    try {
      ConnectOptions o;
      o.port = server.port();
      o.greetingTimeout = Millis(100);
      Client c(o);
    } catch (const ardclient::ClientError&) {
    }
  }
  ConnectOptions o;
  o.port = std::to_string(port);
  try {
    Client c(o);
    ADD_FAILURE() << "connected";
  } catch (const ardclient::ConnectionError& e) {
    // Only the part with address and port is looked for; what else the message says is left open.
    EXPECT_NE(std::string(e.what()).find("cannot connect to 127.0.0.1 port " + o.port), std::string::npos) << e.what();
  }
}

TEST(Client, RepliesCarryTheirLinesAndErrorsTheServersText) {
  fake::Server server([](fake::Peer& p) {
    enter(p);
    // The space in "my disc" travels as %20, because spaces separate the words of a command.
    EXPECT_EQ(p.readLine(), "getSessionInfo my%20disc");
    p.line("HINT files 3");
    p.line("HINT tracks 0");
    p.line("OK ");
    EXPECT_EQ(p.readLine(), "list .");
    p.line("ERR not a directory");
    // The two UTF-8 bytes c3 a9 are one character, U+00E9, and are sent as one %u escape.
    EXPECT_EQ(p.readLine(), "openSession caf%u00E9");
    p.line("ERR session locked");
  });
  Client c(options(server));
  std::vector<Line> seen;
  // The callback sees the lines of the reply, and the returned Reply must hold the same ones. The
  // closing OK is not among them.
  ardclient::Reply r = c.call({"getSessionInfo", "my disc"}, [&](const Line& l) { seen.push_back(l); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(seen, (std::vector<Line>{{"HINT", "files 3"}, {"HINT", "tracks 0"}}));
  EXPECT_EQ(r.lines, seen);
  EXPECT_EQ(r.hintNumber("files"), 3);

  // request() hands a refusal back as a Reply with ok false; call(), used below, throws it as
  // ServerError.
  ardclient::Reply failed = c.request({"list", "."});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "not a directory");
  try {
    c.call({"openSession", "caf\xc3\xa9"});
    ADD_FAILURE() << "no error";
  } catch (const ardclient::ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "session locked");
    // The command's name only, without its argument.
    EXPECT_EQ(e.command(), "openSession");
  }
}

TEST(Client, LinesTheServerCannotReadAreNotSent) {
  fake::Server server([](fake::Peer& p) {
    enter(p);
    // The first command to arrive is noop, which proves that the refused ones before it put
    // nothing on the wire.
    EXPECT_EQ(p.readLine(), "noop");
    p.line("OK ");
  });
  Client c(options(server));
  EXPECT_THROW(c.call({"putFileStart", std::string(1100, 'x')}), ardclient::LocalError);
  // These four bytes are a single character, U+1F600, beyond the four hex digits that a %u escape
  // such as %u00E9 holds.
  EXPECT_THROW(c.call({"putFileStart", "\xf0\x9f\x98\x80.txt"}), ardclient::LocalError);
  EXPECT_THROW(c.call({"putFileStart", ""}), ardclient::LocalError);
  // Exactly as long as the server reads: 1022 characters and the LF.
  EXPECT_EQ(Client::commandLine({"stat", std::string(1017, 'y')}).size(), 1022u);
  // "stat" and a space make 5 characters, so 1017 more give exactly 1022 and pass, while 1018 give
  // 1023, one too many.
  EXPECT_THROW(Client::commandLine({"stat", std::string(1018, 'y')}), ardclient::LocalError);
  // A LocalError leaves the connection in step, so the next command works as usual.
  c.call({"noop"});
}

TEST(Client, SilenceWithinAReplyTimesOut) {
  fake::Server server([](fake::Peer& p) {
    enter(p);
    EXPECT_EQ(p.readLine(), "listSessions");
    // The reply has begun but never gets its OK or ERR, so the limit must also apply between the
    // lines of a reply.
    p.line("HINT a");
    // Waits longer than the client's 500 ms, so that the client meets silence and not a closed
    // connection.
    p.readLine(1500);
  });
  ConnectOptions o = options(server);
  o.replyTimeout = Millis(500);
  Client c(o);
  try {
    c.call({"listSessions"});
    ADD_FAILURE() << "answered";
  } catch (const ardclient::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "no answer from the server for 0.5 s (listSessions)");
  }
}

TEST(Client, LoginSendsThePasswordEscapedAndTracesItMasked) {
  fake::Server server([](fake::Peer& p) {
    enter(p);
    EXPECT_EQ(p.readLine(), "system Linux 6.1");
    p.line("OK ");
    EXPECT_EQ(p.readLine(), "user joe pc%207");
    p.line("OK ");
    // The percent sign is escaped too, as %25; sent bare, it would read as the start of an escape.
    EXPECT_EQ(p.readLine(), "login joe s3cr%25t%20pw");
    p.line("ERR Invalid password.");
  });
  std::vector<std::string> trace;
  ConnectOptions o = options(server);
  // Each entry gets its direction in front, so a line sent by the client is kept as "> " and the
  // line.
  o.trace = [&](char dir, std::string_view l) { trace.push_back(std::string(1, dir) + " " + std::string(l)); };
  Client c(o);
  c.identify("Linux", "6.1", "joe", "pc 7");
  try {
    c.login("joe", "s3cr%t pw");
    ADD_FAILURE() << "logged in";
  } catch (const ardclient::ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid password.");
  }
  // Fatal on purpose: front() on an empty vector is undefined.
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace.front(), "> ARDP\r");
  EXPECT_NE(std::find(trace.begin(), trace.end(), "> login joe *"), trace.end());
  // "s3cr" is the part of the password before its first escaped character, so this one search
  // finds it plain as well as escaped.
  for (const std::string& t : trace) EXPECT_EQ(t.find("s3cr"), std::string::npos) << t;
}

// A file of up to one piece goes as a single putFile with its size; a larger one is opened, sent
// in announced pieces and closed with mode and time. The cases sit on both sides of that limit, M
// and M + 1.
TEST(Client, UploadsFrameTheirBytes) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<std::string> commands;  // as the server must read them
  };
  // The expected commands spell this size out as 1048576, so changing the constant means changing
  // them as well.
  const size_t M = Client::kPieceSize;
  const Case cases[] = {
      {"empty file", 0, {"putFile e%20f 0 644 1000000000"}},
      {"three bytes", 3, {"putFile e%20f 3 644 1000000000"}},
      {"exactly one piece", M, {"putFile e%20f 1048576 644 1000000000"}},
      {"two and a half pieces",
       2 * M + M / 2,
       {"putFileStart e%20f", "putFileContinue 1048576", "putFileContinue 1048576", "putFileContinue 524288",
        "putFileEnd 644 1000000000"}},
      {"one byte more than a piece",
       M + 1,
       {"putFileStart e%20f", "putFileContinue 1048576", "putFileContinue 1", "putFileEnd 644 1000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pattern(c.size);
    std::string received;
    std::vector<std::string> commands;
    fake::Server server([&](fake::Peer& p) {
      enter(p);
      for (;;) {
        std::string line = p.readLine();
        if (line.empty() || line == "quit") break;
        commands.push_back(line);
        std::vector<std::string> w = ardclient::splitWords(line);
        // The script must take exactly as many bytes as were announced, or the rest would be read
        // as the next command. The count is the third word of putFile and the second of
        // putFileContinue; the other commands carry no bytes.
        size_t n = 0;
        if (w[0] == "putFile") n = std::stoul(w[2]);
        if (w[0] == "putFileContinue") n = std::stoul(w[1]);
        received += p.readBytes(n);
        p.line(w[0] == "putFileStart" ? "OK file created" : "OK file stored");
      }
      p.line("OK ");
    });
    Client client(options(server));
    MemorySource source(data);
    std::vector<uint64_t> progress;
    // The mode is given with its file type bits, 0100644, and must arrive as the permissions
    // alone, 644.
    client.putFile("e f", source, 0100644, 1000000000, [&](uint64_t sent) { progress.push_back(sent); });
    client.quit();
    EXPECT_EQ(commands, c.commands);
    // EXPECT_TRUE with the sizes as message, since EXPECT_EQ would print megabytes of data on a
    // mismatch.
    EXPECT_TRUE(received == data) << received.size() << " bytes arrived of " << data.size();
    // Progress is reported at least once even for the empty file, where the last value is 0. The
    // check is fatal because back() needs an element.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), c.size);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
}

TEST(Client, ARefusedPieceStopsTheFileAndTakesItBack) {
  std::vector<std::string> commands;
  fake::Server server([&](fake::Peer& p) {
    enter(p);
    int pieces = 0;
    for (;;) {
      std::string line = p.readLine();
      if (line.empty()) break;
      commands.push_back(line);
      std::vector<std::string> w = ardclient::splitWords(line);
      if (w[0] == "putFileContinue") {
        p.readBytes(std::stoul(w[1]));  // refused or not, the bytes are consumed
        // The first piece is accepted and every later one refused, so pieces sent ahead of the
        // refusal get an ERR of their own.
        p.line(++pieces < 2 ? "OK file continued" : "ERR session to big");
      } else {
        p.line("OK ");
        if (w[0] == "quit") break;
      }
    }
  });
  Client c(options(server));
  // Ten pieces, more than the client may have sent when the refusal reaches it, so that stopping
  // early can be told from sending everything.
  MemorySource source(pattern(10 * Client::kPieceSize));
  try {
    c.putFile("big.bin", source, 0644, 0);
    ADD_FAILURE() << "stored";
  } catch (const ardclient::ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "session to big");
  }
  // The connection must still be usable after the refused upload, with the replies to all pieces
  // in flight already read.
  c.quit();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands.front(), "putFileStart big.bin");
  // A few pieces were in flight; then no more pieces, no end, the file removed.
  EXPECT_LE(commands.size(), 2u + 5u + 1u);
  // quit is recorded as the last command here, so the removal stands just before it.
  EXPECT_EQ(commands[commands.size() - 2], "remove big.bin");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "putFileEnd 644 0"), 0);
}

TEST(Client, TracksGoInPiecesOfOneTrack) {
  std::vector<std::string> commands;
  std::string received;
  fake::Server server([&](fake::Peer& p) {
    enter(p);
    for (;;) {
      std::string line = p.readLine();
      if (line.empty() || line == "quit") break;
      commands.push_back(line);
      std::vector<std::string> w = ardclient::splitWords(line);
      // The byte count is the third word in both forms, "putTrack mp3 N" and "putTrack continue
      // N".
      received += p.readBytes(std::stoul(w[2]));
      p.line("OK file stored");
    }
  });
  Client c(options(server));
  // One piece and 100 bytes, so that a second command is needed; only the first names the type.
  std::string data = pattern(Client::kPieceSize + 100);
  MemorySource source(data);
  c.putTrack("mp3", source);
  c.quit();
  EXPECT_EQ(commands, (std::vector<std::string>{"putTrack mp3 1048576", "putTrack continue 100"}));
  EXPECT_TRUE(received == data);
}

TEST(Client, CancelIsSentOnceWhileAJobWaits) {
  std::vector<std::string> seen;
  {
    fake::Server server([&](fake::Peer& p) {
      enter(p);
      seen.push_back(p.readLine());
      p.line("HINT rank 1");
      seen.push_back(p.readLine());
      p.line("ERR waiting for writer cancelled");
      // Listens 700 ms for a second cancel; the empty string recorded here stands for silence.
      seen.push_back(p.readLine(700));  // nothing more
    });
    Client c(options(server));
    std::atomic<int> polls{0};
    // False for the first two polls, then true for good. As the answer stays true, the client
    // itself has to remember that cancel was already sent.
    c.setCancelCheck([&] { return ++polls > 2; });
    ardclient::Reply r = c.request({"burnSession"}, {}, ardclient::kForever);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "waiting for writer cancelled");
    // Keeps the client alive beyond the script's 700 ms, so that a late second cancel would still
    // be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"burnSession", "cancel", ""}));
}

TEST(StatusPage, FetchesOverHttp) {
  struct Case {
    std::string answer;
    std::string body;  // empty: an error is expected
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html>x</html>", "<html>x</html>"},
      {"HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>", ""},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string request;
    fake::Server server([&](fake::Peer& p) {
      // Reads the request up to the blank line that ends its headers, which arrives as a lone
      // carriage return. An empty string means that nothing more came.
      for (std::string l = p.readLine(); !l.empty() && l != "\r"; l = p.readLine()) request += l + "\n";
      p.send(c.answer);
    });
    try {
      std::string body = ardclient::fetchPage("127.0.0.1", server.port(), "/status.html", Millis(3000));
      EXPECT_EQ(body, c.body);
    } catch (const ardclient::ConnectionError& e) {
      // An exception is right only for the rows without a body: the 404 and the answer that is not
      // HTTP.
      EXPECT_TRUE(c.body.empty()) << e.what();
    }
    // 28 characters cover the request line (25), its CR and LF, and the first letter of the header
    // after it.
    EXPECT_EQ(request.substr(0, 28), "GET /status.html HTTP/1.0\r\nH");
  }
}
