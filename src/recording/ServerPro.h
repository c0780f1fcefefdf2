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

  void run_DVDplusRW_format(bool force);
  // Sets the medium type and blank flag of the caller's medium info.
  void run_DVDplusRW_mediainfo();
  void growisofsWrite();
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

 private:
  // A local file that may be linked instead of uploaded.
  struct LinkCandidate {
    sys::Fd file;
    std::string path;
    std::string target;
    std::vector<char> compare;
    long long compared = 0;
    bool linked = false;
  };
  std::unique_ptr<LinkCandidate> candidate_;
  bool linked_ = false;
};
