// ServerPro: medium user IDs and write protection, the option
// announcement of its features and the writer status report for waiting
// clients. (The local file linking is in ServerProUpload.cpp.)
#include "recording/ServerPro.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/MediumCheck.h"

namespace {

String upperCase(const String& text) {
  std::string out = text.str();
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return String(out);
}

// The state of one writer as the status report words it.
String statusText(const WriterState& w, bool showUsers) {
  static const char* const kStepNames[] = {"blanking", "creating image", "writing",
                                          "fixating", "verifying", "reading"};
  int state = w.state.load();
  if (state == kFree) return "free";
  if (state == kReserved) {
    String text = "reserved";
    if (showUsers) text.append(" by ").append(w.ownerLabel());
    long long left = w.reservationDeadline.load() - static_cast<long long>(std::time(nullptr));
    if (left < 0) left = 0;
    char clock[32];
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(left / 3600 % 24),
                  static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
    text.append(clock);
    return text;
  }
  if (state >= kBlanking && state <= kReading)
    return String::tmp + kStepNames[state - kBlanking] + " " + w.percent.load() + "%";
  return String::tmp + "state " + state;
}

}  // namespace

ServerPro::~ServerPro() {
  theLog.write(2, "~ServerPro()");
  try {
    finishCandidate();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "~ServerPro: " + e.message);
  } catch (...) {
  }
}

String ServerPro::decoratePreparer(const String& preparer) {
  if (options.writeProtectionKey.isEmpty()) return preparer;
  return String::tmp + "Key: " + options.writeProtectionKey + ", " + preparer;
}

void ServerPro::readTOC() {
  theLog.write(5, "ServerPro::readTOC() start");
  int index = myWriterIndex();
  WriterState& writer = writerTable().at(index);
  MediumInfo& medium = writer.medium;
  medium.sessionStart = -1;
  Cdrecord cdrecord(index, &medium);
  cdrecord.addArg("-toc");
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  bool blank = true;
  while (const char* text = cdrecord.readLine()) {
    if (std::strncmp(text, "track:", 6) == 0) {
      blank = false;
      int track = 0;
      long long lba = 0;
      if (std::sscanf(text, "track: %d lba: %lld", &track, &lba) == 2) medium.sessionStart = lba;
    } else if (std::strncmp(text, "Driver flags", 12) == 0) {
      writer.burnFree.store(std::strstr(text + 1, "BURNFREE") != nullptr);
    }
  }
  cdrecord.getResult();
  if (!medium.mediumType.startsWith("DVD")) medium.blank = blank ? 1 : 0;
  theLog.write(5, String::tmp + "ServerPro::readTOC() isBlank = " + (blank ? 1 : 0));
}

bool ServerPro::isMediumOK() {
  if (!mediumcheck::acceptForWriting(*this)) return false;
  String found = myMedium().mediumType;
  if (!options.medium.isEmpty() && !found.equals(options.medium)) {
    replyLine("901", found);
    replyLine("901", String::tmp + options.medium + " expected, " + found + " found -> eject");
    eject();
    return false;
  }
  if (!config().getActiveBoolean("writeProtection")) return Server::isMediumOK();

  theLog.write(5, "ServerPro::isMediumOK()");
  replyLine("HINT", "Medium detected. Reading TOC...");
  readTOC();
  if (myMedium().blank == 1) {
    theLog.write(5, "medium is blank");
    if (!options.rejectEmptyCD) return true;
    replyLine("902", "medium is blank -> eject");
    eject();
    return false;
  }

  theLog.write(5, "Medium not empty. Reading user ID...");
  replyLine("HINT", "Medium not empty. Reading user ID...");
  readISOHeader();
  String preparer = myMedium().preparer;
  static const String kPrefix = "Key: ";
  String upperPrefix = upperCase(kPrefix);
  bool upper = !preparer.startsWith(kPrefix.cString()) && preparer.startsWith(upperPrefix.cString());
  if (preparer.startsWith(kPrefix.cString()) || upper) {
    theLog.write(3, "medium has user ID");
    String expected = String::tmp + kPrefix + options.acceptKey + ", ";
    if (upper) expected = upperCase(expected);
    if (preparer.startsWith(expected.cString())) return true;
    // The disc's key is its protection: only a client that writes with
    // that key (and so knows it) is told which key the disc carries.
    String own = String::tmp + kPrefix + options.writeProtectionKey + ", ";
    if (upper) own = upperCase(own);
    String id;
    int colon = preparer.indexOf(": ");
    int comma = preparer.indexOf(", ");
    if (colon >= 0 && comma > colon && preparer.startsWith(own.cString())) id = preparer.substring(colon + 2, comma);
    replyLine("903", id);
    if (id.isEmpty())
      replyLine("905", "invalid user ID -> eject");
    else
      replyLine("905", String::tmp + "invalid user ID \"" + id + "\" -> eject");
    eject();
    return false;
  }

  theLog.write(3, "medium has no user ID");
  if (!options.rejectWithoutUserID) return true;
  replyLine("904", "no user ID -> eject");
  eject();
  return false;
}

void ServerPro::setDefaults() {
  Server::setDefaults();
  if (config().getActiveBoolean("DVDSupport")) {
    String media = config().supportedMedia();
    if (!media.isEmpty()) replyLine("HINT", media);
  }
  if (config().getActiveBoolean("managedAccounts")) replyLine("HINT", "managedAccounts");
  if (config().getActiveBoolean("writeProtection")) replyLine("HINT", "writeProtection");
}

void ServerPro::idle() {
  bool showUsers = config().getActiveBoolean("showUsers");
  std::vector<Writer> writers = config().writers();
  for (size_t i = 0; i < writers.size() && i < static_cast<size_t>(kMaxWriters); ++i) {
    const WriterState& w = writerTable().at(static_cast<int>(i));
    replyLine("199", String::tmp + static_cast<int>(i + 1) + " " + writers[i].displayName + " " +
                         statusText(w, showUsers));
  }
}
