// Small file-system helpers shared by the subsystems.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

class InputStream;

// Creates every directory named by a prefix of path that ends before a
// "/", mode 0700, ignoring errors; the last component is not created.
void makeParentDirs(const std::string& path);
// Waits until the stream's descriptor is readable: >0 ready, 0 time-out.
int waitReadable(InputStream& stream, int seconds);
// Reads and discards count bytes; true when the stream ended early.
bool skipBytes(InputStream& stream, long long count);

// True when a component of name (components are separated by "/") is
// exactly "..".
bool namesParent(std::string_view name);
// Removes trailing "/" characters (a lone "/" stays).
std::string withoutTrailingSlash(std::string path);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
// Writes text to path through a temporary file and a rename, so readers
// never see it half-written. False on failure (the old file is kept).
// The new file keeps the old one's owner and mode.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode = 0644);
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
enum class Replaced { kDone, kNoNewFile, kFailed };
// The same with exactly mode and owner for the new file; says whether the
// temporary file could not even be made (a directory closed to us), so
// that the caller may write in place instead, or a later step failed.
Replaced replaceFileAs(const std::string& path, const std::string& text, mode_t mode, const FileOwner* owner);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// The entries of dir other than "." and ".." (appended to names); false
// when it cannot be read.
bool listDirectory(const std::string& dir, std::vector<std::string>& names);
// Calls visit for path and, when it is a directory, everything below it,
// parents before their entries; links are not followed.
void walkTree(const std::string& path, const std::function<void(const std::string&, const struct stat&)>& visit);
// Deletes a file, a link or a whole directory tree; false when something
// could not be removed. beforeEach runs before every single deletion.
bool removeTree(const std::string& path, const std::function<void()>& beforeEach = {});
