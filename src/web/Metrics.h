// The page /metrics in the Prometheus text exposition format (version
// 0.0.4): jobs by result, bytes written, drive states, queue length, spool
// use, open connections, held uploads. Counters count since start-up.
#pragma once

#include <string>

namespace api {

std::string metricsText();

}  // namespace api
