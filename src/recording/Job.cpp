/*
 * Binds a recording step to one writer's record in the writer table, so findings about the medium
 * land in that shared record, not in a copy.
 */
#include "recording/Job.h"

#include <cstdarg>
#include <cstdio>

#include "config/Config.h"
#include "queues/WriterTable.h"

Job::Job(JobClient& client, Options& options, int writerIndex, int connectionNo, int& trayReload)
    : client(client),
      options(options),
      writerIndex(writerIndex),
      writer(writerTable().at(writerIndex)),
      medium(writer.medium),
      connectionNo(connectionNo),
      trayReload(trayReload) {}

Writer Job::drive() const { return config().writer(writerIndex); }

bool Job::holdsWriter() const { return connectionNo != 0 && writer.ownerConnection.load() == connectionNo; }

void Job::reply(const char* name, const char* fmt, ...) const {
  // Longer text is cut to 8191 characters, since vsnprintf keeps room for the closing zero.
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  client.replyLine(name, String(buf));
}
