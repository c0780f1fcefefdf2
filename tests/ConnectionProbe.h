// A connection whose protocol internals a test drives directly: the
// decoded arguments and the command handlers, the pending line and the
// count of replies owed, the socket.
#pragma once

#include "server/Server.h"

template <typename Base = Server>
class ConnectionProbe : public Base {
 public:
  using Base::argc;
  using Base::args;
  using Base::Base;
  using Base::cmdSystem;
  using Base::cmdUser;
  using Base::line;
  using Base::lineReady;
  using Base::openCommands;
  using Base::socketFd;
};
