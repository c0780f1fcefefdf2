#include "recording/Cdrdao.h"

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
  int n = std::sscanf(line, " Wrote %d of %d MB (Buffers %d", &a, &b, &c);
  if (n < 3) n = std::sscanf(line, " Wrote %d of %d MB (Buffer %d", &a, &b, &c);
  if (n >= 2) {
    mbWritten = a;
    mbTotal = b;
    buffer = n >= 3 ? c : 100;
    lineKind = kProgress;
    return;
  }
  if (std::strncmp(line, "ERROR: ", 7) == 0) lastError = line + 7;
}

Cdrdao::Cdrdao(MediumInfo* medium) : Process(config().getProgramPath("cdrdao")), parser_(medium) {}

const char* Cdrdao::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line) parser_.parse(line);
  return line;
}
