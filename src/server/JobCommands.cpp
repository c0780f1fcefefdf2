// The numbered recording jobs of a connection, and the commands about
// them that today's clients never send: setWriter (a job takes one drive
// only) and cancelJob (cancel a job from another connection).
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/JobRegistry.h"
#include "queues/WriterWait.h"
#include "server/Server.h"
#include "store/Session.h"

namespace {

// The accounts the setting "administrators" names (blanks or commas
// between them).
bool isAdministrator(const String& user) {
  std::string list;
  try {
    list = config().getActiveValue(key::administrators).str();
  } catch (const Exception&) {
    return false;
  }
  for (char& c : list)
    if (c == ',') c = ' ';
  std::istringstream words(list);
  for (std::string name; words >> name;)
    if (name == user.str()) return true;
  return false;
}

}  // namespace

void Server::runJob(JobKind kind, const std::function<void()>& body) {
  JobRecord job;
  job.kind = kind;
  job.connectionNo = connectionNo;
  job.user = userId.str();
  job.loggedIn = loggedIn();
  job.client = (String::tmp + clientHost + "@" + peerName).str();
  job.visit = visitKey.str();
  if (kind == JobKind::kBurn && session) {
    job.session = sessionId.str();
    job.sizeBytes = static_cast<long long>(session->sizeInKBytes()) * 1024;
  }
  job.medium = options.medium.get().str();
  job.copies = kind == JobKind::kBlank ? 1 : static_cast<int>(options.copies);
  job.drive = options.writer;
  job.offline = options.burnOffline || line.find("offline") != std::string::npos;
  long long id = jobs().accept(job);
  Log::JobTag tag(id);
  theLog.write(3, String::tmp + "job " + id + " accepted: " + jobKindName(kind) +
                      (job.session.empty() ? String() : String::tmp + " of session " + job.session.c_str()) + " for " +
                      userId + (job.drive > 0 ? String::tmp + " on drive " + job.drive : String()));
  // Only clients that asked for the newer protocol hear of the number.
  if (options.protocol >= kJobProtocol) replyLine("HINT", "job %lld", id);
  clearJobCancelled(connectionNo);
  try {
    body();
  } catch (...) {
    String message = messageOf(std::current_exception());
    jobs().finish(id, message.str());
    clearJobCancelled(connectionNo);
    theLog.write(3, String::tmp + "job " + id + " ended: " + message);
    throw;
  }
  jobs().finish(id, "OK");
  clearJobCancelled(connectionNo);
  theLog.write(3, String::tmp + "job " + id + " done");
}

void Server::finishJob(const String& result) { jobs().finish(jobs().currentOf(connectionNo), result.str()); }

void Server::cmdSetWriter() {
  long long n = number(0, "setWriter <drive>");
  int drives = static_cast<int>(config().writers().size());
  if (n < 0 || n > drives) throw Exception(String::tmp + "no drive " + args[0].c_str());
  options.writer = static_cast<int>(n);
  replyOK("%s", "");
}

void Server::cmdCancelJob() {
  long long id = number(0, "cancelJob <job>");
  std::optional<JobRecord> job = id > 0 ? jobs().find(id) : std::nullopt;
  if (!job) throw Exception(String::tmp + "no job " + args[0].c_str());
  if (job->endedAt != 0) throw Exception(String::tmp + "job " + id + " has ended");
  // As with the protocol's own cancel, only the job's owner may stop it:
  // a logged-in user its own jobs (an identity can be claimed by anyone),
  // an administrator's account every job.
  bool own = loggedIn() && job->loggedIn && job->user == userId.str();
  // A web visit's jobs are its own on any of its connections, also when
  // it works anonymously (no network client can claim a visit).
  if (!visitKey.isEmpty() && job->visit == visitKey.str()) own = true;
  bool admin = loggedIn() && isAdministrator(userId);
  if (!own && !admin) {
    theLog.write(2, String::tmp + "cancelJob " + id + " refused for " + userId + " (job of " + job->user.c_str() + ")");
    throw Exception(String::tmp + "job " + id + " is not yours");
  }
  if (!jobs().requestCancel(id, userId.str())) throw Exception(String::tmp + "job " + id + " has ended");
  // The job's copy workers look at this mark; its connection at the
  // registry's.
  markJobCancelled(job->connectionNo);
  theLog.write(2, String::tmp + "job " + id + " cancelled by " + userId + (admin && !own ? " (administrator)" : ""));
  replyOK("cancelling job %lld", id);
}
