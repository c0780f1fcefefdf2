/*
 * Builds SCSI command blocks and sense triples and prints them as a trace. A caller takes a
 * command from one of the cmd functions, pairs it with a sense constant when the command is to
 * fail, and hands both to printScsi. That function gathers the whole report in one string and
 * writes it through err. No state is kept between calls.
 */
#include "Scsi.h"

#include "Sys.h"

namespace sim {

const Sense kSenseNoMediumTrayClosed{0x2, 0x3A, 0x01, "medium not present - tray closed"};
const Sense kSenseNoMediumTrayOpen{0x2, 0x3A, 0x02, "medium not present - tray open"};
const Sense kSenseBecomingReady{0x2, 0x04, 0x01, "logical unit is in process of becoming ready"};
const Sense kSenseWriteError{0x3, 0x0C, 0x00, "write error"};
const Sense kSenseOutOfRange{0x5, 0x21, 0x00, "logical block address out of range"};
const Sense kSenseInvalidAddress{0x5, 0x21, 0x02, "invalid address for write"};
const Sense kSenseInvalidField{0x5, 0x24, 0x00, "invalid field in cdb"};
const Sense kSenseIncompatibleFormat{0x5, 0x30, 0x05, "cannot write medium - incompatible format"};

const char* senseKeyText(int key) {
  switch (key) {
    case 0x0: return "No Additional Sense";
    case 0x1: return "Recovered Error";
    case 0x2: return "Not Ready";
    case 0x3: return "Medium Error";
    case 0x4: return "Hardware Error";
    case 0x5: return "Illegal Request";
    case 0x6: return "Unit Attention";
    case 0x7: return "Data Protect";
    case 0x8: return "Blank Check";
  }
  return "Reserved";
}

ScsiCommand cmdTestUnitReady() { return {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 40}; }

ScsiCommand cmdInquiry() { return {"inquiry", {0x12, 0, 0, 0, 0x24, 0}, 40}; }

ScsiCommand cmdReadToc(int format) {
  // Byte 8 is the allocation length: 12 bytes for format 1 and otherwise 4, which covers just the
  // response header.
  return {"read toc", {0x43, 0, format, 0, 0, 0, 0, 0, format == 1 ? 0x0C : 0x04, 0}, 40};
}

ScsiCommand cmdWrite(long block, int count) {
  // Block and count go in high byte first: block 0x012345 with count 31 gives 2A 00 00 01 23 45 00
  // 00 1F 00. Only the low 16 bits of count fit.
  return {"write_g1",
          {0x2A, 0, static_cast<int>(block >> 24 & 0xFF), static_cast<int>(block >> 16 & 0xFF),
           static_cast<int>(block >> 8 & 0xFF), static_cast<int>(block & 0xFF), 0, count >> 8 & 0xFF, count & 0xFF, 0},
          40};
}

// The long timeout allows for a full erase, which can take many minutes.
ScsiCommand cmdBlank(int type) { return {"blank", {0xA1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9600}; }

void printScsi(const char* program, const ScsiTarget& where, const ScsiCommand& cmd, const std::optional<Sense>& sense,
               bool trace, bool reportError) {
  std::string cdb;
  for (int b : cmd.cdb) cdb += format(" %02X", b);
  std::string text;
  if (trace)
    text += format("Executing '%s' command on Bus %d Target %d, Lun %d timeout %ds\n", cmd.name, where.bus,
                   where.target, where.lun, cmd.timeout);
  if (sense && reportError) text += format("%s: Input/output error. %s: scsi sendcmd: no error\n", program, cmd.name);
  if (trace || sense) text += "CDB: " + cdb + "\n";
  if (sense) {
    text += "status: 0x2 (CHECK CONDITION)\n";
    // This is the fixed sense format: the key sits in byte 2, code and qualifier in bytes 12 and
    // 13.
    text += format("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", sense->key, sense->code,
                   sense->qual);
    text += format("Sense Key: 0x%X %s, Segment 0\n", sense->key, senseKeyText(sense->key));
    text += format("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense->code, sense->qual, sense->text);
    text += "Sense flags: Blk 0 (not valid) \n";
  }
  // The time shown is not measured: 0.001s with sense data, 0.000s without.
  if (trace || sense) text += format("cmd finished after 0.%03ds timeout %ds\n", sense ? 1 : 0, cmd.timeout);
  err(text);
}

}  // namespace sim
