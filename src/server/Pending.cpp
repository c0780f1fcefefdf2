// Weak placeholders for operations whose subsystems are still being built;
// each real definition overrides its placeholder at link time. This file
// goes away once every subsystem has landed.
#include "core/Exception.h"
#include "recording/ServerPro.h"
#include "status/Statistics.h"
#include "web/HTTPServer.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"

// The message is joined by literal concatenation, so what must be a string literal; a variable
// would not compile.
#define ARD_PENDING(what) throw Exception(what " is not available in this build")
// The linker prefers an ordinary definition to a weak one and reports no duplicate. Without the
// attribute, each operation defined elsewhere as well would break the link.
#define WEAK __attribute__((weak))

WEAK bool Server::isMediumOK() { ARD_PENDING("isMediumOK"); }
WEAK void Server::putFileContinue(long long) { ARD_PENDING("putFileContinue"); }
WEAK void Server::putFileEnd(int, long long) { ARD_PENDING("putFileEnd"); }
WEAK void Server::putFileStart(const char*, const char*) { ARD_PENDING("putFileStart"); }
WEAK void Server::readTOC() { ARD_PENDING("readTOC"); }
// The text names the activity, not the function: a call through DVDplusRW::run_cdrecordBlank below
// ends here too and reports "blanking is not available in this build".
WEAK void Server::run_cdrecordBlank(const char*) { ARD_PENDING("blanking"); }

// Server.cpp has the ordinary definition, which deletes the session; this empty body counts only
// in a program linked without it.
WEAK void SessionCloser::operator()(Session*) const {}
// The throwing handlers send nothing themselves and leave openCommands alone, so the command's
// final reply is still owed when the exception leaves them.
WEAK void Server::cmdNewSession() { ARD_PENDING("newSession"); }
WEAK void Server::cmdOpenSession() { ARD_PENDING("openSession"); }
WEAK void Server::cmdCloseSession() { ARD_PENDING("closeSession"); }
WEAK void Server::cmdGetSessionInfo() { ARD_PENDING("getSessionInfo"); }
WEAK void Server::cmdListSessions() { ARD_PENDING("listSessions"); }
// Gives the same text as Server::putFileStart above, so the message alone does not tell which of
// the two was reached.
WEAK void Server::cmdPutFileStart() { ARD_PENDING("putFileStart"); }
WEAK void Server::cmdPutFileContinue() { ARD_PENDING("putFileContinue"); }
WEAK void Server::cmdPutFileEnd() { ARD_PENDING("putFileEnd"); }
WEAK void Server::cmdPutFile() { ARD_PENDING("putFile"); }
WEAK void Server::cmdMkdir() { ARD_PENDING("mkdir"); }
WEAK void Server::cmdRemove() { ARD_PENDING("remove"); }
WEAK void Server::cmdPutTrack() { ARD_PENDING("putTrack"); }
WEAK void Server::cmdLinkFile() { ARD_PENDING("linkFile"); }
WEAK void Server::cmdLinkTrack() { ARD_PENDING("linkTrack"); }
WEAK void Server::cmdList() { ARD_PENDING("list"); }
WEAK void Server::cmdStat() { ARD_PENDING("stat"); }
WEAK void Server::cmdListProjects() { ARD_PENDING("listProjects"); }
WEAK void Server::cmdSaveProject() { ARD_PENDING("saveProject"); }
WEAK void Server::cmdLoadProject() { ARD_PENDING("loadProject"); }
// This and removeAutoSession return quietly because Server::releaseSession calls them from the
// destructor. closeProjectFile is called outside the try block there, so an exception from it
// would end the process.
WEAK void Server::closeProjectFile() {}
WEAK void Server::removeAutoSession() {}
// Server.cpp defines this handler, cmdBurnCopy and cmdBlank as ordinary functions that throw "not
// supported", and those win over the placeholders.
WEAK void Server::cmdBurnSession() { ARD_PENDING("burnSession"); }
WEAK void Server::cmdBurnCopy() { ARD_PENDING("burnCopy"); }
WEAK void Server::cmdBlank() { ARD_PENDING("blank"); }

// The Server:: prefix makes this a direct call of the base version. Without it the virtual call
// would come back to the override and recurse without end. The ServerPro forwarders below depend
// on the same prefix.
WEAK void DVDplusRW::checkMediumType(const char* medium) { Server::checkMediumType(medium); }
WEAK void DVDplusRW::run_cdrecordBlank(const char* mode) { Server::run_cdrecordBlank(mode); }
WEAK void DVDplusRW::writeDVD() {}
// Even as a placeholder this destroys the members and then runs the base destructors, so the
// closing steps in Server::~Server still take place.
WEAK ServerPro::~ServerPro() = default;
WEAK String ServerPro::decoratePreparer(const String& preparer) { return preparer; }
WEAK bool ServerPro::isMediumOK() { return Server::isMediumOK(); }
WEAK void ServerPro::putFileContinue(long long size) { Server::putFileContinue(size); }
WEAK void ServerPro::putFileEnd(int mode, long long time) { Server::putFileEnd(mode, time); }
WEAK void ServerPro::putFileStart(const char* name, const char* path) { Server::putFileStart(name, path); }
WEAK void ServerPro::readTOC() { Server::readTOC(); }
WEAK void ServerPro::setDefaults() { Server::setDefaults(); }
WEAK void ServerPro::idle() {}

// Throwing takes the place of a return value, so no caller goes on with an invented writer index.
WEAK int Server::waitForWriter(int, const char*, int) { ARD_PENDING("waiting for a writer"); }
WEAK int Server::waitForReader(int) { ARD_PENDING("waiting for a reader"); }
WEAK void Server::reservation() { ARD_PENDING("reservation"); }
// Nothing to give back: waitForWriter above throws before any writer is claimed.
WEAK void Server::releaseWriter(int) {}
WEAK void Server::insertMediumPrompt() {}
// Answers 1 for either argument, without asking a drive.
WEAK int Server::noDisc(bool) { return 1; }
WEAK void Server::atipQuery() {}
WEAK void Server::msinfoQuery() {}
WEAK void Server::readISOHeader() {}
WEAK void Server::eject() {}
WEAK void Server::ejectReader() {}
WEAK void Server::load() {}
WEAK void Server::run_mkisofs() { ARD_PENDING("mkisofs"); }
WEAK void Server::startMkisofs(Process&, bool) { ARD_PENDING("mkisofs"); }
WEAK void Server::run_cdrecord2() { ARD_PENDING("cdrecord"); }
WEAK void Server::writeCD() { ARD_PENDING("cdrecord"); }
WEAK void Server::releaseImage() {}
WEAK void Server::run_cdrecordCopy() { ARD_PENDING("copying"); }
WEAK void Server::run_cdrdaoCopy() { ARD_PENDING("copying"); }
WEAK void Server::verify() { ARD_PENDING("verification"); }
WEAK WriterState& Server::myWriter() { return writerTable().ofCaller(); }
WEAK int Server::myWriterIndex() const { return writerTable().indexOfCaller(); }
// Returns a reference into the table entry, not a copy: changes made through it are seen by
// whoever reads the medium of that entry through myWriter.
WEAK MediumInfo& Server::myMedium() { return writerTable().ofCaller().medium; }
WEAK void Server::workerJob(int) { ARD_PENDING("burning"); }
WEAK void Server::copiesLoop(int, int) { ARD_PENDING("burning"); }
// Gives callers a printable text instead of an exception, so a line that names the job can still
// be put together.
WEAK String Server::jobKind() const { return "?"; }
WEAK void DVDplusRW::run_DVDplusRW_format(bool) { ARD_PENDING("formatting"); }
WEAK void DVDplusRW::run_DVDplusRW_mediainfo() {}
WEAK void DVDplusRW::growisofsWrite() { ARD_PENDING("growisofs"); }
WEAK void rebuildWriterQueues() {}

WEAK void HTTPServer::run() { ARD_PENDING("the web server"); }

namespace statistics {
WEAK void writeConnectionLine(const Server&) {}
WEAK void writeSessionLine(const Server&, const String&, const String&) {}
WEAK void load() {}
}  // namespace statistics
