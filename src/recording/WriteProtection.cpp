/*
 * Decides whether the disc in a job's drive may be written, going by its medium type and then by
 * the user ID in its preparer text. The steps build on each other: the TOC tells whether the disc
 * is blank, and only a disc that is not has its ISO header read for the preparer. A refusal
 * decided here sends its replies first, then ejects the disc and returns false.
 */
#include "recording/WriteProtection.h"

#include <cctype>
#include <string>

#include "config/Config.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Job.h"
#include "recording/MediumCheck.h"
#include "recording/MediumInspection.h"
#include "server/Options.h"

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 can be.
String upperCase(const String& text) {
  std::string out = text.str();
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return String(out);
}

}  // namespace

namespace protection {

bool isMediumOK(Job& job) {
  if (!mediumcheck::acceptForWriting(job)) return false;
  const Options& options = job.options;
  String found = job.medium.mediumType;
  if (!options.medium.isEmpty() && !found.equals(options.medium)) {
    job.reply("901", found);
    job.reply("901", String::tmp + options.medium + " expected, " + found + " found -> eject");
    inspection::eject(job);
    return false;
  }
  if (!config().getActiveBoolean(key::writeProtection)) return inspection::isMediumOK(job);

  theLog.write(5, "ServerPro::isMediumOK()");
  job.reply("HINT", "Medium detected. Reading TOC...");
  job.client.readTOC(job);
  if (job.medium.blank == 1) {
    theLog.write(5, "medium is blank");
    if (!options.rejectEmptyCD) return true;
    job.reply("902", "medium is blank -> eject");
    inspection::eject(job);
    return false;
  }

  theLog.write(5, "Medium not empty. Reading user ID...");
  job.reply("HINT", "Medium not empty. Reading user ID...");
  inspection::readISOHeader(job);
  String preparer = job.medium.preparer;
  static const String kPrefix = "Key: ";
  String upperPrefix = upperCase(kPrefix);
  // A preparer in capitals, "KEY: ABC, ...", is also recognised; the expected text is then raised
  // to capitals too, so the accept key "abc" matches it.
  bool upper = !preparer.startsWith(kPrefix.cString()) && preparer.startsWith(upperPrefix.cString());
  if (preparer.startsWith(kPrefix.cString()) || upper) {
    theLog.write(3, "medium has user ID");
    // The closing ", " marks the end of the key: without it the accept key "AB" would also match a
    // disc with "Key: ABC, ".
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
    // In "Key: ABC, x" the colon is at 3 and the comma at 8, so characters 5 to 7 give "ABC". For
    // a disc with another key id stays empty, and 905 names none.
    if (colon >= 0 && comma > colon && preparer.startsWith(own.cString())) id = preparer.substring(colon + 2, comma);
    job.reply("903", id);
    if (id.isEmpty())
      job.reply("905", "invalid user ID -> eject");
    else
      job.reply("905", String::tmp + "invalid user ID \"" + id + "\" -> eject");
    inspection::eject(job);
    return false;
  }

  theLog.write(3, "medium has no user ID");
  if (!options.rejectWithoutUserID) return true;
  job.reply("904", "no user ID -> eject");
  inspection::eject(job);
  return false;
}

}  // namespace protection
