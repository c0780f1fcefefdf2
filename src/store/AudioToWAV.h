// Streaming conversion of an uploaded audio track into CD audio: the upload
// bytes are piped through an external decoder, and its raw output (44100
// Hz, 16-bit, stereo, little-endian) becomes a WAV track whose 44-byte
// header is written when the track ends. Upload, decoding and storing
// overlap: nothing waits on one pipe while another could move, and no more
// than one buffer of either side is ever held.
//
// A converter belongs to one session and is used by one thread. It owns
// its decoder processes; destroying it ends and reaps them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/String.h"
#include "store/AudioInfo.h"

class InputStream;
class Process;

class AudioToWAV {
 public:
  static constexpr size_t kHeaderSize = 44;
  // The upload side's buffer, and the track side's: a decoder makes up to
  // ten times as many bytes as it takes, and they go into the track in
  // large pieces of whole pages.
  static constexpr size_t kBufferSize = 65536;
  static constexpr size_t kOutputSize = 1 << 20;
  static constexpr size_t kPage = 4096;

  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  // Where the upload bytes come from (the connection's stream; null when
  // it is no longer to be used).
  void setInput(InputStream* in) { in_ = in; }
  // Announces count more upload bytes (one call per upload command).
  void addInput(long long count);

  // The next piece of the track file. The first piece starts with a
  // placeholder for the header. When all announced bytes are with the
  // decoder, one piece of what it made of them so far, then empty: no more
  // output for now; once ended(), empty is the end.
  // Throws "unexpected end of inStream" when the stream ends early. A
  // decoder that stops while upload bytes are still announced has those
  // bytes read and dropped (the stream stays in step); that is the end of
  // the track when it exited cleanly after making audio (sox stops at the
  // end of a WAV's data, trailing chunks unread), else it throws
  // "unexpected end of converter", or "cannot decode audio" when it made
  // nothing at all. The piece stays valid until the next call.
  struct Piece {
    const char* data = nullptr;
    size_t size = 0;
    bool empty() const { return size == 0; }
  };
  Piece read();

  // After an upload: when the decoder has not produced anything yet, waits
  // up to ms milliseconds for it to either start producing or give up;
  // throws "cannot decode audio" in the second case. A decoder that keeps
  // silent although it has swallowed more than any real stream needs
  // before its first sound counts as giving up.
  void settle(int ms);
  // Reads and drops the announced upload bytes not yet read (after a
  // failure, to keep the stream in step).
  void discardInput();
  // No more uploads will come: the decoder's input is closed once all
  // announced bytes reached it.
  void closeInput();
  bool ended() const { return state_ == kOutputEnded; }

  // PCM bytes received from the decoder so far.
  long long total() const { return total_; }
  // The decoder's last complaint on its standard error, if any.
  const std::string& complaint() const { return complaint_; }

  // Writes the WAV header at the start of the track file (open, not in
  // append mode), sized by what the file holds. Throws "cannot decode
  // audio" when it holds no audio.
  void finish(int fd);

  // The 44-byte header of a 44100 Hz 16-bit stereo PCM WAV.
  static std::array<unsigned char, kHeaderSize> header(uint32_t dataSize);

 protected:
  // pipeline: started processes; the upload goes into the first one's
  // standard input, the PCM comes from the last one's standard output.
  explicit AudioToWAV(std::vector<std::unique_ptr<Process>> pipeline);
  static std::unique_ptr<Process> startDecoder(const String& program, const std::vector<const char*>& args,
                                               int inputFd = -1);
  // Input bytes (beyond a leading ID3v2 tag) after which a decoder that
  // still has made nothing will make nothing; 0: no such bound (decoders
  // that hold their output back).
  void setSilenceBound(long long bytes) { silenceBound_ = bytes; }

 private:
  enum State { kRunning, kInputClosed, kDecoderInputClosed, kOutputEnded };

  bool pullOutput();
  bool pushInput();
  void refill();
  void drainErrors();
  // gather: not woken by the decoder's output (it is flowing: let it
  // gather in the pipe).
  void waitForDecoder(int timeoutMs, bool gather = false);
  void closeDecoderInput();
  void endedEarly();
  Exception noAudio() const;

  std::vector<std::unique_ptr<Process>> pipeline_;
  InputStream* in_ = nullptr;
  long long remaining_ = 0;
  size_t inPos_ = 0;
  size_t inFill_ = 0;
  size_t outFill_ = kHeaderSize;
  size_t handedOut_ = 0;  // the front of outBuffer_ the last piece was
  bool flowing_ = false;  // the last look at the decoder's output found some
  int outputPipeSize_ = 0;
  static constexpr int kGatherMs = 1;
  long long total_ = 0;
  State state_ = kRunning;
  bool decoderIdle() const;
  void noteFed(const char* data, size_t n);

  long long fed_ = 0;  // bytes the decoder has taken
  std::string head_;   // its first ten, for the tag size
  long long silenceBound_ = 0;
  long long tagSize_ = 0;
  bool feedBroken_ = false;  // the decoder closed its input early
  bool endedEarly_ = false;  // ... and had made a complete track
  std::string complaint_;
  std::string errorLine_;  // standard error text not yet ended by a newline
  std::vector<char> inBuffer_;
  std::vector<char> outBuffer_;
};

// sox: a WAV of any rate, width or channel count.
class WAVToWAV : public AudioToWAV {
 public:
  explicit WAVToWAV(const String& soxPath);
};

// mpg123, which resamples and makes stereo itself.
class MP3ToWAV : public AudioToWAV {
 public:
  explicit MP3ToWAV(const String& mpg123Path);
};

// ogg123 neither resamples nor remixes: its output (self-describing AU)
// goes through sox.
class OggToWAV : public AudioToWAV {
 public:
  OggToWAV(const String& ogg123Path, const String& soxPath);
};

// The decoder programs; from the configuration in the daemon.
struct DecoderPaths {
  String sox{"/usr/bin/sox"};
  String mpg123{"/usr/bin/mpg123"};
  String ogg123{"/usr/bin/ogg123"};
};

// The converter for "wav", "mp3" or "ogg" (any case); null for other types.
std::unique_ptr<AudioToWAV> makeConverter(const char* type, const DecoderPaths& paths);
