// Header readers for the audio files clients upload or link: playing times
// for directory listings and the format test that decides whether a WAV
// can be linked unchanged. Each reader looks at a few header bytes (and the
// file size), never decodes, and throws an Exception with a message naming
// the file when the header is missing or unusable.
#pragma once

#include <cstdint>
#include <string>

struct AudioInfo {
  int channels = 0;
  int sampleRate = 0;  // -1: unknown rate code (MP3)
  int bytesPerSecond = 0;
  long long fileSize = 0;
  long long seconds = 0;  // playing time, whole seconds
  // MP3
  int mpegVersion = 0;    // 1 or 2
  int layer = 0;          // 1..3, 0 reserved
  int bitRate = 0;        // kbit/s (free format counts 1)
  long long skipped = 0;  // bytes before the first frame header
  // Ogg Vorbis
  long long totalSamples = 0;
  // WAV
  int formatTag = 0;
  int blockAlign = 0;
  int bitsPerSample = 0;  // blockAlign * 8 / channels
  long long dataSize = 0;
};

// "Cannot open <path>" when unreadable; "<path> is not a MP3" when no
// frame header is found.
AudioInfo readMP3Info(const std::string& path);
// "<path>: no Vorbis identification header", "<path>: unknown
// vorbis_version N", "<path>: Unexpected end of input stream".
AudioInfo readOggInfo(const std::string& path);
// "<path> is not a WAV" (short or no RIFF/WAVE), "<path> has an invalid
// format" (format tag other than PCM). The canonical 44-byte layout is
// assumed.
AudioInfo readWAVInfo(const std::string& path);

// True for 44100 Hz, 16-bit, stereo PCM: a WAV that can be burnt as it is.
bool isCDAudio(const AudioInfo& wav);
