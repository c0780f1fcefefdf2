// The RIFF WAVE header of an audio track file: where the PCM data lies and
// how it is coded (a CD takes 44100 Hz, 16 bit, two channels).
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

struct WavInfo {
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
  int formatTag = 0;  // 1: PCM
  int channels = 0;
  int rate = 0;
  int bits = 0;

  bool cdAudio() const { return formatTag == 1 && channels == 2 && rate == 44100 && bits == 16; }
};

// Reads the header of the file behind fd (size bytes long); nullopt when it
// is not a WAVE file. A data size that overruns the file (a header written
// to a pipe) is cut to what the file holds.
std::optional<WavInfo> readWavHeader(int fd, uint64_t size);

}  // namespace sim
