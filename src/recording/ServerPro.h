// The connection classes the daemon instantiates: DVDplusRW adds DVD
// recording to Server, ServerPro adds medium user IDs and write
// protection, the writer status report while clients wait, and local file
// linking for clients on the daemon's own machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Sys.h"
#include "server/Server.h"

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(int socketFd) : Server(socketFd) {}
  explicit DVDplusRW(SocketStream& stream) : Server(stream) {}

  // Throws when the medium cannot be written here (" support disabled!",
  // "No <medium> writer available!").
  void checkMediumType(const char* medium) override;
  void run_cdrecordBlank(const char* mode) override;
  void writeDVD() override;

  // Throws the tool's failure line (dvd+rw-format exits 0 after one).
  void run_DVDplusRW_format(bool force);
  // Sets the medium type and blank flag of the caller's medium info
  // (mediumcheck::runMediainfo).
  void run_DVDplusRW_mediainfo();
  // Throws growisofs's failure line, or "growisofs failed" for a failing
  // exit status without one.
  void growisofsWrite();

 private:
  bool growisofsFoundNoSession_ = false;  // the last growisofsWrite's
};

class ServerPro : public DVDplusRW {
 public:
  explicit ServerPro(int socketFd) : DVDplusRW(socketFd) {}
  explicit ServerPro(SocketStream& stream) : DVDplusRW(stream) {}
  ~ServerPro() override;

  String decoratePreparer(const String& preparer) override;
  bool isMediumOK() override;
  void putFileContinue(long long size) override;
  void putFileEnd(int mode, long long time) override;
  void putFileStart(const char* name, const char* localPath) override;
  void readTOC() override;
  void setDefaults() override;
  // The writer status report (reply 199 per writer).
  void idle() override;
  void finishUploads() override { finishCandidate(); }

 private:
  // A local file that may be taken instead of a copy of the upload.
  struct LinkCandidate {
    sys::Fd file;  // opened with the peer's rights
    std::string path;
    std::vector<char> compare;  // what came and what the file holds, a piece each
    std::vector<char> buffer;
    long long compared = 0;  // bytes that matched so far
  };
  // The local file at path opened with the rights of the peer's user;
  // invalid (and logged why) when that cannot be.
  sys::Fd openLocalFile(const std::string& path);
  // Ends the candidate: the file taken when all of it matched, else the
  // part that matched written to the upload.
  void finishCandidate();
  void appendLocal(LinkCandidate& c, long long length);

  std::unique_ptr<LinkCandidate> candidate_;
};
