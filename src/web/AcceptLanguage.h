// The languages a browser asks for (its Accept-Language header), kept in
// order of preference: at most 20 entries, highest quality first, equal
// qualities in the order they were sent.
#pragma once

#include <array>
#include <string>

class AcceptLanguage {
 public:
  struct Entry {
    char language[2];  // lower case
    char country[2];   // upper case, or two blanks
    int quality;       // 0..100
    bool hasCountry() const { return country[0] != ' '; }
    std::string languageCode() const { return std::string(language, 2); }
    std::string countryCode() const { return hasCountry() ? std::string(country, 2) : std::string(); }
    // "ll" or "ll_CC".
    std::string code() const;
  };
  static constexpr int kMaxEntries = 20;

  AcceptLanguage();
  AcceptLanguage(const AcceptLanguage& other);
  AcceptLanguage& operator=(const AcceptLanguage& other);
  ~AcceptLanguage();

  // Parses one word of the header ("de-de", "en;q=0.5") and inserts it;
  // words that are no language are ignored.
  void add(const std::string& word);

  int count() const { return count_; }
  const Entry& at(int i) const { return entries_[static_cast<size_t>(i)]; }
  // "ll" or "ll_CC" codes in preference order, separated by ", ".
  std::string locales() const;

 private:
  std::array<Entry, kMaxEntries> entries_{};
  int count_ = 0;
};
