// Names of session directories in the spool, and whose session a directory
// is.
//
// A directory's name is the owner and the session id, each escaped, joined
// by "-": "-", "/", "_", "%" and control characters become "%" and two
// upper-case hexadecimal digits, every other byte stays. No two owner and id
// pairs share a name, and neither part is ever cut: a name that would be
// longer than a file name may be is refused instead. Names made only of
// letters, digits and the like read as they always did ("joe-0007").
//
// Directories made before this naming replaced "-" and "/" by "_" and cut
// the owner at 63 and the whole name at 64 characters, so one old name may
// stand for several owners. Every session's info file records its owner; a
// directory without that record is an old one, and belongs to the owner its
// name spells only when the name cannot stand for anybody else (no "_" or
// "%" in the owner part, and the owner part not cut). The store gives the
// others their owner once, at start-up, when exactly one account fits.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Hex.h"

namespace sessionNames {

// The longest directory name the file systems take.
constexpr size_t kMaxName = 255;

// owner and id as one directory name (possibly longer than kMaxName).
std::string dirName(const std::string& owner, const std::string& id);
// The name the daemon used to give them ("_" for "-" and "/", cut).
std::string legacyDirName(const std::string& owner, const std::string& id);
// The part of an old name that stood for owner.
std::string legacyOwnerPart(const std::string& owner);

// One part of a name: "%XX" for the bytes named above.
std::string escape(const std::string& text);
std::string unescape(const std::string& text);
// The same coding for other sets of bytes; decoding turns every "%XX"
// back and leaves any other "%" as it is.
using hex::percentDecode;
using hex::percentEncode;

// The owner of a directory without an owner record, when its name tells.
std::optional<std::string> ownerFromLegacyName(const std::string& dirName);
// The session id to show for dirName, owned by owner.
std::string idOf(const std::string& dirName, const std::string& owner);

// The accounts an old directory name may stand for.
std::vector<std::string> legacyCandidates(const std::string& dirName, const std::vector<std::string>& accounts);

}  // namespace sessionNames
