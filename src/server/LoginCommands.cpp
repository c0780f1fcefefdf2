// Identity, login, accounts and the option commands of a connection.
#include <chrono>
#include <cstring>
#include <strings.h>
#include <sys/random.h>
#include <thread>

#include "config/Accounts.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "server/MailAddress.h"
#include "server/PeerLimits.h"
#include "server/Server.h"

namespace {

// Identity words from a client name session and project directories and
// stand in log and statistics lines, so they must stay one path component
// and one line: "/" and control characters (which the protocol's escapes
// can produce) become "_".
String identityWord(const std::string& word) {
  // Each offending character is replaced one for one, so the word keeps its length.
  std::string safe = word;
  // Without the unsigned cast, bytes of 128 and up would be negative where char is signed, count
  // as below 32, and turn every non-ASCII name into underscores.
  for (char& c : safe)
    if (c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  return String(safe);
}

std::string randomLetters(int count) {
  unsigned char bytes[32];
  std::string out;
  // A getrandom call that fails returns -1, adds no letters and is simply tried again.
  while (static_cast<int>(out.size()) < count) {
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    // Bytes 234 to 255 are dropped, which leaves exactly nine byte values for each letter: 233
    // gives 'Z' (233 % 26 = 25), while 234 would favour 'A'.
    for (ssize_t i = 0; i < n && static_cast<int>(out.size()) < count; ++i)
      if (bytes[i] < 26 * 9) out += static_cast<char>('A' + bytes[i] % 26);  // no modulo bias
  }
  return out;
}

String cut(const std::string& text, size_t n) { return String(text.substr(0, n)); }

// Only network peers are limited: a connection without a peer address is
// a socket pair of this process (tests, fuzzing).
bool isNetworkPeer(const String& peerName) { return !peerName.equals("unknown"); }

// Decoded escapes (%0A) can put what the line reader refuses into a name.
bool hasControlCharacter(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  return false;
}

}  // namespace

void Server::cmdSystem() {
  clientSystem = identityWord(args[0]);
  if (argc > 1) clientSystemVersion = identityWord(args[1]);
  replyOK("%s", "");
}

void Server::cmdUser() {
  // "noID" leaves clientUser as it was, so the id below falls back to system and host if no name
  // was given before.
  if (argc > 0 && args[0] != "noID") clientUser = identityWord(args[0]);
  if (argc > 1) clientHost = identityWord(args[1]);
  // Only the first identity is derived here: once userId is set, by this command, a login or
  // assumeIdentity, later calls change clientUser and clientHost but not userId. System "Linux",
  // user "anna" and host "pc1" give "Linux-anna-pc1", or "Linux-pc1" without a user.
  if (userId.equals("unknown")) {
    std::string id = clientUser.equals("unknown")
                         ? clientSystem.str() + "-" + clientHost.str()
                         : clientSystem.str() + "-" + clientUser.str() + "-" + clientHost.str();
    userId = String(id.substr(0, 1023));
  }
  replyOK("%s", "");
}

// Takes over an identity established elsewhere. An account wins over an anonymous id, and only an
// account sets passwordHash; with neither, userId stays as it is. Since peerName changes too, the
// limits in cmdLogin and cmdNewAccount then count against who.peer, and visitKey is what
// cmdCancelJob compares to recognise the visit's own jobs.
void Server::assumeIdentity(const Identity& who) {
  peerName = String(who.peer);
  clientHost = String(who.peer);
  clientSystem = "web";
  if (!who.account.empty()) {
    userId = String(who.account);
    passwordHash = "*";
  } else if (!who.anonymous.empty()) {
    userId = String(who.anonymous);
  }
  visitKey = String(who.visit);
}

void Server::cmdLogin() {
  // Up to protocol 2 the arguments are not looked at: the reply is OK, but userId and passwordHash
  // stay unchanged.
  if (options.protocol <= 2) {
    replyOK("LOGIN completed");
    return;
  }
  // Each peer waits its turn, longer after each failure; only this
  // connection waits, and no lock is held meanwhile.
  bool limited = isNetworkPeer(peerName);
  if (limited) {
    // An empty turn means refusal before the password is even checked; otherwise it is the time at
    // which this attempt may go on.
    auto turn = peerLimits().loginTurn(peerName.str(), PeerLimits::Clock::now());
    if (!turn) {
      theLog.write(3, String::tmp + "login refused unchecked: too many failures from " + peerName);
      throw Exception("Too many failed logins from this address, try again later.");
    }
    std::this_thread::sleep_until(*turn);
  }
  try {
    accounts().check(args[0].c_str(), args[1].c_str());
  } catch (const Exception&) {
    if (limited) peerLimits().loginFailed(peerName.str(), PeerLimits::Clock::now());
    theLog.write(3, String::tmp + "login failed from " + peerName);
    throw;
  }
  // Reached only if check() did not throw, so a failed login leaves the connection with the
  // identity it had.
  userId = String(args[0]);
  passwordHash = "*";
  replyOK("LOGIN completed");
}

// Checks settings, name and address first, then takes one account from the peer's allowance,
// stores the account and mails its password. The account must exist before the mail goes out, so
// each later failure has to undo what was done up to then.
void Server::cmdNewAccount() {
  const std::string& user = args[0];
  const std::string& address = args[1];
  if (config().getActiveBoolean(key::managedAccounts) || !config().getActiveBoolean(key::newAccountSupport))
    throw Exception("Ask the admin for an account!");
  static const char* const reserved[] = {"CDinfos", "archive",  "bin",  "config",   "connects", "lineStr",
                                         "log",     "projects", "root", "sessions", "vlog"};
  for (const char* r : reserved)
    if (user == r) throw Exception("reserved user name");
  // Both searches are needed, as ".vlog" does not contain ".log". They match anywhere in the name,
  // not just at its end.
  if (user.find(".log") != std::string::npos || user.find(".vlog") != std::string::npos)
    throw Exception("reserved user name");
  // The ids cmdUser derives are joined with "-", so refusing it here keeps a new account from
  // taking the name of such an id.
  if (user.find_first_of("-:/\\") != std::string::npos || user.find("..") != std::string::npos ||
      hasControlCharacter(user))
    throw Exception("invalid user name");
  // The address goes to the mail program as its recipient argument.
  if (!isPlainMailAddress(address)) throw Exception("invalid mail address");
  bool limited = isNetworkPeer(peerName);
  if (limited && !peerLimits().takeAccount(peerName.str(), PeerLimits::Clock::now())) {
    theLog.write(2, String::tmp + "newAccount: too many new accounts from " + peerName);
    throw Exception("Too many new accounts from this address, try again later.");
  }

  std::string password = randomLetters(8);
  try {
    // Only the hash is stored; the plain password lives on in this function alone, for the mail
    // body.
    accounts().add(user.c_str(), Accounts::hashPassword(password.c_str()).cString(), address.c_str());
  } catch (const Exception&) {
    // No account came into being, so the peer gets its allowance back. A failed mail further down
    // does not return it.
    if (limited) peerLimits().returnAccount(peerName.str());
    throw;
  }
  bool sent = false;
  try {
    Process mail(mailProgram());
    mail.addArg("-s");
    mail.addArg("ardentis Account");
    // Ends the options, so the address can only be read as a recipient.
    mail.addArg("--");
    // The address goes through "%s" because isPlainMailAddress lets "%" pass, which would
    // otherwise be taken as a format directive.
    mail.addArg("%s", address.c_str());
    mail.start();
    std::string body = "User: " + user + ", Password: " + password + "\n";
    const char* p = body.data();
    size_t left = body.size();
    // A write may take only part of the body: if 25 of 40 bytes go out, p moves on by 25 and the
    // next round offers the remaining 15. Any exit with left above 0 counts as not sent.
    while (left > 0) {
      if (!mail.waitIO(10000)) break;
      ssize_t n = mail.writeRaw(p, left);
      if (n <= 0) {
        if (errno == EAGAIN) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The mail program reads its text up to end of input, so this must come before waiting for its
    // output, or both sides would wait for each other.
    mail.closeInput();
    while (mail.readLine(30)) {
    }
    // Success needs both the whole body written and exit status 0.
    sent = left == 0 && mail.getResult() == 0;
  } catch (const Exception& e) {
    // Swallowed here so that control still reaches the removal below.
    theLog.write(1, String::tmp + "newAccount: " + e.message);
  }
  // Nobody has received the password, so the account is removed again and its name does not stay
  // taken.
  if (!sent) {
    accounts().remove(user.c_str());
    throw Exception(String::tmp + "Sending an eMail to " + address + " failed.");
  }
  replyOK("added");
}

void Server::cmdChangePassword() {
  accounts().replace(userId.cString(), Accounts::hashPassword(args[0].c_str()).cString());
  replyOK("%s", "");
}

void Server::cmdResetOptions() {
  options.reset();
  replyOK("%s", "");
}

void Server::cmdSetProtocol() {
  int protocol = static_cast<int>(number(0, "invalid"));
  // closeCD, joliet and rockRidge keep their values here; they follow the new protocol only at the
  // next Options::reset().
  options.protocol = protocol;
  if (protocol > 1) showCdrecord = showMkisofs = 1;
  replyOK("%s", "");
}

void Server::cmdSetAcceptKey() {
  std::string key = args[0];
  decodeArgument(key);
  // Sets both keys, so a differing write protection key must be sent after this command. Cutting
  // follows decoding, so the limit of 32 counts decoded bytes.
  options.acceptKey = options.writeProtectionKey = cut(key, 32);
  replyOK("%s", "");
}

void Server::cmdSetWriteProtection() {
  std::string key = args[0];
  decodeArgument(key);
  options.writeProtectionKey = cut(key, 32);
  replyOK("%s", "");
}

void Server::cmdSetVolumeID() {
  std::string id = args[0];
  decodeArgument(id);
  options.volumeID = cut(id, 32);
  replyOK("%s", "");
}

void Server::cmdSetBootImage() {
  checkPath(args[0].c_str());
  std::string name = args[0];
  // "//boot/a.img" becomes "boot/a.img"; a name of slashes alone becomes empty, since erase then
  // gets npos as its count.
  name.erase(0, name.find_first_not_of('/'));
  options.bootImage = String(name);
  replyOK("%s", "");
}

void Server::cmdSetCopies() {
  long long copies = number(0, "missing or invalid argument");
  // Checked as long long, before the cast could wrap a huge number into the valid range.
  if (copies < 1 || copies > config().maxCopies()) throw Exception("missing or invalid argument");
  options.copies = static_cast<int>(copies);
  replyOK("%s", "");
}

void Server::cmdSetSpeed() {
  long long speed = number(0, "missing or invalid argument");
  // The minimum is taken before narrowing: with a maximum of 48, a request for 4294967297 gives
  // 48, not 1.
  options.speed = static_cast<int>(std::min<long long>(speed, config().maxSpeed()));
  replyOK("%s", "");
}

void Server::cmdSetMedium() {
  const std::string& medium = args[0];
  if (medium != "CD-R" && medium != "CD-RW") checkMediumType(medium.c_str());
  options.medium = String(medium);
  replyOK("%s", "");
}

void Server::cmdSetVerify() {
  // The same setting decides whether setDefaults announces "verify".
  if (!config().getActiveBoolean(key::verify)) throw Exception("not supported");
  options.verify = 1;
  replyOK("%s", "");
}

void Server::cmdSetWaitForEmptyCD() {
  options.acceptKey = "";
  options.rejectWithoutUserID = 1;
  replyOK("%s", "");
}

void Server::cmdSetShowCdrecord() {
  // Not part of options, so resetOptions does not turn it off again.
  showCdrecord = 1;
  replyOK("%s", "");
}

void Server::cmdSetShowMkisofs() {
  showMkisofs = 1;
  replyOK("%s", "");
}

// Shared body of the plain switches below, which pick their field by member pointer. They can only
// turn a flag on; going back takes a reset.
void Server::setFlag(SharedFlag Options::*flag) {
  options.*flag = 1;
  replyOK("%s", "");
}

void Server::cmdSetBlankTOC() { setFlag(&Options::blankTOC); }
void Server::cmdSetBurnOffline() { setFlag(&Options::burnOffline); }
// Has an effect after a reset under a protocol other than 1, which leaves closeCD at 0; the same
// holds for joliet and rockRidge.
void Server::cmdSetCloseCD() { setFlag(&Options::closeCD); }
void Server::cmdSetDAO() { setFlag(&Options::DAO); }
void Server::cmdSetDVDVideo() { setFlag(&Options::DVDVideo); }
void Server::cmdSetFormat() { setFlag(&Options::format); }
void Server::cmdSetHFS() { setFlag(&Options::HFS); }
void Server::cmdSetHideContents() { setFlag(&Options::hideContents); }
void Server::cmdSetJoliet() { setFlag(&Options::joliet); }
void Server::cmdSetLaserOff() { setFlag(&Options::laserOff); }
void Server::cmdSetOverburn() { setFlag(&Options::overburn); }
void Server::cmdSetRejectEmptyCD() { setFlag(&Options::rejectEmptyCD); }
void Server::cmdSetRejectWithoutUserID() { setFlag(&Options::rejectWithoutUserID); }
void Server::cmdSetRockRidge() { setFlag(&Options::rockRidge); }

// Changes no option: it tells the client, as HINT lines, what the configuration allows. Features
// that are off are left out, while speeds and the transfer limit are sent in any case.
void Server::setDefaults() {
  Config& c = config();
  if (c.getActiveBoolean(key::anonymousUse)) replyLine("HINT", "anonymousUse");
  if (c.getActiveBoolean(key::audioCDSupport)) replyLine("HINT", "audioCDSupport");
  if (c.getActiveBoolean(key::cdrdao)) replyLine("HINT", "cdrdao");
  // The setting alone is not enough; copyPossible() must agree before the client is told.
  if (c.getActiveBoolean(key::copySupport) && c.copyPossible()) replyLine("HINT", "copySupport");
  replyLine("HINT", "defaultSpeed %d %d %d", c.getActiveInt(key::defaultSpeed), c.getActiveInt(key::defaultSpeedAudio),
            c.getActiveInt(key::defaultSpeedCDRW));
  if (c.maxCopies() > 1) replyLine("HINT", "maxCopies %d", c.maxCopies());
  replyLine("HINT", "maxSpeed %d", c.maxSpeed());
  replyLine("HINT", "maxMBTransferPerProject %d", c.getActiveInt(key::maxMBytesPerSession));
  if (c.getActiveBoolean(key::MP3decoding)) replyLine("HINT", "mp3");
  if (c.getActiveBoolean(key::oggDecoding)) replyLine("HINT", "ogg");
  if (c.getActiveBoolean(key::overburnSupport)) replyLine("HINT", "overburnSupport");
  if (c.getActiveBoolean(key::verify)) replyLine("HINT", "verify");
}
