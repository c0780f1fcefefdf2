/*
 * Turns cdrdao's output into progress figures and a failure text. Lines read through the process
 * wrapper pass through the parser first, so its state already reflects the line a caller receives.
 * Kind and buffer level describe the latest line, while the first error and sense text persist for
 * the final message.
 */
#include "recording/Cdrdao.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "queues/WriterTable.h"

void CdrdaoParser::parse(const char* line) {
  lineKind = kOtherLine;
  buffer = 100;
  if (!line) return;
  int a = 0;
  int b = 0;
  int c = 0;
  if (std::sscanf(line, " %d DATA %d", &a, &b) == 2) {
    if (a == 1 && medium) medium->track1IsData = 1;
    return;
  }
  // cdrdao 1.2 prints "(Buffers 100%  99%)", older ones "(Buffer 100%)".
  long long written = 0;
  long long total = 0;
  int n = std::sscanf(line, " Wrote %lld of %lld MB (Buffers %d", &written, &total, &c);
  // For "(Buffer 97%)" the first pattern stops at the missing "s" with n = 2; this one then reads
  // 97.
  if (n < 3) n = std::sscanf(line, " Wrote %lld of %lld MB (Buffer %d", &written, &total, &c);
  if (n >= 2) {
    // No CD holds more; the percentage multiplies the figures.
    mbWritten = static_cast<int>(std::clamp(written, 0LL, 1LL << 24));
    mbTotal = static_cast<int>(std::clamp(total, 0LL, 1LL << 24));
    buffer = n >= 3 ? std::clamp(c, 0, 100) : 100;
    lineKind = kProgress;
    return;
  }
  if (std::strstr(line, "finished successfully")) finished = true;
  if (std::strncmp(line, "ERROR: ", 7) == 0) {
    // Later errors don't replace the first.
    if (error.empty()) error = line + 7;
    return;
  }
  unsigned code = 0;
  unsigned qualifier = 0;
  if (senseText.empty() && std::sscanf(line, " Sense Code: %x Qual %x", &code, &qualifier) == 2) {
    const char* open = std::strchr(line, '(');
    const char* close = open ? std::strchr(open + 1, ')') : nullptr;
    // "Sense Code: 0x30 Qual 0x05 (cannot write)" yields "cannot write"; without both parentheses
    // the text stays empty, and a later sense line can fill it.
    if (open && close) senseText.assign(open + 1, close);
  }
}

std::string CdrdaoParser::failureText() const {
  if (error.empty()) return senseText.empty() ? "cdrdao failed" : "cdrdao failed: " + senseText;
  return "cdrdao failed: " + error + (senseText.empty() ? "" : " (" + senseText + ")");
}

Cdrdao::Cdrdao(MediumInfo* medium) : Process(config().getProgramPath("cdrdao")), parser_(medium) {}

const char* Cdrdao::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line) parser_.parse(line);
  return line;
}
