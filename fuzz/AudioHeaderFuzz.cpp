// An uploaded or linked audio file of any content under the three header
// readers that directory listings and the link test use.
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "store/AudioInfo.h"

// Stores the input as one spool file and passes its path to the MP3, Ogg and WAV readers in turn.
// Each reader has its own try block, so input that one refuses still reaches the next. A reader
// must either return figures within the checked bounds or throw an Exception whose message starts
// with the path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& installation = fuzz::Installation::get();
  std::string path = installation.path("spool/fuzzed-track");
  fuzz::writeFile(path, fuzz::bytes(data, size));
  long long fileSize = static_cast<long long>(size);

  try {
    AudioInfo mp3 = readMP3Info(path);
    FUZZ_CHECK(mp3.fileSize == fileSize);
    FUZZ_CHECK(mp3.mpegVersion == 1 || mp3.mpegVersion == 2);
    FUZZ_CHECK(mp3.layer >= 0 && mp3.layer <= 3);
    FUZZ_CHECK(mp3.bitRate >= 0 && mp3.bitRate <= 448);
    FUZZ_CHECK(mp3.channels == 1 || mp3.channels == 2);
    FUZZ_CHECK(mp3.seconds >= 0);
  } catch (const Exception& e) {
    FUZZ_CHECK(e.message.startsWith(path.c_str()));
  }

  try {
    AudioInfo ogg = readOggInfo(path);
    FUZZ_CHECK(ogg.fileSize == fileSize);
    FUZZ_CHECK(ogg.channels >= 0 && ogg.channels <= 255);
  } catch (const Exception& e) {
    FUZZ_CHECK(e.message.startsWith(path.c_str()));
  }

  try {
    AudioInfo wav = readWAVInfo(path);
    // A 43-byte input, for example, must end in the catch below, never in a result.
    FUZZ_CHECK(wav.fileSize == fileSize && fileSize >= 44);
    FUZZ_CHECK(wav.formatTag == 1);
    // The answer is ignored; the call only has to cope with whatever figures an accepted header
    // yields.
    isCDAudio(wav);
  } catch (const Exception& e) {
    FUZZ_CHECK(e.message.startsWith(path.c_str()));
  }
  return 0;
}
