/*
 * Turns an owner and a session id into one spool directory name and back, and handles the shorter,
 * ambiguous names of older directories. An escaped part holds no bare "-", so the first one in a
 * current name is the joint. Old names lost information, so the legacy functions answer only what
 * a name still proves, or list the accounts that fit.
 */
#include "store/SessionNames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sessionNames {

namespace {

// "%" is in the set so that decoding is unambiguous: owner "a-b" with id "1" becomes "a%2Db-1".
bool needsEscape(unsigned char c) { return c == '-' || c == '/' || c == '_' || c == '%' || c < 0x20 || c == 0x7F; }

std::string replaceSeparators(std::string s) {
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

}  // namespace

std::string escape(const std::string& text) { return percentEncode(text, needsEscape); }
std::string unescape(const std::string& text) { return percentDecode(text); }

std::string dirName(const std::string& owner, const std::string& id) { return escape(owner) + "-" + escape(id); }

std::string legacyOwnerPart(const std::string& owner) { return replaceSeparators(owner).substr(0, 63); }

std::string legacyDirName(const std::string& owner, const std::string& id) {
  std::string name = legacyOwnerPart(owner) + "-" + replaceSeparators(id);
  if (name.size() > 64) name.resize(64);
  return name;
}

std::optional<std::string> ownerFromLegacyName(const std::string& name) {
  size_t dash = name.find('-');
  // An owner part of 63 characters may be the start of a longer owner, so it proves nothing.
  if (dash == std::string::npos || dash == 0 || dash >= 63) return std::nullopt;
  std::string part = name.substr(0, dash);
  // "_" stood for "-" and "/" as well; "%" may be an escape of today's names.
  if (part.find_first_of("_%") != std::string::npos) return std::nullopt;
  return part;
}

std::string idOf(const std::string& name, const std::string& owner) {
  std::string prefix = escape(owner) + "-";
  if (name.compare(0, prefix.size(), prefix) == 0) {
    std::string id = unescape(name.substr(prefix.size()));
    // Encoding again tells current names from old ones: "joe-a_b" would come back as "joe-a%5Fb",
    // so its id is the raw text "a_b".
    if (dirName(owner, id) == name) return id;
  }
  size_t dash = name.find('-');
  return dash == std::string::npos ? name : name.substr(dash + 1);
}

std::vector<std::string> legacyCandidates(const std::string& name, const std::vector<std::string>& accounts) {
  std::vector<std::string> found;
  size_t dash = name.find('-');
  if (dash == std::string::npos) return found;
  std::string part = name.substr(0, dash);
  for (const auto& a : accounts)
    if (!a.empty() && legacyOwnerPart(a) == part && std::find(found.begin(), found.end(), a) == found.end())
      found.push_back(a);
  return found;
}

}  // namespace sessionNames
