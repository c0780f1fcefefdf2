// One disc in the making: a directory in the spool with its data track (a
// file tree), audio and image tracks, and the info file with the session's
// counters. A Session object exists while a connection has the session
// open; the directory outlives it and belongs to the store.
//
// Layout: "ARDserver.info" (sizeInKBytes, files, tracks, then the owner and
// the number of discs burned from it, when there are); "track%03d" a
// data track directory or a raw track file; "track%03d.wav" an audio track
// (converted to CD audio, or a link to a CD-audio WAV); "track%03d.iso" an
// image track. Track numbers start at 1 and are shared by all kinds.
//
// Names given by clients are relative to the data track; a name never
// leaves it: ".." is refused, empty and "." components are dropped, and no
// name may run through a symbolic link ("file name contains link").
//
// Every upload operation that is given a byte count consumes exactly that
// many bytes of the stream, also when it fails, so that the next command
// is read where the client sent it.
//
// The info file is written when files, tracks or the session begin and end,
// not for every piece of data. So that it is still right after the daemon
// was killed, it names the files that may grow after it was written (the
// open file, the track being filled) with their sizes then: whoever reads
// it counts what they have grown by since.
//
// Threads: used by its connection's thread (and the burn job it runs).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/String.h"
#include "core/Sys.h"
#include "store/Store.h"

class InputStream;
class AudioToWAV;

class Session {
 public:
  static constexpr const char* kInfoFile = "ARDserver.info";

  // Creates the directory (mode 0700) with an empty info file, or reads the
  // existing info file. The info file records owner (when not empty).
  // Throws "internal error: Cannot create infofile.", "internal error:
  // Cannot read sessionInfo.".
  Session(Store& store, int connectionNo, std::string name, std::string path, std::string owner = "");
  // Closes the audio track and an open upload file, writes the info file,
  // leaves the store (removing the directory when configured so).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  String path() const { return String(path_); }
  String name() const { return String(name_); }
  int files() const { return files_; }
  int tracks() const { return tracks_; }
  int sizeInKBytes() const { return sizeInKBytes_; }
  int links() const { return links_; }
  // The newest track's path; empty before the first.
  const std::string& currentTrack() const { return currentTrack_; }
  bool hasOpenFile() const { return openFile_.valid(); }
  bool hasAudioTrack() const { return audio_ != nullptr; }

  // --- tracks --------------------------------------------------------------
  // Starts the next track; "image"/"iso" make ".iso", "wav"/"mp3"/"ogg"
  // ".wav" (with a decoder unless linkOnly), other types no extension.
  void newTrack(const char* type, bool linkOnly);
  // Stores size bytes of the stream into the current track, through its
  // decoder for audio. Throws "cannot store track" and the upload errors.
  void storeTrack(InputStream& in, long long size);
  // Ends the audio track: the decoder's remaining output and the header.
  // Throws "cannot decode audio" when the decoder made nothing (the empty
  // track is removed).
  void closeAudioTrack();
  // Removes the newest track when it is not the data track (an upload of
  // it that did not arrive whole): its decoder and its file go, and it
  // is no longer counted. Nothing of it can be burned.
  void dropTrack();
  // A file from the export area as the next track: a CD-audio WAV (or any
  // type but wav/mp3/ogg) is linked, other audio converted. Throws
  // "Cannot open track <path> on the server".
  void linkTrack(const std::string& exportPath, const char* type);

  // --- the data track --------------------------------------------------------
  // Opens name for writing (a new data track first when the current track
  // is none). Throws "cannot open file", "file name contains link",
  // "invalid file name".
  void startFile(const char* name);
  // Appends size bytes of the stream to the open file; "no open file".
  void continueFile(InputStream& in, long long size);
  // Closes the open file; with mode >= 0 sets its permission bits and its
  // access and modification times.
  void endFile(int mode, long long time);
  void putFile(InputStream& in, const char* name, long long size, int mode, long long time);
  // Creates the directory (and parents) inside the data track with the
  // time; the mode is not applied.
  void makeDirectory(const char* name, int mode, long long time);
  // Deletes the file or tree at name; counters stay.
  void remove(const char* name);
  // Makes name a symbolic link to exportPath. Throws "Cannot link <name>".
  void linkFile(const std::string& exportPath, const char* name);
  // Appends bytes from memory to the open file (accounted).
  void appendToFile(const char* data, size_t length);
  // Gives the open file, still empty, the contents of the local file from
  // (a plain file opened for reading): a second name for that file where
  // the spool's file system allows one (true; the file is closed then, and
  // nothing of the session ever writes to it), else a copy (false; the
  // file stays open). Accounted as a copy. Throws the upload errors.
  bool linkOpenFile(int from);

  // --- burning -------------------------------------------------------------
  // Closes an open audio track and restarts nextTrack; throws what
  // closeAudioTrack throws.
  void prepareForBurn();
  // Path of the next track by number, empty after the last.
  String nextTrack();
  // The paths of track 1, 2, ... as they are on disk now. Reads only, so the
  // copy workers of one burn may call it at the same time.
  std::vector<String> trackPaths() const;

  // Writes the info file now (the destructor does it too).
  void saveInfo() { saveInfo(false); }
  // Counts a disc written from the session: a burned session may be
  // deleted to make room.
  void markBurned();
  int burns() const { return burns_; }
  // Adds owner to dir's info file, keeping the directory's times; false
  // when the file cannot be read or written.
  static bool recordOwner(const std::string& dir, const std::string& owner);
  // The counters of dir's info file, with the growth of the files it names
  // as growing; false when it cannot be read.
  static bool readInfo(const std::string& dir, Store::SessionInfo& info);
  static bool isSessionDir(const std::string& dir);
  // Whether bytes more fit a session of sessionKiB in store: throws
  // "session to big" beyond the session limit, the spool's full message
  // beyond the whole spool. Uploads check each piece with it; the web API
  // checks a whole body before reading it.
  static void checkRoom(const Store& store, long long sessionKiB, long long bytes);

 private:
  // storeTrack; settle: give a silent decoder a moment to show whether
  // it can decode at all (more uploads may follow).
  void storeUpload(InputStream& in, long long size, bool settle);
  std::string dataTrack();
  std::string cleanName(const char* name, bool allowEmpty) const;
  void checkLinks(const std::string& track, const std::string& name, bool includeLast) const;
  void copy(int fd, const char* data, size_t length);
  // allocatedTo: where the blocks of fd, a file that grows on, are
  // allocated up to (the file is trimmed when it closes); null for a copy
  // that allocates only its own bytes.
  void copyStream(InputStream& in, int fd, long long size, long long* allocatedTo = nullptr);
  // Moves left bytes of the stream into the file `to` through pipe_;
  // false when the stream takes no splice (what was read is in the file
  // then, and the rest is left to the caller). position: the file's
  // offset, -1 when unknown.
  bool spliceStream(InputStream& in, int to, long long position, long long& left,
                    const std::function<void(long long)>& charge);
  void reserve(long long bytes) const;
  // Takes kib off the session's and the spool's size.
  void giveBack(long long kib);
  // Deletes the file or tree at path, giving back the KiB it held.
  bool discard(const std::string& path);
  class Settle;
  void dropBrokenTrack(int fd);
  void closeOpenFile();
  void finishFile(int mode, long long time);
  // closing: nothing of the session grows any more.
  void saveInfo(bool closing);
  // After path or a tree holding it was replaced or removed: an info file
  // that names something there as growing is written anew.
  void forgetGrowing(const std::string& path);

  Store& store_;
  int connectionNo_;
  std::string name_;
  std::string path_;
  std::string owner_;
  int burns_ = 0;
  sys::Fd openFile_;
  std::string openFilePath_;
  long long openFileAllocated_ = 0;  // its blocks are allocated up to here
  std::string currentTrack_;
  int trackIndex_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  int sizeInKBytes_ = 0;
  bool streamEnded_ = false;  // the last copyStream met the end of its stream
  int links_ = 0;
  std::unique_ptr<AudioToWAV> audio_;
  std::vector<char> buffer_;  // copy chunks, allocated on first use
  sys::Fd pipe_[2];           // for moving uploads without copying, made on first use
  int pipeCapacity_ = 0;
  std::vector<std::string> growing_;  // what the info file names as growing
};
