// The numbers an ARDserver gives the lab's drives: read from its web API
// (GET /api/v1/drives), where each drive names its device file. The lab
// numbers its drives from 0 in the order they were added; the server
// numbers them from 1, reading drives first, and people see its numbers.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace sim {

// Device file name ("sr0", "hdc") to the server's drive number, from the
// server at "[HOST:]PORT" (host default 127.0.0.1); nullopt with error set
// when it cannot be asked or its answer is not the drives list.
std::optional<std::map<std::string, int>> serverDriveNumbers(const std::string& server, std::string& error);

}  // namespace sim
