/*
 * Decides whether a path, once its links are followed, ends inside the export directory or at one
 * of a few extra files. Both sides of the comparison go through realpath, so plain text comparison
 * is enough afterwards. The single-path test serves as the building block for two searches: one
 * below a directory of the area, one through a session's tree that starts the first search at each
 * link leading inside.
 */
#include "server/ExportArea.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "core/Files.h"

namespace {

// realpath allocates its result with malloc when given a null buffer, hence std::free as the
// deleter. Any failure, be it a missing name, a dangling link or a directory without access, gives
// nullopt.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

using Seen = std::set<std::pair<dev_t, ino_t>>;

}  // namespace

// dir_ must stay declared before root_, since members are initialised in that order and root_ is
// computed from dir_. An extra file that does not resolve now is left out.
ExportArea::ExportArea(const std::string& dir, const std::vector<std::string>& alsoAllowed)
    : dir_(withoutTrailingSlash(dir)), root_(resolved(dir_).value_or("")) {
  for (const auto& file : alsoAllowed)
    if (auto r = resolved(file)) alsoAllowed_.push_back(*r);
}

std::string ExportArea::join(const std::string& relative) const { return withoutTrailingSlash(dir_ + "/" + relative); }

bool ExportArea::allowed(const std::string& real) const {
  for (const auto& file : alsoAllowed_)
    if (real == file) return true;
  if (root_.empty()) return false;
  if (root_ == "/") return true;
  // The added "/" keeps neighbours out: with the root "/srv/export", "/srv/export/a" matches but
  // "/srv/export2" does not. The root "/" is handled above, as it would become "//" here.
  return real == root_ || real.compare(0, root_.size() + 1, root_ + "/") == 0;
}

ExportArea::Where ExportArea::locate(const std::string& path) const {
  std::optional<std::string> real = resolved(path);
  if (!real) return Where::kMissing;
  return allowed(*real) ? Where::kInside : Where::kOutside;
}

namespace {

// The walk of firstEscape: the first name below dir that leads out, by
// its path from the start.
std::string escapeBelow(const ExportArea& area, const std::string& dir, const std::string& rel, Seen& seen) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // A directory reached twice (links in a circle) is looked at once.
  if (!seen.emplace(st.st_dev, st.st_ino).second) return "";
  std::vector<std::string> names;
  listDirectory(dir, names);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    // Only links need locating, because a plain entry lies where its directory lies. Plain files
    // go on to the recursive call, which returns at once for anything but a directory.
    if (S_ISLNK(lst.st_mode)) {
      ExportArea::Where where = area.locate(path);
      if (where == ExportArea::Where::kOutside) return name;
      if (where == ExportArea::Where::kMissing) continue;
    }
    std::string below = escapeBelow(area, path, name, seen);
    if (!below.empty()) return below;
  }
  return "";
}

}  // namespace

std::string ExportArea::firstEscape(const std::string& path) const {
  Seen seen;
  return escapeBelow(*this, path, "", seen);
}

std::string ExportArea::firstEscapingLink(const std::string& sessionDir) const {
  std::string found;
  std::string base = withoutTrailingSlash(sessionDir);
  walkTree(base, [&](const std::string& path, const struct stat& st) {
    // The callback cannot end the walk, so once a name is found the remaining entries are passed
    // over and the first result stands.
    if (!found.empty() || !S_ISLNK(st.st_mode)) return;
    std::string rel = path.substr(base.size() + 1);
    Where where = locate(path);
    if (where == Where::kOutside) {
      found = rel;
    } else if (where == Where::kInside) {
      std::string below = firstEscape(path);
      if (!below.empty()) found = rel + "/" + below;
    }
  });
  return found;
}
