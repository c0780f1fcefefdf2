#include "store/AudioToWAV.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Sys.h"

namespace {

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What sox is told to make: the format a CD holds.
const std::vector<const char*> kCDAudioOut = {"-t", ".raw",           "-r", "44100", "-b", "16",
                                              "-e", "signed-integer", "-c", "2",     "-"};

}  // namespace

AudioToWAV::AudioToWAV(std::vector<std::unique_ptr<Process>> pipeline)
    : pipeline_(std::move(pipeline)), inBuffer_(kBufferSize), outBuffer_(kOutputSize) {
  // Both ends are ours alone and never block: the pump decides who waits.
  sys::setNonBlocking(pipeline_.front()->stdinFd(), true);
  sys::setNonBlocking(pipeline_.back()->stdoutFd(), true);
  // A decoder that finds its output pipe full waits until this thread has
  // stored a piece and come back: with room for a whole output buffer in
  // the pipe it decodes on meanwhile (the system may give less; any size
  // works).
  ::fcntl(pipeline_.back()->stdoutFd(), F_SETPIPE_SZ, static_cast<int>(kOutputSize));
  outputPipeSize_ = ::fcntl(pipeline_.back()->stdoutFd(), F_GETPIPE_SZ);
  ::fcntl(pipeline_.front()->stdinFd(), F_SETPIPE_SZ, static_cast<int>(kBufferSize * 4));
  for (auto& p : pipeline_)
    if (p->stderrFd() >= 0) sys::setNonBlocking(p->stderrFd(), true);
}

AudioToWAV::~AudioToWAV() {
  pipeline_.front()->closeInput();
  for (auto& p : pipeline_) {
    int result = p->terminate();
    theLog.channel("audioToWAV", "%s result = %d", p->program().cString(), result);
  }
}

std::unique_ptr<Process> AudioToWAV::startDecoder(const String& program, const std::vector<const char*>& args,
                                                  int inputFd) {
  auto p = std::make_unique<Process>(program);
  for (const char* a : args) p->addArg("%s", a);
  if (inputFd >= 0) p->setInputFd(inputFd);
  p->logArgs();
  // A separate standard error: complaints must not end up in the audio.
  p->start(nullptr, true);
  return p;
}

void AudioToWAV::addInput(long long count) {
  if (count > 0) remaining_ += count;
}

void AudioToWAV::closeInput() {
  if (state_ == kRunning) state_ = kInputClosed;
}

std::array<unsigned char, AudioToWAV::kHeaderSize> AudioToWAV::header(uint32_t dataSize) {
  std::array<unsigned char, kHeaderSize> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], dataSize + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);       // PCM
  put16(&h[22], 2);       // channels
  put32(&h[24], 44100);   // samples per second
  put32(&h[28], 176400);  // bytes per second
  put16(&h[32], 4);       // block alignment
  put16(&h[34], 16);      // bits per sample
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], dataSize);
  return h;
}

void AudioToWAV::drainErrors() {
  char buf[4096];
  for (auto& p : pipeline_) {
    int fd = p->stderrFd();
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = sys::retry([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n' || c == '\r') {
          if (!errorLine_.empty()) {
            theLog.write(4, String::tmp + p->program() + ": " + errorLine_);
            complaint_ = errorLine_;
            errorLine_.clear();
          }
        } else if (errorLine_.size() < 400) {
          errorLine_ += c;
        }
      }
    }
  }
}

bool AudioToWAV::pullOutput() {
  size_t room = outBuffer_.size() - outFill_;
  if (room == 0) return false;
  int fd = pipeline_.back()->stdoutFd();
  ssize_t n = sys::retry([&] { return ::read(fd, outBuffer_.data() + outFill_, room); });
  flowing_ = n > 0;
  if (n > 0) {
    outFill_ += static_cast<size_t>(n);
    total_ += n;
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    state_ = kOutputEnded;
    drainErrors();
    if (!errorLine_.empty()) complaint_ = errorLine_;
    // It closed its output, so it is ending: its status says whether it
    // ran at all.
    Process& last = *pipeline_.back();
    if (last.getResult() == Process::kExecFailed) complaint_ = "cannot run " + last.program().str();
    return true;
  }
  return false;
}

bool AudioToWAV::pushInput() {
  if (feedBroken_) {
    // Nobody takes them any more; they still count as consumed.
    inPos_ = inFill_;
    return true;
  }
  int fd = pipeline_.front()->stdinFd();
  ssize_t n = sys::writeNoSigpipe(fd, inBuffer_.data() + inPos_, inFill_ - inPos_);
  if (n > 0) {
    noteFed(inBuffer_.data() + inPos_, static_cast<size_t>(n));
    inPos_ += static_cast<size_t>(n);
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // The decoder closed its input: it has given up, its output will end.
  feedBroken_ = true;
  inPos_ = inFill_;
  return true;
}

void AudioToWAV::noteFed(const char* data, size_t n) {
  fed_ += static_cast<long long>(n);
  if (head_.size() >= 10) return;
  head_.append(data, std::min(n, 10 - head_.size()));
  if (head_.size() == 10 && head_.compare(0, 3, "ID3") == 0) {
    auto b = [&](size_t i) { return static_cast<long long>(static_cast<unsigned char>(head_[i]) & 0x7F); };
    tagSize_ = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)) + ((head_[5] & 0x10) ? 10 : 0);
  }
}

bool AudioToWAV::decoderIdle() const {
  if (silenceBound_ <= 0 || fed_ < tagSize_ + silenceBound_ || inPos_ < inFill_ || remaining_ > 0) return false;
  int queued = 0;
  return ::ioctl(pipeline_.front()->stdinFd(), FIONREAD, &queued) == 0 && queued == 0;
}

void AudioToWAV::refill() {
  if (!in_) throw Exception("unexpected end of inStream");
  size_t want = static_cast<size_t>(std::min<long long>(remaining_, static_cast<long long>(inBuffer_.size())));
  ssize_t got = in_->read(inBuffer_.data(), want);
  if (got <= 0) {
    remaining_ = 0;
    throw Exception("unexpected end of inStream");
  }
  inPos_ = 0;
  inFill_ = static_cast<size_t>(got);
  remaining_ -= got;
}

void AudioToWAV::closeDecoderInput() {
  pipeline_.front()->closeInput();
  state_ = kDecoderInputClosed;
}

void AudioToWAV::waitForDecoder(int timeoutMs, bool gather) {
  pollfd fds[2 + 4];
  nfds_t n = 0;
  if (state_ != kOutputEnded && outFill_ < outBuffer_.size() && !gather)
    fds[n++] = {pipeline_.back()->stdoutFd(), POLLIN, 0};
  if (inPos_ < inFill_ && !feedBroken_ && pipeline_.front()->stdinFd() >= 0)
    fds[n++] = {pipeline_.front()->stdinFd(), POLLOUT, 0};
  for (auto& p : pipeline_)
    if (p->stderrFd() >= 0 && n < 6) fds[n++] = {p->stderrFd(), POLLIN, 0};
  sys::retry([&] { return ::poll(fds, n, timeoutMs); });
}

void AudioToWAV::discardInput() {
  inPos_ = inFill_;
  if (remaining_ > 0 && in_) skipBytes(*in_, remaining_);
  remaining_ = 0;
}

Exception AudioToWAV::noAudio() const {
  return complaint_.empty() ? Exception("cannot decode audio")
                            : Exception(String::tmp + "cannot decode audio: " + complaint_);
}

void AudioToWAV::endedEarly() {
  discardInput();
  feedBroken_ = false;
  if (total_ == 0) throw noAudio();
  // sox stops at the end of a WAV's data chunk, leaving trailing chunks
  // unread; that is a complete track. A decoder that failed is not.
  int result = pipeline_.back()->getResult();
  if (result != 0) throw Exception("unexpected end of converter");
  if (!endedEarly_)
    theLog.write(3, String::tmp + pipeline_.back()->program() + " ended before the upload did; the rest is dropped");
  endedEarly_ = true;
}

AudioToWAV::Piece AudioToWAV::read() {
  bool yielded = handedOut_ > 0;
  if (yielded) {
    // The whole pages of the last call are stored; the rest moves up.
    std::memmove(outBuffer_.data(), outBuffer_.data() + handedOut_, outFill_ - handedOut_);
    outFill_ -= handedOut_;
    handedOut_ = 0;
  }
  for (;;) {
    bool moved = false;
    drainErrors();
    if (state_ != kOutputEnded) moved = pullOutput();
    if (state_ == kOutputEnded) {
      if (remaining_ > 0 || inPos_ < inFill_ || feedBroken_) endedEarly();
      Piece last{outBuffer_.data(), outFill_};
      outFill_ = 0;
      return last;
    }
    if (outFill_ == outBuffer_.size()) {
      outFill_ = 0;
      return {outBuffer_.data(), outBuffer_.size()};
    }
    if (inPos_ == inFill_) {
      if (remaining_ > 0) {
        refill();
        moved = true;
      } else if (feedBroken_) {
        // The decoder has stopped taking input: its output ends soon.
      } else if (state_ == kRunning) {
        // All announced bytes are with the decoder: what it made of them
        // so far goes into the track (in whole pages, so that the writes
        // after it start on one), the rest waits for the next upload.
        size_t whole = outFill_ / kPage * kPage;
        if (yielded || whole == 0) return {};
        handedOut_ = whole;
        return {outBuffer_.data(), whole};
      } else if (state_ == kInputClosed) {
        closeDecoderInput();
        moved = true;
      }
    }
    if (inPos_ < inFill_) moved = pushInput() || moved;
    if (!moved) {
      // A decoder in full flow wakes a reader that waits for its pipe with
      // every write, at a cost to its own pace; a reader that looks again
      // a moment later finds a good piece instead. The pipe must hold far
      // more than the decoder makes meanwhile.
      bool gather = flowing_ && outputPipeSize_ >= static_cast<int>(kOutputSize);
      waitForDecoder(gather ? kGatherMs : -1, gather);
    }
  }
}

void AudioToWAV::settle(int ms) {
  // How long a decoder that has taken all input may stay silent.
  constexpr long long kGrace = 400;
  long long start = nowMs();
  long long idleSince = -1;
  while (total_ == 0 && state_ != kOutputEnded) {
    long long now = nowMs();
    if (now - start >= ms) return;
    if (decoderIdle()) {
      if (idleSince < 0) idleSince = now;
      if (now - idleSince >= kGrace) break;
    } else {
      idleSince = -1;
    }
    waitForDecoder(50);
    drainErrors();
    pullOutput();
  }
  if (total_ == 0) {
    discardInput();
    throw noAudio();
  }
}

void AudioToWAV::finish(int fd) {
  drainErrors();
  struct stat st {};
  long long data = ::fstat(fd, &st) == 0 ? st.st_size - static_cast<long long>(kHeaderSize) : 0;
  if (data <= 0) throw noAudio();
  // The RIFF size field must hold data + 36.
  uint32_t size = static_cast<uint32_t>(std::min<long long>(data, 0xFFFFFFFFLL - 36));
  auto h = header(size);
  if (sys::retry([&] { return ::pwrite(fd, h.data(), h.size(), 0); }) != static_cast<ssize_t>(h.size()))
    throw Exception("cannot store track");
}

WAVToWAV::WAVToWAV(const String& soxPath)
    : AudioToWAV([&] {
        std::vector<const char*> args = {"-t", ".wav", "-"};
        args.insert(args.end(), kCDAudioOut.begin(), kCDAudioOut.end());
        std::vector<std::unique_ptr<Process>> p;
        p.push_back(startDecoder(soxPath, args));
        return p;
      }()) {}

MP3ToWAV::MP3ToWAV(const String& mpg123Path)
    : AudioToWAV([&] {
        std::vector<std::unique_ptr<Process>> p;
        p.push_back(startDecoder(mpg123Path, {"-q", "-r", "44100", "-s", "--stereo", "-"}));
        return p;
      }()) {
  // mpg123 plays from the second frame on; frames are below 2 KiB. Random
  // bytes it swallows silently until the end.
  setSilenceBound(16 * 1024);
}

OggToWAV::OggToWAV(const String& ogg123Path, const String& soxPath)
    : AudioToWAV([&] {
        std::vector<std::unique_ptr<Process>> p;
        // AU carries rate and channels, so sox knows what it resamples.
        p.push_back(startDecoder(ogg123Path, {"-d", "au", "-f", "-", "-q", "-"}));
        int link = ::fcntl(p.back()->stdoutFd(), F_DUPFD_CLOEXEC, 0);
        if (link < 0) throw Exception("inPipe failed");
        std::vector<const char*> args = {"-t", "au", "-"};
        args.insert(args.end(), kCDAudioOut.begin(), kCDAudioOut.end());
        p.push_back(startDecoder(soxPath, args, link));
        return p;
      }()) {}

std::unique_ptr<AudioToWAV> makeConverter(const char* type, const DecoderPaths& paths) {
  if (strcasecmp(type, "wav") == 0) return std::make_unique<WAVToWAV>(paths.sox);
  if (strcasecmp(type, "mp3") == 0) return std::make_unique<MP3ToWAV>(paths.mpg123);
  if (strcasecmp(type, "ogg") == 0) return std::make_unique<OggToWAV>(paths.ogg123, paths.sox);
  return nullptr;
}
