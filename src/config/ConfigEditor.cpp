/*
 * Moves settings between the web form, the Config and the configuration file. handleConfigForm()
 * puts posted fields into editor values, checks the administrator password, commits the values and
 * calls updateConfigFile(), which edits the existing file line by line and leaves other text
 * alone. For a new file and for the HTML page, writeConfiguration() walks the settings and
 * Sections writes them in the form the ConfigText asks for. The speed selects carry item names, so
 * their choices come back through the same form handler.
 */
#include "config/ConfigEditor.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/Password.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Sys.h"

namespace {

const char* const kInvalidNote = "<font color=\"#FF0000\">Invalid password</font>";
const char* const kMismatchNote = "<font color=\"#FF0000\">Do not match</font>";
// Eight characters at least: the pages are open to the network.
constexpr int kMinPasswordLength = 8;
const char* const kTooShort = "The new password needs at least 8 characters";
const char* const kTooShortNote = "<font color=\"#FF0000\">The new password needs at least 8 characters</font>";

// Browsers post UTF-8: a character is a byte that does not continue one.
int characters(const std::string& text) {
  int n = 0;
  // A UTF-8 continuation byte has the top bits 10. "é" is C3 A9: C3 counts, while A9 masked with
  // C0 gives 80 and does not, so n is 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// valueStart and valueEnd are byte offsets into the scanned text, the end not included, so
// maskedForm() can cut out a value without parsing again.
struct FormField {
  std::string name;
  std::string value;
  size_t valueStart;
  size_t valueEnd;
};

// The fields of a posted form as the handler reads them: a name runs up to
// a newline, blank or "="; a name not followed by "=" is dropped; the value
// runs to the end of the line, blanks and "=" included.
std::vector<FormField> scanForm(const std::string& text) {
  std::vector<FormField> fields;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == '\n' || text[i] == ' ')) ++i;
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && text[i] != '\n' && text[i] != ' ' && text[i] != '=') ++i;
    std::string name = text.substr(nameStart, i - nameStart);
    while (i < n && text[i] == ' ') ++i;
    // The scan goes on where it stopped: in "a b=1" the name a is dropped and b=1 is read next. A
    // line starting with "=" yields a field with an empty name, so each round moves forward.
    if (i >= n || text[i] != '=') continue;
    size_t valueStart = ++i;
    while (i < n && text[i] != '\n') ++i;
    fields.push_back({name, text.substr(valueStart, i - valueStart), valueStart, i});
  }
  return fields;
}

// Any spelling of a password field: item names are matched without regard
// to case, so "PASSWORD=" may carry the password as well.
bool isSecretField(const std::string& name) { return String(name).toLowerCase().contains("password"); }

// The posted text with the values of the password fields blotted out.
std::string maskedForm(const std::string& text) {
  std::string masked;
  // Position up to which the text has been taken over. Fields come in text order, so copying the
  // gap before each secret value, and the rest after the loop, keeps everything else. An empty
  // value becomes three stars too.
  size_t copied = 0;
  for (const FormField& f : scanForm(text)) {
    if (!isSecretField(f.name)) continue;
    masked.append(text, copied, f.valueStart - copied);
    masked += "***";
    copied = f.valueEnd;
  }
  masked.append(text, copied, std::string::npos);
  return masked;
}

void setPasswordNote(Config& cfg, const char* note) {
  // Kept in the item because the callers throw right afterwards; takeFileValuesAsEditorValues()
  // clears it again.
  cfg.withItem(key::password, [&](ConfigItem& item) { item.editorNote = note; });
}

// Clears the password's editor value when the post is over, whatever the
// outcome, so that no page built afterwards carries a password.
struct PasswordEditorValueCleaner {
  Config& cfg;
  ~PasswordEditorValueCleaner() {
    // An exception leaving a destructor would end the program, even while another one is unwinding
    // the handler, so it stops here.
    try {
      cfg.withItem(key::password, [](ConfigItem& item) { copyValue(*item.editorValue, String()); });
    } catch (const Exception&) {
    }
  }
};

std::string fileText(const Object& value) {
  if (value.instanceOf("Boolean")) return static_cast<const Boolean&>(value).value ? "on" : "off";
  return value.toString().str();
}

// Start of the line that sets name: name at the start of the text or of a
// line, followed by "=", a blank, a tab, a newline or the end.
size_t findSetting(const std::string& buffer, const std::string& name) {
  // For "logDir", the hit inside "#logDir=/x" is passed over because "#" precedes it, and
  // "logDirs=" because an s follows. updateConfigFile() asks for "#logDir" separately.
  for (size_t pos = buffer.find(name); pos != std::string::npos; pos = buffer.find(name, pos + 1)) {
    if (pos != 0 && buffer[pos - 1] != '\n') continue;
    size_t after = pos + name.size();
    if (after == buffer.size()) return pos;
    char c = buffer[after];
    if (c == '=' || c == ' ' || c == '\t' || c == '\n') return pos;
  }
  return std::string::npos;
}

size_t lineEnd(const std::string& buffer, size_t pos) {
  size_t end = buffer.find('\n', pos);
  return end == std::string::npos ? buffer.size() : end;
}

bool writeInPlace(const std::string& path, const std::string& text) {
  // Without O_CREAT this works on an existing file alone, which keeps its owner and mode. The old
  // text is gone once the file is open, so a failed write leaves it incomplete.
  sys::Fd fd(sys::openFile(path.c_str(), O_WRONLY | O_TRUNC));
  return fd && sys::writeAll(fd.get(), text.data(), text.size());
}

// Hides the two output forms from writeConfiguration(). It holds references, so the ConfigText and
// the Config must outlive it. Its typed helpers print active values, whereas updateConfigFile()
// writes file values.
class Sections {
 public:
  Sections(ConfigText& builder, Config& cfg) : b_(builder), cfg_(cfg) {}
  void title(const char* text) {
    if (b_.form == ConfigText::kFile)
      b_.text += std::string("\n") + text + "\n\n";
    else
      b_.text += std::string("<h2>") + text + "</h2>\n";
  }
  void setting(const std::string& key, const std::string& value) {
    if (b_.form == ConfigText::kFile)
      b_.text += key + "=" + value + "\n";
    else
      b_.text += key + " = " + value + "<br>\n";
  }
  void flag(const char* key, bool on) { setting(key, on ? "on" : "off"); }
  void boolean(BoolKey item) { flag(item.name, cfg_.getActiveBoolean(item)); }
  void integer(IntKey item) { setting(item.name, std::to_string(cfg_.getActiveInt(item))); }
  void text(TextKey item) { setting(item.name, cfg_.getActiveValue(item).str()); }
  void program(const char* key, const char* program) { setting(key, cfg_.getProgramPath(program).str()); }
  bool fileForm() const { return b_.form == ConfigText::kFile; }

 private:
  ConfigText& b_;
  Config& cfg_;
};

void writeTextFile(const String& path, const std::string& text) {
  sys::Fd fd(sys::openFile(path.cString(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd || !sys::writeAll(fd.get(), text.data(), text.size())) throw Exception(String::tmp + "Cannot create " + path);
}

bool offered(int n, const std::string& name) {
  bool dvd = name.ends_with(".DVD");
  bool writableDvd = name.find(".DVD-") != std::string::npos || name.find(".DVD+") != std::string::npos;
  // 1 and 2 are offered, then even numbers, and above 16 the multiples of 4: 1, 2, 4, 6 up to 16,
  // then 20, 24 up to 64. A name ending in ".DVD" stops at 32, and one containing ".DVD-" or
  // ".DVD+" has just 1, 2, 4, 6 and 8.
  return (n < 3 || n % 2 == 0) && (n <= 16 || n % 4 == 0) && (n <= 32 || !dvd) && (n < 9 || !writableDvd);
}

}  // namespace

void handleConfigForm(const String& text, Config& cfg) {
  PasswordEditorValueCleaner cleaner{cfg};
  if (theLog.channelEnabled("POST")) theLog.channel("POST", String(maskedForm(text.str())));

  String newPassword;
  String newPassword2;
  bool changeRequested = false;
  // Fields are stored before the password is checked, because the password itself arrives as one
  // of them. They go to the editor values, and committing waits until the checks have passed.
  // Names that are no item are ignored; of duplicates the last counts.
  for (const FormField& field : scanForm(text.str())) {
    if (field.name == "newPassword") {
      newPassword = String(field.value);
      changeRequested = true;
    } else if (field.name == "newPassword2") {
      newPassword2 = String(field.value);
      changeRequested = true;
    } else if (cfg.findItem(field.name.c_str()) >= 0) {
      cfg.withItem(ConfigKey(field.name.c_str()),
                   [&](ConfigItem& item) { item.setEditorValueFromText(String(field.value)); });
    }
  }

  String posted = cfg.withItem(key::password, [](ConfigItem& item) { return item.editorValue->toString(); });
  if (!cfg.checkAdminPassword(posted)) {
    setPasswordNote(cfg, kInvalidNote);
    throw Exception("Invalid password");
  }
  // One of the two new-password fields is enough to ask for a change, even an empty one: two empty
  // values match, but 0 characters are below 8 and the post is refused.
  if (changeRequested) {
    if (!password::equalConstantTime(newPassword, newPassword2)) {
      setPasswordNote(cfg, kMismatchNote);
      throw Exception("Do not match");
    }
    if (characters(newPassword.str()) < kMinPasswordLength) {
      setPasswordNote(cfg, kTooShortNote);
      throw Exception(kTooShort);
    }
    cfg.setAdminPassword(newPassword);
  }
  // Committed before the file is written, because updateConfigFile() takes its text from the
  // items. The pending reload is announced last, so a failed write does not announce one.
  cfg.forEachItem([](ConfigItem& item) { item.commitEditorValue(); });
  updateConfigFile(cfg);
  cfg.setError(95, "Reload config pending", "Close all connections to ARDserver!");
}

void updateConfigFile(Config& cfg) {
  String path = cfg.configFile();
  std::optional<std::string> read = readWholeFile(path.str());
  if (!read) throw Exception(String::tmp + "Cannot open " + path);
  std::string buffer = std::move(*read);
  // Lines may be appended below; without this newline the first of them would be joined to an
  // unfinished last line.
  if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';

  struct Setting {
    std::string name;
    std::string line;
    bool isDefault;
  };
  std::vector<Setting> settings;
  cfg.forEachItem([&](const ConfigItem& item) {
    // Neither is written here: graceTimeProbe() sets gracetime by what cdrecord offers, and
    // handleConfigForm() changes the password through setAdminPassword().
    if (item.name.equals("gracetime") || item.name.equals("password")) return;
    settings.push_back(
        {item.name.str(), item.name.str() + "=" + fileText(*item.fileValue), item.fileValueEqualsDefault()});
  });

  for (const Setting& s : settings) {
    // Looked up anew for each setting, as earlier edits move the text. An existing line is
    // rewritten even if the value is the default; a missing one is added only if the value differs
    // from it.
    size_t pos = findSetting(buffer, s.name);
    if (pos != std::string::npos) {
      size_t end = lineEnd(buffer, pos);
      if (s.name.starts_with("device.")) {
        // A speed of 0 stays too: dropped, the next post would write it
        // again (it differs from the drive's default), and a restart would
        // bring the default back.
        buffer.erase(pos, end - pos + (end < buffer.size() ? 1 : 0));
        buffer += s.line + "\n";
      } else {
        buffer.replace(pos, end - pos, s.line);
      }
    } else if (!s.isDefault) {
      // A commented line is reused in place: with a value of 5, "#logLevel=3" becomes "logLevel=5"
      // under its old heading. Without such a line the setting goes to the end.
      size_t commented = findSetting(buffer, "#" + s.name);
      if (commented != std::string::npos)
        buffer.replace(commented, lineEnd(buffer, commented) - commented, s.line);
      else
        buffer += s.line + "\n";
    }
  }

  // A rename keeps readers from seeing half a file; where the directory is
  // not writable for the service user, the file is rewritten in place.
  if (!replaceFile(path.str(), buffer) && !writeInPlace(path.str(), buffer))
    throw Exception(String::tmp + "Cannot write " + path);
}

void writeConfiguration(ConfigText& builder, Config& cfg) {
  Sections s(builder, cfg);
  s.title("# 1. Features");
  s.boolean(key::audioCDSupport);
  s.boolean(key::cdrdao);
  s.boolean(key::copySupport);
  s.flag("imageOnTheFly", cfg.imageOnTheFly());
  s.flag("laser", cfg.laser());
  s.boolean(key::MP3decoding);
  s.boolean(key::simulation);
  s.flag("useUTF8", cfg.effectiveUTF8());
  s.boolean(key::verify);

  s.title("# 2. Server");
  if (s.fileForm()) {
    s.setting("group", cfg.groupName().str());
    s.setting("user", cfg.userName().str());
  }
  s.integer(key::portNo);
  s.setting("statusPortNo", std::to_string(cfg.statusPortNo()));
  s.integer(key::maxOpenConnections);
  s.integer(key::idleTimeout);
  s.integer(key::httpTimeout);

  s.title("# 3. Directories");
  s.text(key::exportDir);
  s.text(key::logDir);
  s.text(key::projectsDir);
  s.text(key::spoolDir);

  s.title("# 4. Cache");
  s.integer(key::maxMBytesInSpoolDir);
  s.integer(key::maxMBytesPerSession);
  s.integer(key::maxOpenSessions);
  s.integer(key::reservedMBytes);

  s.title("# 5. CD-ROM(s) and CD-writer(s)");
  s.integer(key::defaultSpeed);
  s.setting("maxSpeed", std::to_string(cfg.maxSpeed()));
  s.boolean(key::useBurnFree);

  s.title("# 6. Programs");
  s.program("cdrdaoPath", "cdrdao");
  s.program("cdrecordPath", "cdrecord");
  if (cfg.getActiveBoolean(key::DVDSupport)) {
    s.program("dvd+rw-formatPath", "dvd+rw-format");
    s.program("dvd+rw-mediainfoPath", "dvd+rw-mediainfo");
    s.program("growisofsPath", "growisofs");
  }
  s.program("mkisofsPath", "mkisofs");
  s.text(key::mpg123Path);
  s.text(key::ogg123Path);
  s.text(key::soxPath);

  s.title("# 7. Options");
  s.boolean(key::anonymousUse);
  s.text(key::cdrecordArgs);
  s.text(key::debug);
  s.text(key::defaultFilesDir);
  s.boolean(key::ejectOnDone);
  s.boolean(key::ejectOnReservation);
  // When no address is set, the line is written commented out with a sample value, so a reader of
  // the file still sees the name and the form.
  if (std::optional<String> mail = cfg.eMailOnError())
    s.setting("eMailOnError", mail->str());
  else
    s.setting("#eMailOnError", "root@localhost");
  s.integer(key::logLevel);
  s.text(key::logoURL);
  s.setting("maxCopies", std::to_string(cfg.maxCopies()));
  s.text(key::mkisofsArgs);
  s.setting("organization", cfg.organization().str());
  s.flag("removeSessions", cfg.removeSessions());
  s.boolean(key::showUsers);
  s.setting("waitForCD", std::to_string(cfg.waitForCD()));
}

String configurationPage(Config& cfg) {
  ConfigText page{ConfigText::kPage, {}};
  page.text =
      "<html>\n<head><title>Configuration of ARDserver</title></head><body>\n\n"
      "<h1># Configuration of ARDserver</h1>\n\n";
  writeConfiguration(page, cfg);
  page.text += "</body>\n</html>\n";
  return String(page.text);
}

void createConfigFile(Config& cfg) {
  // Built first: an accessor error must not leave an empty file behind.
  ConfigText file{ConfigText::kFile, "# Configuration of ARDserver\n# See config.html for details\n\n"};
  writeConfiguration(file, cfg);
  String path = cfg.configFile();
  // The mode given here counts for a new file and is reduced by the umask, so fchmod() sets 0644
  // explicitly, for an existing file too.
  sys::Fd fd(sys::openFile(path.cString(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) throw Exception(String::tmp + "Cannot create configFile " + path);
  ::fchmod(fd.get(), 0644);
  PrintWriter writer(fd.get());
  bool ok = writer.write(file.text);
  writer.close();
  // Not as root: the service user writes its own file, and keeps it.
  (void)sys::changeOwner(fd.get(), cfg.userId(), cfg.groupId());
  if (!ok) throw Exception(String::tmp + "Cannot create configFile " + path);
}

void createGreetingFile(Config& cfg) {
  String path = cfg.greetingFile();
  writeTextFile(path, "Welcome to ARDserver.\n\nThis is the contents of " + path.str() + ".\n");
}

void createWaitForCDFile(Config& cfg) {
  String path = cfg.waitForCDFile();
  // The names after "$" are written as they stand; nothing is filled in here.
  writeTextFile(path,
                "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
                "Please insert a CD-R(W) and wait until it is ejected!\n\n"
                "This is the contents of " +
                    path.str() + ".\n");
}

String writerSpeedTable(Config& cfg) {
  const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  const std::string end = "</td>";
  std::string rows;
  std::vector<Writer> writers = cfg.writers();
  for (size_t i = 0; i < writers.size(); ++i) {
    rows += "<tr>" + cell + std::to_string(i + 1) + end + cell + writers[i].displayName.str() + end;
    for (const char* medium : kMediumNames)
      rows += cell + speedSelect(writers[i].key.cString(), medium, cfg).str() + end;
    rows += "</tr>";
  }
  return String(rows);
}

String speedSelect(const char* writerKey, const char* medium, Config& cfg) {
  // The select is named after its item, so handleConfigForm() finds the item by the posted field
  // name. Null parts count as empty text.
  std::string name = std::string(writerKey ? writerKey : "") + "." + (medium ? medium : "");
  // Reads the editor value, so a choice not yet committed stays selected. The type is tested first
  // because static_cast does not test it.
  int current = cfg.withItem(ConfigKey(name.c_str()), [](const ConfigItem& item) {
    if (!item.editorValue->instanceOf("Integer")) throw Exception("Integer expected");
    return static_cast<const Integer&>(*item.editorValue).value;
  });
  std::string html = "<select name=\"" + name + "\" size=\"1\"><option value=\"0\">-</option>";
  // A current value of 0 matches no option of this loop, so the browser shows the first one, the
  // dash, which posts 0 again.
  for (int n = 1; n <= 64; ++n) {
    if (!offered(n, name)) continue;
    html += std::string("<option") + (n == current ? " selected" : "") + " value=\"" + std::to_string(n) + "\">" +
            std::to_string(n) + "x</option>";
  }
  html += "</select>\n";
  return String(html);
}

void takeFileValuesAsEditorValues(Config& cfg) {
  // Drops edits that were not committed, and the notes left by a refused post.
  cfg.forEachItem([](ConfigItem& item) {
    item.takeFileValueAsEditorValue();
    item.editorNote = String();
  });
}
