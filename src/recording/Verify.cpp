/*
 * Compares a finished disc with its source by running ARDverify and relaying its output. The
 * source is the session's first track or, without a session, the reader's device. The disc is
 * reloaded if needed, then each line becomes a reply, and progress lines also update the writer's
 * percent. Errors and the exit status are judged only after the output ends.
 */
#include "recording/Verify.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "queues/WriterTable.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "recording/ToolWatch.h"
#include "server/Options.h"

namespace verification {

void verify(Job& job) {
  theLog.write(3, "Server::verify()");
  // Nothing was really written.
  if (steps::laserOff(job.options)) return;

  bool session = !job.client.sessionPath().isEmpty();
  String first = steps::firstTrack(job);
  bool dataProject = session && isDirectory(first.str());
  if (session && !dataProject && !first.contains(".iso")) return;

  WriterState& w = job.writer;
  Writer writer = job.drive();
  w.percent = 0;
  w.state = kVerifying;
  job.reply("HINT", "verifying");

  // The drive must read the new disc afresh, unless it just reloaded the
  // tray itself. Copy workers of the job share the flag.
  if (std::atomic_ref<int>(job.trayReload).exchange(1) != 0) {
    inspection::eject(job);
    inspection::load(job);
  }

  int readingSpeed = config().getActiveInt(IntKey((String::tmp + writer.key + ".CD").cString()));
  Process ardverify(config().getProgramPath("verify"));
  if (readingSpeed > 0) ardverify.addArg("maxSpeed=%d", readingSpeed);
  ardverify.addArg(session ? first : config().writer(job.readerIndex).rawDevice);
  ardverify.addArg(writer.rawDevice);
  ardverify.logArgs();
  ardverify.setOutputLog(job.client.nextToolLogName().cString());
  ardverify.start();
  steps::watchTool(job, ardverify, "ARDverify");

  int errors = 0;
  bool cancelled = false;
  String lastMessage;
  while (const char* line = ardverify.readLine()) {
    if (*line) job.reply("ARDverify", "%s", line);
    int mb = 0;
    int percentShown = 0;
    // The tool's own percentage only helps to recognise the line; the one sent is worked out from
    // the medium.
    if (std::sscanf(line, "%d MB, %d", &mb, &percentShown) == 2) {
      int percent = verifyPercent(mb, w.medium);
      job.reply("HINT", "%s %d", "percentDone", percent);
      w.percent = percent;
    } else {
      // Progress lines do not overwrite this, so a failing run ends with the tool's last real
      // message.
      lastMessage = line;
      if (std::strncmp(line, "error:", 6) == 0) {
        ++errors;
        if (config().logLevel() <= 4) theLog.write(2, String::tmp + line);
      }
    }
    // Cancelled once; reading goes on until the output ends.
    if (!cancelled && job.client.stepCancelled()) {
      theLog.write(5, "cancelling ARDverify...");
      ardverify.cancel();
      cancelled = true;
    }
  }
  // Checked before the cancel, so errors already found in a data project still fail the step. For
  // other sources the exit status decides.
  if (errors > 0 && dataProject) throw Exception(String::tmp + errors + " verify errors");
  if (cancelled) return;
  if (ardverify.getResult() != 0) throw Exception(lastMessage);
}

}  // namespace verification
