// Escaping of command arguments and decoding of names, protocol version 4:
// the tree's common protocol escaping (common/ProtocolEscape.h), the same
// code the server decodes with.
#pragma once

#include "common/ProtocolEscape.h"

namespace ardclient {

using protocol::appendUtf8;
using protocol::decodeName;
using protocol::escapeArgument;

}  // namespace ardclient
