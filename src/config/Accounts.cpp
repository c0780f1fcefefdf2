/*
 * Keeps user accounts in a text file with one "user:hash:third" line each, and checks passwords
 * against it. Nothing is cached: each lookup reads the file again through forEachLine(). add()
 * appends a line, while replace() and remove() build the whole text anew in rewrite(). These three
 * and check() hold mutex_ from the lookup to the end; find(), names() and getByID() do not take
 * it. The program shares one instance, set by setAccounts() and fetched by accounts().
 */
#include "config/Accounts.h"

#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/File.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Sys.h"

namespace {

// The salt of the old fixed-salt hashes, kept only to verify them.
constexpr const char* kLegacySalt = "q7";
// A traditional crypt result has 13 characters, the salt's two and eleven more; the old entries
// hold only the eleven.
constexpr size_t kLegacyHashLength = 11;
// Includes the closing zero, so fgets() takes at most 1023 characters at a time.
constexpr int kLineLimit = 1024;

std::unique_ptr<Accounts> theAccounts;

// crypt_r keeps its state in a large per-call area, not in a static buffer
// that two connection threads would share.
std::optional<std::string> cryptWith(const char* clear, const char* setting) {
  // make_unique zeroes the area, which crypt_r requires before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(clear, setting, data.get());
  // libcrypt signals failure with null or a text starting with "*".
  if (!result || result[0] == '*') return std::nullopt;
  // The result points into data, which is freed on return, so it has to be copied.
  return std::string(result);
}

// Runs over the longer text without stopping at a difference, so the time does not tell how many
// leading characters were right. Unequal lengths set diff from the start.
bool equalInConstantTime(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Splits one line (newline already cut) into user, hash and third field.
// User and hash must not be empty; the third field may be.
bool splitLine(const std::string& line, std::string& user, Accounts::Entry& entry) {
  // "ann:h1:x:y" gives the user "ann", the hash "h1" and the third field "x"; what follows a third
  // colon is ignored. "ann:h1" lacks the second colon and is refused.
  size_t first = line.find(':');
  if (first == std::string::npos || first == 0) return false;
  size_t second = line.find(':', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  size_t third = line.find(':', second + 1);
  user = line.substr(0, first);
  entry.hash = line.substr(first + 1, second - first - 1);
  entry.third = line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  return true;
}

// Needs a size of at least 1. With 20 it copies up to 19 bytes, and the closing zero is always
// set.
void copyCut(char* dest, const std::string& text, int size) {
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

}  // namespace

Accounts::Accounts(std::string path) : path_(std::move(path)) {}

// A colon would start a new field and a newline a new account, so both become "_", as other
// control characters do: "a:b" turns into "a_b". Bytes from 128 up stay, and null gives an empty
// text.
std::string Accounts::sanitise(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s)
    if (c == ':' || static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  return s;
}

// Valid means that sanitise() would change nothing. The empty name passes, so add() tests for it
// separately.
bool Accounts::isValidName(const char* user) { return user && sanitise(user) == user; }

String Accounts::hashPassword(const char* clear) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No prefix and no random bytes of our own: libcrypt takes its preferred
  // method and draws the salt from the system's random source.
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting)) throw Exception("Cannot hash the password.");
  auto hash = cryptWith(clear ? clear : "", setting);
  if (!hash) throw Exception("Cannot hash the password.");
  return String(sanitise(hash->c_str()));
}

bool Accounts::matches(const char* clear, const std::string& stored) {
  // An entry without a hash thus lets nobody in, not even with an empty password.
  if (stored.empty() || !clear) return false;
  std::optional<std::string> computed;
  // Newer hashes are recognised by their "$" or their length. For an old one the two salt
  // characters are cut from the result, leaving eleven to compare.
  if (stored.size() == kLegacyHashLength && stored[0] != '$') {
    computed = cryptWith(clear, kLegacySalt);
    if (computed && computed->size() > 2) computed = computed->substr(2);
  } else {
    // The stored hash serves as the setting: crypt reads the method and the salt from its
    // beginning.
    computed = cryptWith(clear, stored.c_str());
  }
  if (!computed) return false;
  return equalInConstantTime(*computed, stored);
}

// Calls take for each well-formed line until it returns false; malformed lines are passed over. A
// file that cannot be opened throws, so it is not mistaken for one without accounts.
void Accounts::forEachLine(const std::function<bool(const std::string&, const Entry&)>& take) const {
  sys::File stream = sys::openStream(path_, "re");
  std::FILE* file = stream.get();
  if (!file) throw Exception(String::tmp + "Cannot open " + path_ + ".");
  char buffer[kLineLimit];
  bool more = true;
  while (more && std::fgets(buffer, sizeof buffer, file)) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    } else if (int c = std::fgetc(file); c != EOF && c != '\n') {
      // An overlong line never matches, and its rest must not be read as
      // a line of its own (it could name another user). A line that just
      // fills the buffer ends here, at its line end or the end of the file.
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
      continue;
    }
    std::string name;
    Entry entry;
    if (splitLine(line, name, entry)) more = take(name, entry);
  }
}

std::optional<Accounts::Entry> Accounts::find(const char* userText) const {
  std::optional<Entry> found;
  if (!isValidName(userText)) return found;
  std::string user = userText;
  // The first line with the name wins, and returning false ends the reading there.
  forEachLine([&](const std::string& name, const Entry& entry) {
    if (name == user) found = entry;
    return !found;
  });
  return found;
}

std::vector<std::string> Accounts::names() const {
  std::vector<std::string> all;
  forEachLine([&](const std::string& name, const Entry&) {
    all.push_back(name);
    return true;
  });
  return all;
}

// Both buffers must hold size bytes. They are emptied first, so an unknown user gives two empty
// texts; longer values are cut without notice.
void Accounts::getByID(const char* user, char* hash, char* third, int size) const {
  if (size < 20) throw Exception::format("Accounts::getByID: size = %d.", size);
  hash[0] = third[0] = '\0';
  if (auto entry = find(user)) {
    copyCut(hash, entry->hash, size);
    copyCut(third, entry->third, size);
  }
}

void Accounts::add(const char* userText, const char* hashText, const char* thirdText) {
  std::string user = userText ? userText : "";
  std::string hash = sanitise(hashText);
  std::string third = sanitise(thirdText);
  MutexLock lock(mutex_);
  if (user.empty() || hash.empty()) throw Exception("Cannot add an account without ID or password.");
  if (!isValidName(userText)) throw Exception("invalid user name");
  // Done under the same lock as the append, so two threads cannot both find the name free and add
  // it.
  if (find(user.c_str())) throw Exception("ID already in use.");
  std::string line = user + ":" + hash + ":" + third + "\n";
  sys::Fd fd(sys::openFile(path_.c_str(), O_RDWR | O_APPEND));
  if (!fd) throw Exception("Cannot write to the accounts file.");
  // A last line without its newline would swallow the new account.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // The missing newline goes in front of the new line, so that both reach the file in one
    // writeAll().
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  if (!sys::writeAll(fd.get(), line.data(), line.size())) throw Exception("Cannot write to the accounts file.");
}

// Returns normally only if the password is right; both failures throw, each with its own text.
void Accounts::check(const char* user, const char* clearPassword) {
  MutexLock lock(mutex_);
  auto entry = find(user);
  if (!entry) throw Exception("Unknown user.");
  if (!matches(clearPassword, entry->hash)) throw Exception("Invalid password.");
}

void Accounts::replace(const char* userText, const char* hashText) {
  std::string user = userText ? userText : "";
  std::string hash = sanitise(hashText);
  MutexLock lock(mutex_);
  auto entry = find(user.c_str());
  if (!isValidName(userText)) return;
  // The third field is carried over, so only the hash changes. An unknown user has no line to
  // replace, and rewrite() then leaves the file alone.
  std::string third = entry ? entry->third : std::string();
  rewrite(user, user + ":" + hash + ":" + third + "\n");
}

void Accounts::remove(const char* userText) {
  std::string user = userText ? userText : "";
  MutexLock lock(mutex_);
  if (!isValidName(userText)) return;
  rewrite(user, "");
}

// Replaces each line of the user by newLine, which must bring its own newline; an empty one
// deletes the line. The other lines are copied byte for byte, malformed ones too.
void Accounts::rewrite(const std::string& user, const std::string& newLine) {
  auto text = readWholeFile(path_);
  if (!text) throw Exception(String::tmp + "Cannot open " + path_);
  // With the colon in the key, "ann" does not match the line of "anna".
  std::string key = user + ":";
  std::string result;
  result.reserve(text->size() + newLine.size());
  bool changed = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    // A last line without a newline ends with the text.
    size_t next = end == std::string::npos ? text->size() : end + 1;
    if (text->compare(pos, key.size(), key) == 0) {
      result += newLine;
      changed = true;
    } else {
      result.append(*text, pos, next - pos);
    }
    pos = next;
  }
  if (!changed) return;
  // The mode 0600 keeps the hashes readable by the file's owner only.
  if (!replaceFile(path_, result, 0600)) throw Exception(String::tmp + "Cannot write " + path_);
}

Accounts& accounts() {
  // Using the accounts before setAccounts() ends in an exception instead of a null dereference.
  if (!theAccounts) throw Exception("no accounts");
  return *theAccounts;
}

// Destroys the former instance, so references obtained from accounts() before must not be used
// afterwards.
void setAccounts(std::unique_ptr<Accounts> instance) { theAccounts = std::move(instance); }
