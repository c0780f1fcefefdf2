// The accounts file: one line "user:hash:third\n" per account, where hash is
// a crypt(3) result with a salt of its own and the third field is free text
// (the mail address of accounts the daemon created, empty otherwise).
//
// Hashes and third fields are sanitised before use: ":" and control
// characters become "_", so that no value can split a line or add one. A
// user name that would change so is no account name at all: it is never
// found, added, changed or removed (else "team:a" would log in as
// "team_a" and name directories of its own). The file is re-read on
// every call; rewrites go through a temporary file and a rename, so a
// failed write never loses the accounts already stored.
//
// Threads: any thread may call any operation; the mutex serialises this
// process's changes (another process, such as a password tool, is not
// locked out). Errors are thrown as Exception with the texts named below.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/String.h"

class Accounts {
 public:
  explicit Accounts(std::string path);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // A new hash of clear with a fresh random salt of the system's preferred
  // method. Throws "Cannot hash the password." when libcrypt refuses.
  static String hashPassword(const char* clear);
  // True when clear matches the stored second field: a full crypt result,
  // or an old 11-character hash made with the salt "q7" (salt left off).
  // Takes the same time whichever byte differs.
  static bool matches(const char* clear, const std::string& stored);

  struct Entry {
    std::string hash;
    std::string third;
  };
  // The first complete line of user, or nothing. Throws
  // "Cannot open <path>." when the file cannot be read. Takes no lock.
  std::optional<Entry> find(const char* user) const;
  // The same into caller buffers (cut to size - 1); both empty when the
  // user is unknown. Throws "Accounts::getByID: size = N." for size < 20.
  void getByID(const char* user, char* hash, char* third, int size) const;
  // The user names of all complete lines, in file order. Throws "Cannot
  // open <path>." when the file cannot be read. Takes no lock.
  std::vector<std::string> names() const;

  // Appends an account; throws "invalid user name", "ID already in use." or
  // "Cannot write to the accounts file.".
  void add(const char* user, const char* hash, const char* third);
  // Returns when user exists and clearPassword matches; throws "Unknown
  // user." or "Invalid password.".
  void check(const char* user, const char* clearPassword);
  // Gives every line of user the new hash, keeping the third field; an
  // unknown or invalid user changes nothing. Throws "Cannot open <path>" or "Cannot
  // write <path>".
  void replace(const char* user, const char* hash);
  // Deletes every line of user (none for an invalid name).
  void remove(const char* user);

  const std::string& path() const { return path_; }

  // ":" and control characters replaced by "_".
  static std::string sanitise(const char* text);
  // True when the name is one the file can hold as it is.
  static bool isValidName(const char* user);

 private:
  void rewrite(const std::string& user, const std::string& newLine);
  // Calls take for every complete line until it returns false.
  void forEachLine(const std::function<bool(const std::string&, const Entry&)>& take) const;

  std::string path_;
  Mutex mutex_;  // serialises add, check, replace and remove
};

// The daemon's accounts (created at start-up); throws "no accounts" before.
Accounts& accounts();
void setAccounts(std::unique_ptr<Accounts> instance);
