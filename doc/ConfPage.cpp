// Writes the manual page ARDserver.conf(5) from the daemon's own item
// table: every item with the default this build gives it, so that the page
// cannot drift from the code. Items without a text below still appear
// (with their default); `ardconfpage --check` lists them and fails, which
// the tests run.
//
//   usage: ardconfpage OUTPUT | ardconfpage --check
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Files.h"

namespace {

// What each item does, in the words of the page.
const std::map<std::string, std::string>& itemTexts() {
  static const std::map<std::string, std::string> texts = {
      {"anonymousUse", "Clients may work without an account."},
      {"ATAPIRawDeviceSupport", "Writer discovery also considers ATAPI devices."},
      {"audioCDSupport", "Audio CDs may be written; when off, the audio decoders are not checked."},
      {"burnProof", "Accepted for old files; nothing reads it."},
      {"cdrdao", "Copying with cdrdao is offered; when on, cdrdao must exist."},
      {"copySupport", "Disc copies are offered (a reading drive with a reading speed is needed as well)."},
      {"DVDSupport", "DVD writing is offered; when on, growisofs, dvd+rw-format and dvd+rw-mediainfo must exist."},
      {"ejectOnDone", "Eject the disc when a job ends."},
      {"ejectOnReservation", "Eject when a writer is reserved for a job."},
      {"exportArchive", "Accepted for old files; nothing reads it."},
      {"newAccountSupport",
       "Clients may create an account for themselves with newAccount; the password is mailed to them."},
      {"managedAccounts", "Accounts are added by the administrator only (ARDuseradd); clients cannot create them."},
      {"MP3decoding", "MP3 tracks are accepted (mpg123 must exist)."},
      {"oggDecoding", "Ogg Vorbis tracks are accepted (ogg123 and sox must exist)."},
      {"overburnSupport", "Clients may ask for overburning."},
      {"requireTLSForPasswords",
       "Passwords only over TLS: on the plain port, login, newAccount, changePassword, setAcceptKey and "
       "setWriteProtection are refused with a message naming the TLS port, and posts of the configuration pages "
       "are not applied (they carry the administrator password)."},
      {"showUsers", "User names appear on the status pages."},
      {"simulation",
       "The simulation programs (the items ending in SimulationPath) replace the real tools: nothing is written "
       "to a medium. The virtual drive lab of ardsim(1) needs it."},
      {"supportForm", "Log messages up to level 5 are kept for the support page whatever logLevel says."},
      {"tryPatchedCdrecord",
       "Accept a cdrecord that is not the original; Debian's wodim needs it, as it names itself a DVD build."},
      {"useBurnFree", "Pass the buffer-underrun protection option to cdrecord."},
      {"useUTF8", "Ask mkisofs for UTF-8 file names (set by the mkisofs check)."},
      {"verify", "Written discs may be verified against their source (ARDverify must exist)."},
      {"writeProtection", "Media carry the writing user's ID and are protected against other users."},
      {"bindTimeout",
       "Seconds the start-up keeps trying a port that another program holds (once a second) before it gives up "
       "with status 1; 0 tries once."},
      {"defaultSpeed", "Default writing speed for data CDs."},
      {"defaultSpeedAudio", "Default writing speed for audio CDs."},
      {"defaultSpeedCD-RW", "Default writing speed for rewritable CDs."},
      {"gracetime", "Seconds cdrecord waits before it writes (2 where cdrecord takes the option)."},
      {"historyLength", "Rows of the session history on the status page."},
      {"logLevel",
       "Highest level written to the log: 1 start-up and errors, 3 requests, 4 more, 5 every tool line, "
       "6 web traces."},
      {"maxMBytesInSpoolDir", "Size limit of the spool directory in MB; old sessions are removed to keep it."},
      {"maxMBytesPerSession", "Size limit of one session in MB."},
      {"maxOpenConnections", "Writing clients connected at the same time."},
      {"httpTimeout",
       "Seconds a browser has to send its request head, and again for a posted body; 0 or less keeps 15."},
      {"idleTimeout",
       "Seconds a writing client may stay silent between commands while no job of its own runs (0: no limit); one "
       "that has sent no command and not logged in is closed after at most 30 seconds."},
      {"maxOpenSessions", "Sessions open at the same time; further clients wait. \\fBauto\\fR means 3."},
      {"portNo", "The TCP port of the daemon, for writing clients and browsers alike."},
      {"replyTimeout",
       "Seconds a writing client may take no reply before its connection ends (its job still runs to its end)."},
      {"tlsPortNo",
       "A second TCP port where the same clients and browsers connect with TLS (HTTPS for the pages, "
       "\\fBardburn \\-\\-tls\\fR for writing); 0: none. TLS 1.2 and 1.3 only, without compression. A port "
       "another program holds, or a certificate that cannot be used, is reported in the log and on the status "
       "page, and the plain port serves on."},
      {"reservedMBytes", "MB kept free on the spool directory's file system."},
      {"toolStallTimeout",
       "Seconds a recording tool may make no progress (no new output line) before it is stopped and its job fails "
       "with \\(lq<tool> made no progress for N s\\(rq; a fixation, a DVD's closing and a CD blanking get three "
       "times as long (a blanking at least twice its expected time); 0 or less: no limit."},
      {"stopTimeout",
       "Seconds SIGTERM waits for the discs being written before it stops their tools (the discs are then "
       "lost); waits and queued jobs end at once. A second SIGTERM stops at once."},
      {"binDir", "Directory of the companion files clients may link (MD5Verify.jar)."},
      {"cdrdaoInternalPath", "The internal copy of cdrdao, set-user-id root, used for copies."},
      {"cdrdaoPath", "The distribution's cdrdao, written into new files only."},
      {"cdrdaoSimulationPath", "cdrdao of the simulation."},
      {"cdrecordInternalPath", "The internal copy of cdrecord (wodim), set-user-id root, used for writing."},
      {"cdrecordPath", "The distribution's cdrecord, written into new files only."},
      {"cdrecordSimulationPath", "cdrecord of the simulation."},
      {"dvd+rw-formatPath", "dvd+rw-format, which formats and blanks rewritable DVDs."},
      {"dvd+rw-formatSimulationPath", "dvd+rw-format of the simulation."},
      {"dvd+rw-mediainfoPath", "dvd+rw-mediainfo, which tells the medium in a drive."},
      {"growisofsPath", "growisofs, which writes DVDs."},
      {"growisofsSimulationPath", "growisofs of the simulation."},
      {"mkisofsInternalPath", "The internal mkisofs, which runs genisoimage."},
      {"mkisofsPath", "The distribution's mkisofs, written into new files only."},
      {"mpg123Path", "mpg123, the MP3 decoder."},
      {"ogg123Path", "ogg123, the Ogg Vorbis decoder."},
      {"rootGatePath", "ARDrootGate, which prepares drive devices for the service user."},
      {"setSchedulerPath", "setScheduler, which gives the writing tool real-time scheduling."},
      {"soxPath", "sox, which converts audio to CD audio."},
      {"verifyPath", "ARDverify, which compares a written disc with its source."},
      {"verifySimulationPath", "ARDverify of the simulation (it reads the lab's discs)."},
      {"tlsCertificate",
       "PEM file with the TLS port's certificate, followed by its chain if any; it may hold the key as well when "
       "\\fBtlsKey\\fR is empty. With both empty, \\fItls\\-certificate.pem\\fR and \\fItls\\-key.pem\\fR "
       "in the configuration directory are used; the first start with \\fBtlsPortNo\\fR set makes them, a "
       "self-signed certificate for the host's names, and logs its SHA-256 fingerprint (shown again by "
       "\\fBARDserver \\-\\-fingerprint\\fR and the About page). A replaced file is taken on SIGHUP and on "
       "every reload; open connections keep the one they began with."},
      {"tlsKey",
       "PEM file with the private key of \\fBtlsCertificate\\fR, without a passphrase (the daemon cannot "
       "be asked for one); it should be readable by the service user alone."},
      {"exportDir", "Server directory whose files clients may browse and link."},
      {"httpDir", "The web content: status and configuration pages."},
      {"logDir", "Directory of the log file and the statistics files connects, sessions and CDinfos."},
      {"projectsDir", "Directory of the users' projects."},
      {"spoolDir", "The spool area: one directory per session."},
      {"defaultFilesDir", "Files added to every data disc."},
      {"lumoraDir", "Accepted for old files; nothing reads it."},
      {"cdrdaoArgs", "Arguments given to cdrdao for copies."},
      {"cdrecordArgs", "Further arguments given to cdrecord."},
      {"mkisofsArgs", "Further arguments given to mkisofs."},
      {"overburnSupportArgs", "Arguments given to cdrecord for overburning."},
      {"debug", "Names of debug channels of the log, separated by blanks (for example \\fBProcess threads\\fR)."},
      {"logoURL", "Address of the logo on the pages; @SERVER@ and @PORT@ become the server's host and port."},
      {"password", "Never stored: the field of the configuration pages that carries the administrator password."},
      {"administrators",
       "Accounts, separated by blanks or commas, that may cancel every user's jobs (ardburn cancel); other users "
       "cancel their own jobs only. Empty by default."},
  };
  return texts;
}

// The keys that are not items: the reader takes them into members of its
// own. default_ is what the daemon uses without the line.
struct OtherKey {
  const char* key;
  std::string defaultValue;
  const char* text;
};

std::vector<OtherKey> otherKeys(const Config& cfg) {
  auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
  return {
      {"eMailOnError", "(none)", "Address that gets a mail for every failed job (the system's mail program sends it)."},
      // The names the daemon looks for; the machine that builds has its own.
      {"group", "ardserve",
       "In the root file only: the group the daemon runs as after binding its port (root's when there is no "
       "such group)."},
      {"user", "ardserve",
       "In the root file only: the user the daemon runs as after binding its port (root when there is no such "
       "user)."},
      {"homeDir", "(unchanged)", "Sets HOME for the daemon and the tools it runs."},
      {"imageOnTheFly", onOff(cfg.imageOnTheFly()), "Data CDs are written while mkisofs builds the image."},
      {"laser", onOff(cfg.laser()), "Accepted for old files."},
      {"removeSessions", onOff(cfg.removeSessions()), "Sessions are removed as soon as their connection ends."},
      {"maxCopies", std::to_string(cfg.maxCopies()), "Most copies one job may ask for."},
      {"waitForCD", std::to_string(cfg.waitForCD()), "Minutes a reserved writer waits for its medium."},
      {"statusPortNo", std::to_string(cfg.statusPortNo()),
       "A second port that only sends browsers to portNo; 0: none."},
      {"organization", cfg.organization().str(), "The organization named on the pages."},
      {"logRequests", "off", "Old switch: on raises logLevel to 3."},
      {"logVerbose", "off", "Old switch: on raises logLevel to 4."},
      {"logSubProcess", "off", "Old switch: on raises logLevel to 5."},
      {"maxSpeed", "(ignored)", "Accepted and ignored: the highest speed comes from the writers."},
      {"maxVerifySpeed", "(ignored)", "Accepted and ignored."},
  };
}

// Text safe for roff: backslashes doubled, hyphens and dots at a line
// start escaped.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

struct Item {
  std::string name;
  std::string type;  // Boolean, Integer or String
  std::string defaultValue;
};

std::string shown(const Item& item) {
  if (item.type == "Boolean") return item.defaultValue == "true" ? "on" : "off";
  if (item.defaultValue.empty()) return "(empty)";
  return item.defaultValue;
}

void section(std::ostream& out, const char* title, const std::vector<Item>& items, const char* type) {
  out << ".SS " << title << "\n";
  for (const Item& item : items) {
    if (item.type != type) continue;
    out << ".TP\n.BR " << roff(item.name) << " \" = " << roff(shown(item)) << "\"\n";
    auto text = itemTexts().find(item.name);
    // The texts use roff's font escapes themselves.
    out << (text == itemTexts().end() ? std::string("(Not described yet.)") : text->second) << "\n";
  }
}

std::string page(const std::vector<Item>& items, const Config& cfg) {
  std::ostringstream out;
  out << ".\\\" Generated by ardconfpage from the daemon's item table; do not edit.\n"
      << ".TH ARDSERVER.CONF 5 \"\" \"ardentis " << ARD_VERSION << "\" \"File Formats\"\n"
      << ".SH NAME\nARDserver.conf \\- configuration files of ARDserver\n"
      << ".SH SYNOPSIS\n.I /etc/ARDserver/config\n.br\n.I /etc/ARDserver/config\\-root\n"
      << ".SH DESCRIPTION\n"
      << "ARDserver(8) reads its main file, then the root file (the main file's name followed by \\fB\\-root\\fR), "
         "which only root should be able to write and which alone may set \\fBuser\\fR and \\fBgroup\\fR. "
         "Another main file can be named with \\fB\\-\\-config=\\fR\\fIFILE\\fR or \\fB$ARDserverConfig\\fR; "
         "with the latter, the other files of the configuration directory are looked for in the file's directory.\n"
      << ".PP\nOne setting per line: the key, then blanks, tabs or \\fB=\\fR, then the value. A line whose first "
         "character is \\fB#\\fR is a comment (a \\fB#\\fR after blanks is not). Booleans are written \\fBon\\fR or "
         "\\fBoff\\fR. Each key may appear once in the two files together; keys are compared without regard to "
         "case. An error names the file and the line; the daemon then keeps running with the error on its status "
         "page, and \\fBARDserver \\-\\-check\\-config\\fR reports it.\n"
      << ".PP\nWhen the main file is missing or empty, the daemon writes one with every default. The configuration "
         "pages of the daemon's web interface rewrite the file in place.\n"
      << ".PP\nThe defaults below are those of this build. Those of the path items follow the environment "
         "variables \\fBBINDIR\\fR (the companion and simulation programs), \\fBTOOLSDIR\\fR (the internal tool "
         "copies), \\fBHTTPDIR\\fR, \\fBLOGDIR\\fR, \\fBSPOOLDIR\\fR, \\fBPROJECTSDIR\\fR and \\fBEXPORTDIR\\fR "
         "when they are set; a program missing in BINDIR is also looked for in /usr/bin and /usr/local/bin.\n"
      << ".SH ITEMS\n";
  section(out, "Switches", items, "Boolean");
  section(out, "Numbers", items, "Integer");
  section(out, "Texts and paths", items, "String");
  out << ".SS Drive speeds\n"
      << ".TP\n.BI device. WRITER . MEDIUM \" = \" SPEED\n"
      << "The speed for one medium in one drive, as the Drives page of the configuration pages writes it. "
         "WRITER is the drive's vendor and model without blanks, a hyphen and a number "
         "(\\fBdevice.ARDSIMDVD\\-ROMREADER\\-1.CD\\fR); MEDIUM is CD, CD\\-R, CD\\-RW, DVD, DVD\\-R, DVD\\-RW, "
         "DVD+R or DVD+RW. A reading speed for a reading drive offers copies.\n"
      << ".SS Further keys\n";
  for (const OtherKey& k : otherKeys(cfg))
    out << ".TP\n.BR " << roff(k.key) << " \" = " << roff(k.defaultValue) << "\"\n" << k.text << "\n";
  out << ".SH FILES\n"
      << ".TP\n.I /etc/ARDserver/config\nThe main file.\n"
      << ".TP\n.I /etc/ARDserver/config\\-root\nThe root file: \\fBuser\\fR and \\fBgroup\\fR.\n"
      << ".TP\n.I /etc/ARDserver/accounts\nThe accounts, changed with ARDuseradd(8) and ARDpasswd(8).\n"
      << ".TP\n.I /etc/ARDserver/password\nThe administrator password of the configuration pages: eight "
         "random capitals written at the first start, a hash once it is changed on the pages (at least eight "
         "characters).\n"
      << ".TP\n.I /etc/ARDserver/greeting\nText sent to every client that connects.\n"
      << ".TP\n.I /etc/ARDserver/waitForCD\nText sent when a writer waits for a medium; $writerNo, $writerType "
         "and $reservedMinutes are filled in.\n"
      << ".SH SEE ALSO\nARDserver(8), ARDuseradd(8), ARDpasswd(8), ardburn(1), ardsim(1)\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 2 && std::string(argv[1]) == "--check";
  if (argc != 2) {
    std::cerr << "usage: ardconfpage OUTPUT | ardconfpage --check\n";
    return 2;
  }
  // The defaults of this build, not those of whoever runs the build.
  for (const char* v : {"BINDIR", "TOOLSDIR", "HTTPDIR", "LOGDIR", "SPOOLDIR", "PROJECTSDIR", "EXPORTDIR"})
    ::unsetenv(v);
  char dir[] = "/tmp/ardconfpage-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("ardconfpage: mkdtemp");
    return 1;
  }
  // The configuration builds its files in a directory of its own, and
  // knows none of the building machine's accounts.
  ::setenv("ARDserverConfig", (std::string(dir) + "/config").c_str(), 1);
  ::setenv("ARDENTIS_ETC_ROOT", dir, 1);
  std::vector<Item> items;
  std::string text;
  {
    Config cfg{String()};
    cfg.forEachItem([&](const ConfigItem& item) {
      std::string type = item.defaultValue->instanceOf("Boolean")   ? "Boolean"
                         : item.defaultValue->instanceOf("Integer") ? "Integer"
                                                                    : "String";
      std::string value = item.defaultValue->toString().str();
      if (value.rfind(dir, 0) == 0) value = "/etc/ARDserver" + value.substr(std::string(dir).size());
      items.push_back({item.name.str(), type, value});
    });
    text = page(items, cfg);
  }
  removeTree(dir);

  if (check) {
    int missing = 0;
    for (const Item& item : items)
      if (!itemTexts().count(item.name)) {
        std::cerr << "ardconfpage: the item " << item.name << " has no text in doc/ConfPage.cpp\n";
        ++missing;
      }
    for (const auto& [name, unused] : itemTexts()) {
      bool found = false;
      for (const Item& item : items) found = found || item.name == name;
      if (!found) {
        std::cerr << "ardconfpage: doc/ConfPage.cpp describes " << name << ", which is no item\n";
        ++missing;
      }
    }
    return missing == 0 ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
