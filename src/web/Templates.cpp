/*
 * Turns template files into pages: a text is loaded in the best language on offer, then edited in
 * place by functions that search it for markers. File contents come from one process-wide cache
 * behind a mutex, and callers get copies they may change. The fillers for item values and check
 * boxes share replace, which changes all occurrences of a marker at once, and then resume their
 * search behind the text just put in. The box from configErrorBox carries an i18n marker itself,
 * so translation has to run after it is in the page.
 */
#include "web/Templates.h"

#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unordered_map>

#include "common/Hex.h"
#include "config/Config.h"
#include "core/Escape.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

namespace web {
namespace {

// True for whatever stat can reach, a directory included, which is why readIfExists tests for one.
// The caller reuses st as the cache's stamp.
bool isFile(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Templates and property files are read for every page; keep them while
// their size and modification time stay the same.
class FileCache {
 public:
  // The lock is not held while the file is read, so a slow disk does not stop other pages. Two
  // threads may then read the same file at once; the later one replaces the entry, and the earlier
  // text lives on through its shared pointer.
  std::shared_ptr<const std::string> read(const std::string& path, const struct stat& st) {
    {
      MutexLock lock(mutex_);
      auto it = files_.find(path);
      if (it != files_.end() && it->second.same(st)) return it->second.text;
    }
    std::optional<std::string> text = readWholeFile(path);
    if (!text) throw Exception(String::tmp + "Cannot open " + path);
    auto shared = std::make_shared<const std::string>(std::move(*text));
    MutexLock lock(mutex_);
    // Dropping everything keeps the map bounded without tracking use. Texts already handed out
    // survive, as their readers share ownership.
    if (files_.size() > kMaxFiles) files_.clear();
    // The stamp was taken before the file was read. If the file changes in between, the new text
    // is stored under the old stamp, so the next stat differs and the file is read again.
    files_[path] = Entry{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, shared};
    return shared;
  }

 private:
  static constexpr size_t kMaxFiles = 512;
  struct Entry {
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    std::shared_ptr<const std::string> text;
    // The inode tells apart a file that was swapped for another of equal size and time.
    bool same(const struct stat& st) const {
      return inode == st.st_ino && size == st.st_size && seconds == st.st_mtim.tv_sec &&
             nanoseconds == st.st_mtim.tv_nsec;
    }
  };
  Mutex mutex_;
  std::map<std::string, Entry> files_ GUARDED_BY(mutex_);
};

FileCache& cache() {
  static FileCache instance;
  return instance;
}

// The file's contents when it exists; throws when it exists unreadable.
std::optional<std::string> readIfExists(const std::string& path) {
  struct stat st {};
  if (!isFile(path, st)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) throw Exception(String::tmp + "Cannot open " + path);
  // Copies the text, because pages are edited in place and the cached one is shared between
  // threads.
  return *cache().read(path, st);
}

// Folds ASCII letters only, independent of the locale. An empty part is found in any text.
bool containsIgnoreCase(std::string_view text, std::string_view part) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && lower(text[i + j]) == lower(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

}  // namespace

int replace(std::string& page, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return 0;
  bool trace = theLog.channelEnabled("HTTPServer::replace");
  if (trace) theLog.channel("HTTPServer::replace", "%zu", page.size());
  size_t pos = page.find(pattern);
  if (pos == std::string::npos) return 0;
  std::string out;
  // A guess at the final size, with room for four replacements when the page grows; more of them
  // only cost a reallocation.
  out.reserve(page.size() + (replacement.size() > pattern.size() ? 4 * replacement.size() : 0));
  size_t from = 0;
  int count = 0;
  while (pos != std::string::npos) {
    out.append(page, from, pos - from);
    out += replacement;
    from = pos + pattern.size();
    ++count;
    // Traces the length the page has after this replacement: what is built so far plus the rest
    // not yet copied.
    if (trace) theLog.channel("HTTPServer::replace", "%zu", out.size() + page.size() - from);
    pos = page.find(pattern, from);
  }
  out.append(page, from, std::string::npos);
  page.swap(out);
  return count;
}

std::string loadTemplate(const AcceptLanguage& languages, const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string stem = path;
  std::string extension;
  // A dot in a directory name is no extension: "/a.b/page" keeps its whole path as the stem, while
  // "/a/page.html" splits into "/a/page" and ".html".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    extension = path.substr(dot);
  }
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = languages.at(i);
    if (auto text = readIfExists(stem + "_" + entry.code() + extension)) return std::move(*text);
    // The file without a suffix counts as the English one, so plain "en" accepts it before lower
    // ranked languages are tried. An entry such as en with a country does not.
    if (!entry.hasCountry() && entry.languageCode() == "en") {
      if (auto text = readIfExists(path)) return std::move(*text);
    }
  }
  if (auto text = readIfExists(path)) return std::move(*text);
  return {};
}

void chooseLanguage(HTTPRequest& request, const std::string& httpDir) {
  // A language that is already set wins. If no message file matches below, language and country
  // stay as they were.
  if (!request.language.isEmpty()) return;
  for (int i = 0; i < request.languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = request.languages.at(i);
    if (pathExists(httpDir + "/lumora/i18n/Messages_" + entry.code() + ".properties")) {
      request.language = String(entry.languageCode());
      request.country = String(entry.countryCode());
      return;
    }
  }
}

std::vector<std::string> loadProperties(const AcceptLanguage& languages, const std::string& httpDir) {
  std::vector<std::string> texts;
  for (int i = 0; i < languages.count(); ++i) {
    std::string name = "messages_" + languages.at(i).code();
    if (auto text = readIfExists(httpDir + "/" + name)) texts.push_back(std::move(*text));
    // Languages ranked below English are not used.
    if (name == "messages_en") break;
  }
  if (auto text = readIfExists(httpDir + "/messages")) texts.push_back(std::move(*text));
  return texts;
}

// Scans line by line and returns the first match. A key with nothing after "=" gives an empty
// text, which differs from nullopt for a key that is missing.
std::optional<std::string> lookupProperty(std::string_view text, std::string_view key) {
  // ended: the line has its line end (the last one of a file may not).
  auto lineAt = [&](size_t pos, size_t& next, bool& ended) {
    size_t end = text.find('\n', pos);
    ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    // Without a line end this is one past the size of the text, so callers compare pos with the
    // size before they read on.
    next = end + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next;
    bool ended;
    std::string_view line = lineAt(pos, next, ended);
    pos = next;
    if (line.size() < key.size() || line.compare(0, key.size(), key) != 0) continue;
    size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Rejects longer keys that merely begin with this one: for "Title", the line "Title2=x" has
    // "2" where "=" is needed.
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string value(line.substr(i));
    // Each round drops the backslash and appends the next line as it stands, leading blanks
    // included: "a=one \" followed by "two" gives "one two". On a last line without a line end the
    // backslash is kept.
    while (ended && !value.empty() && value.back() == '\\') {
      value.pop_back();
      if (pos >= text.size()) break;
      std::string_view more = lineAt(pos, next, ended);
      pos = next;
      if (more.empty()) break;
      value += more;
    }
    return value;
  }
  return std::nullopt;
}

void translateWith(const std::vector<std::string>& properties, std::string& page) {
  static constexpr std::string_view kOpen = "<i18n>";
  static constexpr std::string_view kClose = "</i18n>";
  size_t open = page.find(kOpen);
  if (open == std::string::npos) return;
  // Pages repeat their keys (every table cell names its colour).
  std::unordered_map<std::string, std::string> known;
  std::string out;
  out.reserve(page.size());
  size_t from = 0;
  // The limit also ends the loop for a value that contains its own key as a marker, which would
  // otherwise expand for ever. Markers left after 1000 rounds are copied as they are.
  for (int n = 0; n < 1000 && open != std::string::npos; ++n) {
    out.append(page, from, open - from);
    size_t close = page.find(kClose, open + kOpen.size());
    if (close == std::string::npos) {
      // An opening marker that is never closed is dropped, and the rest of the page is copied
      // untranslated.
      from = open + kOpen.size();
      break;
    }
    std::string key = page.substr(open + kOpen.size(), close - open - kOpen.size());
    auto it = known.find(key);
    if (it == known.end()) {
      std::string value = key;
      for (const std::string& text : properties) {
        if (auto found = lookupProperty(text, key)) {
          value = std::move(*found);
          break;
        }
      }
      it = known.emplace(key, std::move(value)).first;
    }
    size_t after = close + kClose.size();
    if (it->second.find(kOpen) != std::string::npos) {
      // A text that marks texts itself is searched again, like the page.
      page.replace(open, after - open, it->second);
      // Everything before open is already in out, so the search restarts at the inserted value.
      // For "See <i18n>Help</i18n>" the next round copies "See " and looks up "Help".
      from = open;
    } else {
      out += it->second;
      from = after;
    }
    open = page.find(kOpen, from);
  }
  out.append(page, from, std::string::npos);
  page.swap(out);
}

void translate(const AcceptLanguage& languages, std::string& page, const std::string& httpDir) {
  translateWith(loadProperties(languages, httpDir), page);
}

std::string decodeForm(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '+') {
      text += ' ';
    } else if (c == '&') {
      text += '\n';
    } else if (c == '\r') {
      text += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '%' && i + 2 < body.size()) {
      int high = hex::value(body[i + 1]);
      int low = hex::value(body[i + 2]);
      // "%41" gives 4 * 16 + 1 = 65, an "A"; "%E4" gives 228, above 127, and becomes "_". A
      // negative digit value marks a character that is not hexadecimal.
      int byte = high * 16 + low;
      text += (high < 0 || low < 0 || byte > 127) ? '_' : static_cast<char>(byte);
      i += 2;
    } else {
      text += c;
    }
  }
  return text;
}

void fillItemValues(std::string& page) {
  size_t p = page.find('@');
  while (p != std::string::npos) {
    size_t q = page.find('@', p + 1);
    if (q == std::string::npos) break;
    size_t length = q - p - 1;
    if (length == 0 || length > 23) {
      // The closing "@" may open the next name, so the search goes on from it and not behind it.
      // In "me@host @portNo@" the first pair encloses "host ", and portNo is still found.
      p = q;
      continue;
    }
    std::string name = page.substr(p + 1, length);
    String value;
    try {
      value = config().withItem(ConfigKey(name.c_str()),
                                [](const ConfigItem& item) { return item.editorValue->toString(); });
    } catch (const Exception& e) {
      theLog.channel("HTTPServer::serve", String::tmp + "replace error: " + e.message);
      p = q;
      continue;
    }
    // Never a password on a page, in any field that holds one. An "@" of
    // the value is written as a reference, so that the placeholders filled
    // in later (the logo's @SERVER@) stay in the value as it is stored.
    std::string shown = containsIgnoreCase(name, "password") ? std::string() : escapeHtml(value.view());
    replace(shown, "@", "&#64;");
    replace(page, "@" + name + "@", shown);
    // The marker at p is now as long as shown, so this skips the value just inserted.
    p = page.find('@', p + shown.size());
  }
}

void fillCheckBoxes(std::string& page) {
  static constexpr std::string_view kOpen = "<!-- ";
  static constexpr std::string_view kClose = " -->";
  size_t p = page.find(kOpen);
  while (p != std::string::npos) {
    size_t q = page.find(kClose, p + kOpen.size());
    if (q == std::string::npos) break;
    // The distance includes the five characters of the opening, so names of up to 24 characters
    // pass, the suffix "Error" included. Longer comments are stepped into by one character, so a
    // marker inside them is still found.
    if (q - p > 29) {
      p = page.find(kOpen, p + 1);
      continue;
    }
    std::string name = page.substr(p + kOpen.size(), q - p - kOpen.size());
    std::string comment = page.substr(p, q + kClose.size() - p);
    std::optional<std::string> html;
    Config& cfg = config();
    if (cfg.findItem(name.c_str()) >= 0) {
      std::optional<bool> checked = cfg.withItem(ConfigKey(name.c_str()),
                                                 [](const ConfigItem& item) -> std::optional<bool> {
                                                   // Other types keep their comment in the page. The
                                                   // cast below relies on the editor value having the
                                                   // same type as the default value.
                                                   if (!item.defaultValue->instanceOf("Boolean")) return std::nullopt;
                                                   return static_cast<const Boolean&>(*item.editorValue).value;
                                                 });
      if (checked) {
        if (::strcasecmp(name.c_str(), "useUTF8") == 0) {
          // This box shows the setting in effect, which need not be the stored one.
          checked = cfg.effectiveUTF8();
          theLog.write(1, String::tmp + "mkisofsWithUTF8=" + (*checked ? "true" : "false"));
        }
        // Browsers send nothing for an unchecked box, so the hidden field reports "off" in that
        // case. A checked box sends "off" and then "on", and whoever reads the form has to let the
        // later one count.
        html = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\"><input type=\"checkbox\" name=\"" + name +
               "\" value=\"on\"" + (*checked ? " checked=\"checked\"" : "") + "> " + name;
      }
    } else if (name.size() > 5 && name.ends_with("Error")) {
      // "useUTF8Error" leads to the item useUTF8. An empty note still sets html, so the marker
      // then vanishes from the page.
      std::string base = name.substr(0, name.size() - 5);
      if (cfg.findItem(base.c_str()) >= 0)
        html = cfg.withItem(ConfigKey(base.c_str()), [](const ConfigItem& item) { return item.editorNote.str(); });
    }
    if (html) {
      replace(page, comment, *html);
      p = page.find(kOpen, p + html->size());
    } else {
      p = page.find(kOpen, p + 1);
    }
  }
}

std::string configErrorBox(int level, const String& text, const String& hint, const String& uri) {
  // Level 100 and up is an error in red, anything lower a warning in yellow.
  bool error = level > 99;
  std::string link;
  // Pages under this path get no link, since they are where it would lead. Elsewhere a hint serves
  // as the target only if it looks like a path or an http address; other hints lead to the help
  // page.
  if (!uri.startsWith("/config/error")) {
    std::string target = (hint.startsWith("/") || hint.startsWith("http://")) ? hint.str()
                                                                              : std::string("/config/error/help.html");
    link = "&nbsp;&nbsp;<a href=\"" + target + "\"><i18n>Solve</i18n>...</a>";
  }
  return std::string("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
         " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " + (error ? "Error" : "Warning") +
         "</b></td></tr>\n<tr><td>" + text.str() + link + "</td></tr>\n</table>\n<br>\n";
}

std::string errorHelp(const String& hint) {
  std::string text = hint.str();
  // Brackets are replaced one kind at a time without pairing them, so a hint has to balance its
  // own.
  replace(text, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
  replace(text, "]", "\n</tr></td></table>\n");
  return text;
}

}  // namespace web
