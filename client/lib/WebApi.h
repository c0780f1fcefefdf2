// The server's web API (/api/v1/..., see docs/api.md) as ardburn reads it,
// and the texts ardburn makes of its documents: the drive table, the job
// list, one job, and the progress lines that follow a job from outside.
//
// Plain functions; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Connection.h"
#include "Reply.h"

namespace ardclient {

using Json = nlohmann::json;

// The server answers no API (it is older than this ardburn).
class ApiUnavailable : public ClientError {
 public:
  using ClientError::ClientError;
};

// One API call: the parsed answer of a 2xx status. An error status
// throws ServerError (command: what) with the API's message; an answer
// that is no JSON (an older server's 404 page) throws ApiUnavailable.
// Over TLS when tls is given.
Json apiCall(const std::string& host, const std::string& port, const std::string& method, const std::string& path,
             Millis timeout, const std::string& what, const TlsOptions* tls = nullptr);

// The drive table of ardburn drives: one line per drive, starting with its
// number: name, state with its job and progress, the kinds it writes, the
// last medium seen.
std::string driveTable(const Json& drives);
// The jobs and the queue (ardburn jobs).
std::string jobsTable(const Json& jobs);
// One job (ardburn status).
std::string jobText(const Json& job);

// "12.5 MB" (MiB, one decimal).
std::string mbText(long long bytes);

// Turns successive looks at a job (its record and the drive list) into
// the protocol lines a job's own connection would have seen, for the
// usual progress display: steps, percentages, queue ranks, the wait for
// a medium.
class JobFollower {
 public:
  explicit JobFollower(long long jobId) : jobId_(jobId) {}
  std::vector<Line> look(const Json& job, const Json& drives, const Json& queue);
  // The job ended: its state word ("done", "failed", "cancelled").
  std::optional<std::string> ended() const { return ended_; }
  const std::string& result() const { return result_; }

 private:
  long long jobId_;
  std::string state_;  // the drive state last reported
  int percent_ = -1;
  int rank_ = -1;
  bool waitingTold_ = false;
  std::optional<std::string> ended_;
  std::string result_;
};

}  // namespace ardclient
