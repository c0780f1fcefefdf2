// A configuration file as the daemon reads it at start-up and on reloads:
// cut into the C library's pieces, each split into key and value, each
// handled against the item table. The first byte says whether the text is
// the main file (odd: the root file, which may also name the account).
#include <cstdio>
#include <string>
#include <unistd.h>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "config/ConfigFileReader.h"
#include "core/Exception.h"
#include "core/Files.h"

namespace {

void checkPieces(const std::string& text) {
  std::string joined;
  std::vector<std::string> pieces = ConfigFileReader::pieces(text);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    FUZZ_CHECK(!piece.empty() && piece.size() <= 1023);
    FUZZ_CHECK(i + 1 == pieces.size() || piece.back() == '\n' || piece.size() == 1023);
    FUZZ_CHECK(piece.find('\n') == std::string::npos || piece.find('\n') == piece.size() - 1);
    joined += piece;

    ConfigFileReader::Line line;
    if (!ConfigFileReader::parseLine(piece, line)) continue;
    const std::string& key = line.key.str();
    const std::string& value = line.value.str();
    FUZZ_CHECK(!key.empty() || !value.empty());
    FUZZ_CHECK(key.find_first_of(std::string_view(" \t=\n\0", 5)) == std::string::npos);
    FUZZ_CHECK(value.find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.front() != '='));
  }
  FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& installation = fuzz::Installation::get();
  if (size == 0) return 0;
  bool rootFile = data[0] & 1;
  std::string text(fuzz::bytes(data + 1, size - 1));
  checkPieces(text);

  std::string main = installation.path("conf/fuzzed");
  fuzz::writeFile(main, rootFile ? readWholeFile(installation.path("conf/config")).value_or("") : text);
  if (rootFile)
    fuzz::writeFile(main + "-root", text);
  else
    ::unlink((main + "-root").c_str());
  try {
    Config config{String(main)};
    Config::ErrorStatus error = config.error();
    FUZZ_CHECK(error.level == 0 || error.level == 100);
    config.getActiveInt(key::portNo);
    config.getActiveValue(key::logDir);
    config.getActiveBoolean(key::anonymousUse);
    config.forEachItem([](const ConfigItem& item) { FUZZ_CHECK(item.fileLine == -1 || item.fileLine >= 1); });
  } catch (const Exception& e) {
    // The constructor turns file problems into the error status; whatever
    // escapes is a programming error.
    std::fprintf(stderr, "Config threw: %s\n", e.message.cString());
    FUZZ_CHECK(!"Config constructor threw");
  }
  return 0;
}
