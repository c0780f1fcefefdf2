/*
 * Attaches a StallWatch to a tool and lengthens its limit for silent phases. The watch reports
 * progress to the writer's entry and asks there for stop requests; silentPhase does nothing for a
 * tool without a watch.
 */
#include "recording/ToolWatch.h"

#include <algorithm>
#include <memory>

#include "config/Config.h"
#include "core/Process.h"
#include "core/StallWatch.h"
#include "queues/WriterProgress.h"
#include "recording/Job.h"

namespace {

// A silent phase may last this many times the ordinary bound.
constexpr int kSilentPhaseFactor = 3;

}  // namespace

namespace steps {

void watchTool(Job& job, Process& tool, const char* name) {
  int writer = job.writerIndex;
  // A stop left from an earlier tool must not end this one.
  writerprogress::clearStop(writer);
  writerprogress::noteProgress(writer);
  auto watch = std::make_unique<StallWatch>(String(name), config().getActiveInt(key::toolStallTimeout));
  // The callbacks copy the index, so they hold no reference to the job.
  watch->onProgress = [writer] { writerprogress::noteProgress(writer); };
  watch->stopRequested = [writer] { return writerprogress::stopRequested(writer); };
  tool.watchProgress(std::move(watch));
}

void silentPhase(Process& tool) { silentPhase(tool, 0); }

void silentPhase(Process& tool, long long expectedSeconds) {
  StallWatch* watch = tool.progressWatch();
  if (!watch) return;
  int ordinary = config().getActiveInt(key::toolStallTimeout);
  if (ordinary <= 0) return;
  // With 600 configured and 1450 expected: max(1800, 2900) = 2900. The limit is only ever raised.
  long long bound = std::max<long long>(static_cast<long long>(ordinary) * kSilentPhaseFactor, 2 * expectedSeconds);
  if (bound > watch->limit()) watch->setLimit(static_cast<int>(std::min<long long>(bound, 1 << 30)));
  watch->noteProgress();
}

}  // namespace steps
