// How the daemon frames what a client sends: commands that arrive in the
// same packet as the "ARDP" entry line are executed, and an upload's byte
// count is read the same way whether the upload is taken or refused, so
// the next command is always read in step.
#include <gtest/gtest.h>

#include "Harness.h"

namespace {

using e2e::Connection;

class ProtocolFraming : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    return o;
  }
};

TEST_F(ProtocolFraming, CommandsInTheEntryPacketAreExecuted) {
  struct Case {
    const char* name;
    std::string entry;
  };
  const Case cases[] = {
      {"CR LF", "ARDP\r\n"},
      {"LF", "ARDP\n"},
      {"lower case, more words", "ardp 1.0\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = instance().connect(Connection::Entry::kRaw);
    ASSERT_TRUE(c->sendBytes(k.entry + "setProtocol 4\nnoop\n"));
    EXPECT_TRUE(c->greeting().ok());
    EXPECT_EQ(c->readReply().final, "OK ");
    EXPECT_EQ(c->readReply().final, "OK ");
  }
}

TEST_F(ProtocolFraming, AnUploadInTheEntryPacketKeepsItsBytes) {
  // More than the request reader takes in at once: the upload's bytes lie
  // partly in its buffer and partly still in the socket.
  std::string content(10000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  auto c = instance().connect(Connection::Entry::kRaw);
  ASSERT_TRUE(c->sendBytes("ARDP\r\nnewSession\nputFile big.txt " + std::to_string(content.size()) + " 644 0\n" +
                           content + "noop\n"));
  EXPECT_TRUE(c->greeting().ok());
  EXPECT_EQ(c->readReply().final, "OK ");
  EXPECT_EQ(c->readReply().final, "OK file stored");
  EXPECT_EQ(c->readReply().final, "OK ");
}

TEST_F(ProtocolFraming, AByteCountReadsTheSameForTakenAndRefusedUploads) {
  struct Case {
    const char* name;
    bool session;       // an open session: the upload is taken
    const char* count;  // as sent
    bool payload;       // five bytes follow the line
    const char* reply;
  };
  const Case cases[] = {
      {"plain, taken", true, "5", true, "OK file stored"},
      {"plus sign, taken", true, "+5", true, "OK file stored"},
      {"plus sign, refused", false, "+5", true, "ERR no open session"},
      {"leading zeros, taken", true, "0000000000000000000005", true, "OK file stored"},
      {"minus sign, taken", true, "-5", false, "ERR error in command"},
      {"minus sign, refused", false, "-5", false, "ERR no open session"},
      {"beyond 64 bits, taken", true, "99999999999999999999", false, "ERR error in command"},
      {"beyond 64 bits, refused", false, "99999999999999999999", false, "ERR no open session"},
      {"two signs", true, "++5", false, "ERR error in command"},
      {"trailing letter, taken", true, "5k", false, "ERR error in command"},
      {"trailing letter, refused", false, "5k", false, "ERR no open session"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = instance().connect(Connection::Entry::kArdp);
    ASSERT_TRUE(c->greeting().ok());
    if (k.session) {
      ASSERT_TRUE(c->command("newSession").ok());
    }
    ASSERT_TRUE(c->sendLine(std::string("putFile a.txt ") + k.count + " 644 0"));
    if (k.payload) {
      ASSERT_TRUE(c->sendBytes("HELLO"));
    }
    EXPECT_EQ(c->readReply().final, k.reply);
    EXPECT_EQ(c->command("noop").final, "OK ") << "the next line is read in step";
  }
}

}  // namespace
