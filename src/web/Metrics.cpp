/*
 * Writes the server's counters and gauges as text in the Prometheus exposition format. metricsText
 * declares one family after another on an Exposition, adds that family's samples straight after it
 * and finally takes the collected text. Drives and queue are each fetched once, so the families
 * built from them describe the same moment; the other figures are read as their turn comes.
 */
#include "web/Metrics.h"

#include "config/Config.h"
#include "queues/JobRegistry.h"
#include "status/Activity.h"
#include "status/Status.h"
#include "store/Store.h"

namespace api {
namespace {

// Collects the text in call order. family must come before the samples of its name, and the
// samples of one family must follow each other, as the format asks.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Labels come ready made, with their quotes and escapes, and without the braces, which are added
  // here. With none, the line is just the name, a blank and the value.
  void sample(const char* name, long long value, const std::string& labels = "") {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + std::to_string(value) + "\n";
  }
  // Moves the text out, so it has to be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // The line feed turns into a backslash and the letter n, and continue keeps the raw byte out,
    // which would break the sample line in two.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string metricsText() {
  Exposition e;
  e.family("ardserver_jobs_ended_total", "counter", "Recording jobs ended since start-up, by result.");
  for (JobState state : {JobState::kDone, JobState::kFailed, JobState::kCancelled})
    e.sample("ardserver_jobs_ended_total", jobs().endedCount(state),
             std::string("result=\"") + jobStateName(state) + "\"");
  e.family("ardserver_jobs_active", "gauge", "Recording jobs accepted and not ended.");
  e.sample("ardserver_jobs_active", static_cast<long long>(jobs().active().size()));
  e.family("ardserver_written_bytes_total", "counter", "Bytes written by successful job copies since start-up.");
  e.sample("ardserver_written_bytes_total", status().mbSinceStart() * 1024 * 1024);

  std::vector<DriveView> drives = driveViews();
  // These texts must match the ones driveViews puts in state. A drive in a state missing from this
  // list would show 0 on every line.
  static const char* const kStates[] = {"free",        "reserved", "waitingForMedium", "blanking",
                                        "makingImage", "writing",  "fixating",         "verifying",
                                        "reading",     "ejecting", "inspecting"};
  e.family("ardserver_drive_state", "gauge", "1 for the state each drive is in, 0 for the others.");
  for (const DriveView& d : drives)
    for (const char* state : kStates)
      e.sample("ardserver_drive_state", d.state == state ? 1 : 0,
               "drive=\"" + std::to_string(d.number) + "\",name=\"" + label(d.name) + "\",state=\"" + state + "\"");
  e.family("ardserver_drive_progress_percent", "gauge", "Progress of the step each busy drive is in.");
  // A drive without known progress gets no sample at all, as a 0 would read as a step just begun.
  for (const DriveView& d : drives)
    if (d.percent >= 0)
      e.sample("ardserver_drive_progress_percent", d.percent, "drive=\"" + std::to_string(d.number) + "\"");

  std::vector<QueueView> queue = queueViews();
  e.family("ardserver_queue_length", "gauge", "Jobs and sessions waiting, by what they wait for.");
  // Each reason gets its sample even when nobody waits, so a series drops to 0 and does not
  // vanish.
  for (const char* what : {"writer", "medium", "reservation", "spool"}) {
    long long n = 0;
    for (const QueueView& q : queue)
      if (q.waitsFor == what) ++n;
    e.sample("ardserver_queue_length", n, std::string("waits_for=\"") + what + "\"");
  }
  e.family("ardserver_uploads_held", "gauge", "Uploads held back while a writer burns.");
  e.sample("ardserver_uploads_held", static_cast<long long>(jobs().heldUploads().size()));

  // Without a store these three families are left out entirely, headers included.
  if (storeExists()) {
    Store& spool = store();
    e.family("ardserver_spool_used_bytes", "gauge", "Bytes the spool area's sessions take.");
    e.sample("ardserver_spool_used_bytes", static_cast<long long>(spool.sizeInKBytes()) * 1024);
    e.family("ardserver_spool_limit_bytes", "gauge", "The spool area's size limit.");
    e.sample("ardserver_spool_limit_bytes", static_cast<long long>(spool.maxSizeInKBytes()) * 1024);
    e.family("ardserver_spool_sessions", "gauge", "Session directories in the spool area.");
    e.sample("ardserver_spool_sessions", spool.sessionsTotal());
  }
  e.family("ardserver_connections_open", "gauge", "Open protocol connections.");
  e.sample("ardserver_connections_open", config().openConnections());
  e.family("ardserver_connections_max", "gauge", "The configured most open protocol connections.");
  e.sample("ardserver_connections_max", config().getActiveInt(key::maxOpenConnections));
  return e.take();
}

}  // namespace api
