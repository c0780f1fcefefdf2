/*
 * Fetches JSON documents from the server over HTTP and turns them into terminal text or progress
 * lines. apiCall makes the request and sorts the answer into a parsed document or an exception;
 * the table and text functions then work on such documents without touching the network. They
 * mostly read fields through small helpers that answer a missing or mistyped field with a default.
 * JobFollower keeps state between calls: it compares each look at a job with what it reported
 * before and returns only the changes.
 */
#include "WebApi.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "StatusPage.h"

namespace ardclient {
namespace {

// Empty for a missing key, a null or any other value that is no string, so callers need only one
// test. find gives end() when v is no object.
std::string str(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The default of -1 lets callers tell a missing number from a real 0. A fractional number is cut
// to its whole part.
long long num(const Json& v, const char* key, long long otherwise = -1) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<long long>() : otherwise;
}

// Keeps the fraction that num would cut; -1 stands for a missing number here too.
double real(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : -1;
}

// Hours appear only from 3600 seconds on: 185 gives 3:05 and 3725 gives 1:02:05. Callers rule out
// negative values first.
std::string clock(long long seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  return text;
}

// "2024-03-15T09:05:00+01:00" as the server's pages write it.
std::string when(const Json& v, const char* key) {
  std::string t = str(v, key);
  // The first 19 characters are date and time. The zone offset is cut, not applied, so the example
  // above gives 2024-03-15 09:05:00.
  if (t.size() < 19) return "-";
  t = t.substr(0, 19);
  t[10] = ' ';
  return t;
}

// Each optional part brings its own leading space, so a missing one leaves no gap: "writing 42%
// 12.5/700.0 MB 8.0x 1:30 left job 7".
std::string stateText(const Json& d) {
  std::string state = str(d, "state");
  static const std::pair<const char*, const char*> kWords[] = {{"waitingForMedium", "waiting for a medium"},
                                                               {"makingImage", "making image"}};
  // A state that is not in the list is shown as the server sent it.
  for (const auto& [word, text] : kWords)
    if (state == word) state = text;
  std::string text = state;
  long long percent = num(d, "percent");
  if (percent >= 0) text += " " + std::to_string(percent) + "%";
  long long done = num(d, "writtenBytes"), total = num(d, "totalBytes");
  // The first figure loses its last three characters, " MB", because the total carries the unit
  // for both: 13107200 of 734003200 bytes gives 12.5/700.0 MB.
  if (done >= 0 && total > 0) text += " " + mbText(done).substr(0, mbText(done).size() - 3) + "/" + mbText(total);
  double factor = real(d, "speedFactor");
  if (factor > 0) {
    char speed[32];
    std::snprintf(speed, sizeof speed, " %.1fx", factor);
    text += speed;
  }
  long long eta = num(d, "etaSeconds");
  if (eta > 0) text += " " + clock(eta) + " left";
  long long left = num(d, "reservationLeftSeconds");
  // Unlike the time left for the job, a reservation with 0 seconds left is still shown.
  if (left >= 0) text += " (" + clock(left) + " left)";
  long long job = num(d, "jobId");
  if (job > 0) text += " job " + std::to_string(job);
  std::string user = str(d, "user");
  if (job > 0 && !user.empty()) text += " " + user;
  return text;
}

std::string mediumText(const Json& d) {
  auto it = d.find("medium");
  // A missing medium, a null and any other value that is no object are treated alike.
  if (it == d.end() || !it->is_object()) return "no medium seen yet";
  const Json& m = *it;
  if (!m.value("present", false)) return "empty (" + when(m, "seenAt").substr(11) + ")";
  std::string text = str(m, "kind").empty() ? "?" : str(m, "kind");
  if (!str(m, "status").empty()) text += " " + str(m, "status");
  long long free = num(m, "freeBytes"), used = num(m, "usedBytes"), capacity = num(m, "capacityBytes");
  // Only one size is shown: the free space unless the medium is closed, else the used space, else
  // the capacity.
  if (free >= 0 && str(m, "status") != "closed")
    text += ", " + mbText(free) + " free";
  else if (used >= 0)
    text += ", " + mbText(used) + " used";
  else if (capacity >= 0)
    text += ", " + mbText(capacity);
  // The document can report a user ID without its text; then only its presence is told.
  if (m.value("hasUserId", false))
    text += str(m, "userId").empty() ? ", with a user ID" : ", user ID " + str(m, "userId");
  text += " (" + when(m, "seenAt").substr(11) + ")";
  return text;
}

// One row under the heading of jobsTable, so the column widths here and there must be changed
// together.
std::string jobLine(const Json& j) {
  char line[512];
  std::string user = str(j, "user").empty() ? "-" : str(j, "user");
  std::string copies = std::to_string(num(j, "copiesDone", 0)) + "/" + std::to_string(num(j, "copies", 1));
  std::string drives;
  if (auto it = j.find("drives"); it != j.end() && it->is_array())
    for (const Json& n : *it) drives += (drives.empty() ? "" : ",") + std::to_string(n.get<long long>());
  // With no drives listed, the drive that jobText calls "drive asked for" is shown with a question
  // mark: "2?".
  if (drives.empty() && num(j, "drive") > 0) drives = std::to_string(num(j, "drive")) + "?";
  std::snprintf(line, sizeof line, "%6lld  %-9s %-5s %-20s %-6s %-7s %-19s", num(j, "id", 0), str(j, "state").c_str(),
                str(j, "kind").c_str(), user.c_str(), copies.c_str(), drives.empty() ? "-" : drives.c_str(),
                when(j, "acceptedAt").c_str());
  // The result is added outside the fixed buffer, so the buffer does not limit its length. Without
  // a result, the padding of the last column is cut off again below.
  std::string text = line;
  if (!str(j, "result").empty()) text += "  " + str(j, "result");
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// stateText cuts three characters off the end of this text, so the unit must keep its length.
// 1572864 bytes give "1.5 MB".
std::string mbText(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

Json apiCall(const std::string& host, const std::string& port, const std::string& method, const std::string& path,
             Millis timeout, const std::string& what, const TlsOptions* tls) {
  HttpAnswer a = httpRequest(host, port, method, path, timeout, method == "POST" ? "Content-Length: 0\r\n" : "", tls);
  // With exceptions switched off, a body that is no JSON gives a discarded value instead of a
  // parse error.
  Json doc = Json::parse(a.body, nullptr, false);
  if (doc.is_discarded()) {
    // The body is judged before the status: a 404 with a JSON body is the API's own error and ends
    // as ServerError below, while one without JSON means that there is no API.
    if (a.status == 404 || a.status == 501)
      throw ApiUnavailable("the server has no web API (it is older than this ardburn)");
    throw ConnectionError(path + ": the server's answer is no JSON (" + a.statusLine + ")");
  }
  if (a.status >= 200 && a.status < 300) return doc;
  // The status line is the message when the document holds no error object.
  std::string message = a.statusLine;
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) message = str(doc["error"], "message");
  throw ServerError(what, message);
}

// Works in two passes, because the column widths are known only once the texts of all rows exist.
// The medium comes last and needs no padding.
std::string driveTable(const Json& drives) {
  struct Row {
    std::string number, name, state, writes, medium;
  };
  std::vector<Row> rows;
  for (const Json& d : drives) {
    Row r;
    r.number = std::to_string(num(d, "number", 0));
    r.name = str(d, "name");
    r.state = stateText(d);
    // A drive without the field counts as one with an empty list and is shown as "(reads only)".
    for (const Json& k : d.value("writes", Json::array()))
      r.writes += (r.writes.empty() ? "" : ", ") + k.get<std::string>();
    if (r.writes.empty()) r.writes = "(reads only)";
    r.medium = mediumText(d);
    rows.push_back(std::move(r));
  }
  size_t nameWidth = 0, stateWidth = 0, writesWidth = 0;
  for (const Row& r : rows) {
    nameWidth = std::max(nameWidth, r.name.size());
    stateWidth = std::max(stateWidth, r.state.size());
    writesWidth = std::max(writesWidth, r.writes.size());
  }
  std::string text;
  for (Row& r : rows) {
    r.name.resize(nameWidth, ' ');
    r.state.resize(stateWidth, ' ');
    r.writes.resize(writesWidth, ' ');
    text += r.number + "  " + r.name + "  " + r.state + "  " + r.writes + "  " + r.medium + "\n";
  }
  return text;
}

std::string jobsTable(const Json& doc) {
  std::string text;
  char head[256];
  std::snprintf(head, sizeof head, "%6s  %-9s %-5s %-20s %-6s %-7s %-19s  %s", "JOB", "STATE", "KIND", "USER", "COPIES",
                "DRIVES", "ACCEPTED", "RESULT");
  Json active = doc.value("active", Json::array());
  Json ended = doc.value("ended", Json::array());
  if (active.empty() && ended.empty()) return "no jobs since the server started\n";
  text += head;
  while (text.back() == ' ') text.pop_back();
  text += "\n";
  for (const Json& j : active) text += jobLine(j) + "\n";
  int shown = 0;
  // Only the first ten are listed, in the order the server gives them.
  for (const Json& j : ended)
    if (shown++ < 10) text += jobLine(j) + "\n";
  Json queue = doc.value("queue", Json::array());
  if (!queue.empty()) {
    text += "queue:\n";
    for (const Json& q : queue) {
      // A word without a branch of its own is put into the text as it is: "drive" with the medium
      // "CD-R" would give "a drive (CD-R)".
      std::string what = str(q, "waitsFor");
      if (what == "medium")
        what = "a " + str(q, "medium") + " in drive " + std::to_string(num(q, "drive", 0));
      else if (what == "reservation")
        what = "a reservation to end";
      else if (what == "spool")
        what = "room in the spool";
      else
        what = "a " + what + (str(q, "medium").empty() ? "" : " (" + str(q, "medium") + ")");
      // An entry without a job number is named by its kind.
      std::string job = num(q, "jobId") > 0 ? "job " + std::to_string(num(q, "jobId")) : str(q, "kind");
      std::string user = str(q, "user").empty() ? "" : " " + str(q, "user");
      text += "  " + std::to_string(num(q, "rank", 0)) + "  " + job + user + " waits for " + what + " since " +
              when(q, "since") + "\n";
    }
  }
  return text;
}

std::string jobText(const Json& j) {
  std::string text = "job " + std::to_string(num(j, "id", 0)) + ": " + str(j, "kind") + ", " + str(j, "state");
  if (!str(j, "result").empty() && str(j, "result") != "OK") text += ": " + str(j, "result");
  text += "\n";
  // Leaves out empty values and the "-" that when gives for a missing time, so a job without
  // endedAt has no "ended" line.
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty() && value != "-") text += std::string("  ") + name + ": " + value + "\n";
  };
  field("user", str(j, "user"));
  field("session", str(j, "session"));
  field("medium", str(j, "medium"));
  if (num(j, "copies") > 0)
    field("copies", std::to_string(num(j, "copiesDone", 0)) + " of " + std::to_string(num(j, "copies")) + " made");
  if (num(j, "drive") > 0) field("drive asked for", std::to_string(num(j, "drive")));
  if (num(j, "sizeBytes") > 0) field("size", mbText(num(j, "sizeBytes")));
  field("accepted", when(j, "acceptedAt"));
  field("started", when(j, "startedAt"));
  field("ended", when(j, "endedAt"));
  if (j.value("cancelRequested", false)) field("cancel", "asked for");
  if (str(j, "source") == "history") text += "  (from the server's history: the rest is not known any more)\n";
  return text;
}

// Expects the looks in the order they were made, since each is compared with the members left by
// the one before. An ended job returns early, without a look at queue or drives.
std::vector<Line> JobFollower::look(const Json& job, const Json& drives, const Json& queue) {
  std::vector<Line> lines;
  std::string state = str(job, "state");
  if (state == "done" || state == "failed" || state == "cancelled") {
    // Brings a display that stopped at, say, 97 up to 100, since the last looks can miss the end.
    // Nothing is added when no percentage was reported in the last step.
    if (percent_ >= 0 && percent_ < 100 && state == "done") lines.push_back({"HINT", "percentDone 100"});
    ended_ = state;
    result_ = str(job, "result");
    return lines;
  }
  for (const Json& q : queue) {
    // A wait for a medium is told by the drive part below, which can name the drive.
    if (num(q, "jobId") != jobId_ || str(q, "waitsFor") == "medium") continue;
    int rank = static_cast<int>(num(q, "rank", 0));
    // rank_ starts at -1, so the first rank is reported even when it is 0.
    if (rank != rank_) lines.push_back({"HINT", "rank " + std::to_string(rank)});
    rank_ = rank;
  }
  const Json* drive = nullptr;
  for (const Json& d : drives)
    if (num(d, "jobId") == jobId_) {
      drive = &d;
      break;
    }
  // While no drive names this job, the last drive state and percentage are kept for the next look.
  if (!drive) return lines;
  std::string now = str(*drive, "state");
  if (now != state_) {
    if (now == "waitingForMedium" && !waitingTold_) {
      std::string medium = str(job, "medium").empty() ? "CD-R" : str(job, "medium");
      lines.push_back({"INFO", "waiting for a " + medium + " in drive " + std::to_string(num(*drive, "number", 0)) +
                                   " (" + str(*drive, "name") + ")"});
      // Never reset, so the request for a medium is told once per follower, even when the drive
      // comes back to this state.
      waitingTold_ = true;
    } else if (now == "makingImage") {
      lines.push_back({"HINT", "making image"});
    } else if (now == "writing" || now == "blanking") {
      lines.push_back({"HINT", "cdrecord started"});
    } else if (now == "fixating") {
      lines.push_back({"HINT", "fixating"});
    } else if (now == "verifying") {
      lines.push_back({"HINT", "verifying"});
    }
    if (state_ == "waitingForMedium" && now != "waitingForMedium") lines.push_back({"HINT", "CD detected"});
    state_ = now;
    // Each step counts its own percentage. Without the reset, a new step starting at the figure
    // last reported would not show it.
    percent_ = -1;
  }
  long long percent = num(*drive, "percent");
  if (percent >= 0 && percent != percent_) {
    lines.push_back({"HINT", "percentDone " + std::to_string(percent)});
    percent_ = static_cast<int>(percent);
  }
  return lines;
}

}  // namespace ardclient
