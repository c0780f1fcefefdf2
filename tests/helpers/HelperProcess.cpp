/*
 * Runs programs for the helpers' tests by turning argv and Options into a testsupport command and
 * its outcome into a Result. The one-shot run() and the longer-lived Child share both conversions,
 * so a status means the same in either.
 */
#include "HelperProcess.h"

#include <stdexcept>

namespace helpertest {
namespace {

// The time-out is not carried over: run() passes it on separately, while a Child goes by the wait
// given to each call.
testsupport::Command commandFor(const std::vector<std::string>& argv, const Options& options) {
  testsupport::Command command;
  command.argv = argv;
  command.env = options.env;
  command.asUser = options.asUser;
  return command;
}

Result resultOf(const testsupport::Outcome& outcome) {
  Result result;
  // A status from 1000 up encodes a signal: 1009 becomes signal 9, and exitCode keeps its -1.
  if (outcome.status >= 1000)
    result.signal = outcome.status - 1000;
  else
    result.exitCode = outcome.status;
  result.lines = testsupport::linesOf(outcome.out);
  return result;
}

}  // namespace

std::string Result::text() const {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

std::vector<std::string> Result::linesStarting(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Searches the joined text, so a fragment may span lines if it contains the newline.
bool Result::has(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

Child::Child(const std::vector<std::string>& argv, const Options& options) : m_child(commandFor(argv, options)) {}

Result Child::finish(std::chrono::milliseconds wait) {
  testsupport::Outcome outcome = m_child.wait(wait);
  // After a time-out the first outcome is dropped and the one from the child's own finish() is
  // used.
  return resultOf(outcome.timedOut ? m_child.finish() : outcome);
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  return resultOf(testsupport::run(commandFor(argv, options), options.timeout));
}

std::string readFile(const std::string& path) {
  std::optional<std::string> content = testsupport::readFileIf(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  return *content;
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps at 32 bits by design. The top byte is used because the low bits of
    // such a generator repeat quickly. Seed 0 starts at state 1, moves to 1015568748, and yields
    // 60 as its first byte.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace helpertest
