// What is in the job's writer: a disc at all, its ATIP, where a further
// session would start, its table of contents and the preparer of its last
// session; and the tray. Each question is one short cdrecord (or
// ARDverify) run whose findings go into the job's medium info.
#pragma once

class Job;

namespace inspection {

// 0 when a disc is in the drive, 1 when none is (after up to 20 rounds
// while the drive becomes ready); openTray: a closed empty tray is opened
// for the user.
int noDisc(Job& job, bool openTray);
// cdrecord "-atip": the medium info's block counts and erasable flag.
void atipQuery(Job& job);
// cdrecord "-msinfo": the start of the last session and the next writable
// block (HINT "msinfo" in kilobytes). Throws "invalid session offset", or
// "cannot read the multi-session information of the disc: ..." when a
// disc with sessions gives no numbers.
void msinfoQuery(Job& job);
// cdrecord "-toc": the blank flag and the drive's burn-free support.
void readTOC(Job& job);
// The same, also noting where the last session starts; the blank flag of
// a DVD is left as the medium check found it.
void readTOCWithLastSession(Job& job);
// ARDverify "-readISOHeader": the preparer of the last session.
void readISOHeader(Job& job);
// Without medium user IDs: a written disc is refused (and ejected) when the
// client rejects discs without a user ID.
bool isMediumOK(Job& job);
// Opens the tray (unless it is open and empty already) or closes it;
// nothing when the job does not hold its writer.
void eject(Job& job);
void load(Job& job);
// Opens the tray of the copy's reading drive.
void ejectReader(Job& job);

}  // namespace inspection
