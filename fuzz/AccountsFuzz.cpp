// An accounts file of any content, looked up the way login and the
// account commands look users up: by each name the file itself mentions
// and by a few fixed ones.
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "config/Accounts.h"
#include "core/Exception.h"

namespace {

void lookUp(const Accounts& accounts, const std::string& user) {
  std::optional<Accounts::Entry> entry = accounts.find(user.c_str());
  if (entry) {
    // A stored line always has a password field, and no field can reach
    // into the next line.
    FUZZ_CHECK(!entry->hash.empty());
    FUZZ_CHECK(entry->hash.find_first_of(":\n") == std::string::npos);
    FUZZ_CHECK(entry->third.find_first_of(":\n") == std::string::npos);
  }
  for (int size : {20, 64, 1024}) {
    std::string hash(static_cast<size_t>(size) + 1, '#');
    std::string third(static_cast<size_t>(size) + 1, '#');
    accounts.getByID(user.c_str(), hash.data(), third.data(), size);
    // Cut to size - 1 and terminated inside the buffer; never past it.
    FUZZ_CHECK(hash[static_cast<size_t>(size)] == '#' && third[static_cast<size_t>(size)] == '#');
    size_t hashLength = std::strlen(hash.c_str());
    size_t thirdLength = std::strlen(third.c_str());
    FUZZ_CHECK(hashLength < static_cast<size_t>(size) && thirdLength < static_cast<size_t>(size));
    if (entry) {
      FUZZ_CHECK(entry->hash.compare(0, hashLength, hash.c_str()) == 0);
      FUZZ_CHECK(entry->third.compare(0, thirdLength, third.c_str()) == 0);
    } else {
      FUZZ_CHECK(hashLength == 0 && thirdLength == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& installation = fuzz::Installation::get();
  std::string_view text = fuzz::bytes(data, size);
  std::string path = installation.path("conf/fuzzed-accounts");
  fuzz::writeFile(path, text);
  Accounts accounts(path);

  int names = 0;
  for (const std::string& line : fuzz::splitLines(text)) {
    if (++names > 16) break;
    lookUp(accounts, line.substr(0, line.find(':')));
  }
  for (const char* user : {"", "burner", "a:b", "\n"}) lookUp(accounts, user);

  try {
    accounts.getByID("burner", nullptr, nullptr, 19);
    FUZZ_CHECK(!"getByID accepted a short buffer");
  } catch (const Exception&) {
  }
  return 0;
}
