// SCSI command traces in the form cdrecord prints them: the command block
// ("CDB:"), the sense data of a failing command ("Sense Key:", "Sense
// Code: ... (text)") and the completion line. All go to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Sense {
  int key;
  int code;
  int qual;
  const char* text;  // the additional sense text cdrecord prints in parentheses
};

extern const Sense kSenseNoMediumTrayClosed;
extern const Sense kSenseNoMediumTrayOpen;
extern const Sense kSenseBecomingReady;
extern const Sense kSenseWriteError;
extern const Sense kSenseOutOfRange;
extern const Sense kSenseInvalidAddress;
extern const Sense kSenseInvalidField;
extern const Sense kSenseIncompatibleFormat;

const char* senseKeyText(int key);

struct ScsiCommand {
  const char* name;  // "test unit ready", "write_g1", ...
  std::vector<int> cdb;
  int timeout = 40;
};

// The command blocks the lab's cdrecord traces.
ScsiCommand cmdTestUnitReady();
ScsiCommand cmdInquiry();
ScsiCommand cmdReadToc(int format);
ScsiCommand cmdWrite(long block, int count);
ScsiCommand cmdBlank(int type);

struct ScsiTarget {
  int bus = 0, target = 0, lun = 0;
};

// Prints one command as cdrecord does. trace: the -V form ("Executing ..."
// and the completion line for every command); reportError: the error
// message of a command that is not silenced ("<program>: Input/output
// error. <name>: scsi sendcmd: no error").
void printScsi(const char* program, const ScsiTarget& where, const ScsiCommand& cmd, const std::optional<Sense>& sense,
               bool trace, bool reportError);

}  // namespace sim
