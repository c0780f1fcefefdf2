// ServerPro: medium user IDs and write protection (recording/
// WriteProtection.h), the option announcement of its features and the
// writer status report for waiting clients. (The local file linking is in
// ServerProUpload.cpp.)
#include "recording/ServerPro.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/MediumInspection.h"
#include "recording/WriteProtection.h"

namespace {

// The state of one writer as the status report words it.
String statusText(const WriterState& w, bool showUsers) {
  // Indexed by state minus kBlanking, so the names must keep the order of the states from
  // kBlanking to kInspecting.
  static const char* const kStepNames[] = {"blanking",  "creating image", "writing",  "fixating",
                                           "verifying", "reading",        "ejecting", "inspecting"};
  // Read once, since the state is atomic and may change meanwhile; the tests and the index below
  // must see the same value.
  int state = w.state.load();
  if (state == kFree) return "free";
  if (state == kReserved) {
    String text = "reserved";
    if (showUsers) text.append(" by ").append(w.ownerLabel());
    long long left = w.reservationDeadline.load() - static_cast<long long>(std::time(nullptr));
    // A deadline already past shows as 00:00:00 instead of negative figures.
    if (left < 0) left = 0;
    char clock[32];
    // 3725 s left are printed as 01:02:05. Hours wrap at 24, which keeps them to two digits.
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(left / 3600 % 24),
                  static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
    text.append(clock);
    return text;
  }
  if (state >= kBlanking && state <= kInspecting)
    return String::tmp + kStepNames[state - kBlanking] + " " + w.percent.load() + "%";
  return String::tmp + "state " + state;
}

}  // namespace

// Finishes a local file candidate still open when the connection goes away. Exceptions from that
// are caught here, because one leaving a destructor would terminate the daemon.
ServerPro::~ServerPro() {
  theLog.write(2, "~ServerPro()");
  try {
    finishCandidate();
  } catch (const Exception& e) {
    theLog.write(3, String::tmp + "~ServerPro: " + e.message);
  } catch (...) {
  }
}

// Puts the key in front of the preparer text, as in "Key: K, NAME"; without a key the text passes
// unchanged.
String ServerPro::decoratePreparer(const String& preparer) {
  if (options.writeProtectionKey.isEmpty()) return preparer;
  return String::tmp + "Key: " + options.writeProtectionKey + ", " + preparer;
}

void ServerPro::readTOC(Job& job) { inspection::readTOCWithLastSession(job); }

bool ServerPro::isMediumOK(Job& job) { return protection::isMediumOK(job); }

// After the base class's defaults, each feature switched on is announced by a HINT reply; one that
// is off is not mentioned.
void ServerPro::setDefaults() {
  Server::setDefaults();
  if (config().getActiveBoolean(key::DVDSupport)) {
    String media = config().supportedMedia();
    if (!media.isEmpty()) replyLine("HINT", media);
  }
  if (config().getActiveBoolean(key::managedAccounts)) replyLine("HINT", "managedAccounts");
  if (config().getActiveBoolean(key::writeProtection)) replyLine("HINT", "writeProtection");
}

void ServerPro::idle() {
  bool showUsers = config().getActiveBoolean(key::showUsers);
  std::vector<Writer> writers = config().writers();
  // The position in the configuration is also the index in the writer table, so the loop stops at
  // the table's limit. Clients see it counted from 1.
  for (size_t i = 0; i < writers.size() && i < static_cast<size_t>(kMaxWriters); ++i) {
    const WriterState& w = writerTable().at(static_cast<int>(i));
    replyLine("199",
              String::tmp + static_cast<int>(i + 1) + " " + writers[i].displayName + " " + statusText(w, showUsers));
  }
}
