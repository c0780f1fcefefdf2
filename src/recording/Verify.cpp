// Comparing a written disc with its source through ARDverify.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "queues/WriterTable.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "server/Server.h"

void Server::verify() {
  theLog.write(3, "Server::verify()");
  // Nothing was really written.
  if (options.laserOff || !config().laser()) return;

  String first = steps::firstTrack(*this);
  bool dataProject = session && isDirectory(first.str());
  if (session && !dataProject && !first.contains(".iso")) return;

  WriterState& w = steps::writer();
  Writer writer = steps::writerConfig();
  w.percent = 0;
  w.state = kVerifying;
  replyLine("HINT", "verifying");

  // The drive must read the new disc afresh, unless it just reloaded the
  // tray itself. Copy workers of the job share the flag.
  if (std::atomic_ref<int>(trayReload).exchange(1) != 0) {
    eject();
    load();
  }

  int readingSpeed = config().getActiveInt((String::tmp + writer.key + ".CD").cString());
  Process ardverify(config().getProgramPath("verify"));
  if (readingSpeed > 0) ardverify.addArg("maxSpeed=%d", readingSpeed);
  ardverify.addArg(session ? first : config().writer(readerIndex).rawDevice);
  ardverify.addArg(writer.rawDevice);
  ardverify.logArgs();
  ardverify.setOutputLog(nextToolLogName().cString());
  ardverify.start();

  int errors = 0;
  bool cancelled = false;
  String lastMessage;
  while (const char* line = ardverify.readLine()) {
    if (*line) replyLine("ARDverify", "%s", line);
    int mb = 0;
    int percentShown = 0;
    if (std::sscanf(line, "%d MB, %d", &mb, &percentShown) == 2) {
      int percent = verifyPercent(mb, w.medium);
      replyLine("HINT", "%s %d", "percentDone", percent);
      w.percent = percent;
    } else {
      lastMessage = line;
      if (std::strncmp(line, "error:", 6) == 0) {
        ++errors;
        if (config().logLevel() <= 4) theLog.write(2, String::tmp + line);
      }
    }
    if (!cancelled && isCommandCancelled()) {
      theLog.write(5, "cancelling ARDverify...");
      ardverify.cancel();
      cancelled = true;
    }
  }
  if (errors > 0 && dataProject) throw Exception(String::tmp + errors + " verify errors");
  if (cancelled) return;
  if (ardverify.getResult() != 0) throw Exception(lastMessage);
}
