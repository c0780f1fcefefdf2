/*
 * Parses single words of an Accept-Language header into fixed-size entries and sorts each into
 * place as it arrives, so reading them out needs no sort. add() does all the parsing and ordering;
 * code() and locales() turn the result into text.
 */
#include "web/AcceptLanguage.h"

#include "core/Log.h"

namespace {
constexpr const char* kChannel = "AcceptLanguage";

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string AcceptLanguage::Entry::code() const {
  std::string text = languageCode();
  if (hasCountry()) text += "_" + countryCode();
  return text;
}

AcceptLanguage::AcceptLanguage() { theLog.channel(kChannel, "()"); }

AcceptLanguage::AcceptLanguage(const AcceptLanguage& other) : entries_(other.entries_), count_(other.count_) {
  theLog.channel(kChannel, "()");
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
  theLog.channel(kChannel, "operator=");
  // Only the first count_ entries are copied; what older entries leave behind them lies beyond the
  // new count_, and locales() does not reach it.
  for (int i = 0; i < other.count_; ++i) entries_[static_cast<size_t>(i)] = other.entries_[static_cast<size_t>(i)];
  count_ = other.count_;
  return *this;
}

AcceptLanguage::~AcceptLanguage() { theLog.channel(kChannel, "~() count = %d", count_); }

void AcceptLanguage::add(const std::string& word) {
  if (count_ >= kMaxEntries || word.size() < 2) return;
  Entry entry{};
  entry.language[0] = lower(word[0]);
  entry.language[1] = lower(word[1]);
  if (!isLower(entry.language[0]) || !isLower(entry.language[1])) return;
  entry.country[0] = entry.country[1] = ' ';
  size_t rest = 2;
  if (word.size() > 4 && (word[2] == '-' || word[2] == '_')) {
    entry.country[0] = upper(word[3]);
    entry.country[1] = upper(word[4]);
    if (!isUpper(entry.country[0]) || !isUpper(entry.country[1])) return;
    rest = 5;
  }
  entry.quality = 100;
  // The quality is kept in hundredths from at most two decimals: ";q=0.8" gives 80, ";q=0.85"
  // gives 85, and a third digit is ignored. Without a fraction, as in ";q=1", it stays 100.
  if (word.size() >= rest + 3 && word.compare(rest, 3, ";q=") == 0) {
    size_t i = rest + 3;
    while (i < word.size() && word[i] == '0') ++i;
    if (i + 1 < word.size() && word[i] == '.' && isDigit(word[i + 1])) {
      entry.quality = 10 * (word[i + 1] - '0');
      if (i + 2 < word.size() && isDigit(word[i + 2])) entry.quality += word[i + 2] - '0';
    }
  }
  // The new entry goes before the first one of strictly lower quality, so equals keep their order:
  // 80 added to 100, 80, 50 lands at index 2 and 50 moves to 3. The shift runs from the back so
  // that no entry is overwritten before it is copied.
  int at = count_;
  for (int i = 0; i < count_; ++i) {
    if (entries_[static_cast<size_t>(i)].quality < entry.quality) {
      at = i;
      break;
    }
  }
  for (int i = count_; i > at; --i) entries_[static_cast<size_t>(i)] = entries_[static_cast<size_t>(i - 1)];
  entries_[static_cast<size_t>(at)] = entry;
  ++count_;
  theLog.channel(kChannel, "%c%c%c%c %d", entry.language[0], entry.language[1], entry.country[0], entry.country[1],
                 entry.quality);
}

std::string AcceptLanguage::locales() const {
  std::string text;
  for (int i = 0; i < count_; ++i) {
    if (i > 0) text += ", ";
    text += at(i).code();
  }
  return text;
}
