// The recording options of one protocol connection: how the next disc is
// to be made. Reset whenever a session is created or opened.
#pragma once

#include "core/String.h"

struct Options {
  int protocol = 1;  // kept by reset
  String acceptKey;
  int blankTOC = 0;
  String bootImage;
  int burnOffline = 0;
  int closeCD = 1;
  int copies = 1;
  int DAO = 0;
  int DVDVideo = 0;
  int format = 0;
  int HFS = 0;
  int hideContents = 0;
  int joliet = 1;
  int laserOff = 0;
  String medium;
  int overburn = 0;
  int rejectEmptyCD = 0;
  int rejectWithoutUserID = 0;
  int rockRidge = 1;
  int speed = 0;  // 0: the configured default
  int verify = 0;
  String volumeID;
  String writeProtectionKey;

  // Every field back to its reset value; protocol is kept, and closeCD,
  // joliet and rockRidge are 1 exactly when protocol is 1.
  void reset();
};
