/*
 * Pins down the rules of the string classes: what + does to its left operand, how numbers and null
 * become text, which indices are valid and the exact texts of the errors. The reporters are static
 * hooks shared by the whole program, so a test that sets one takes it out again before the next
 * test runs. Tables of cases name the failing row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/Exception.h"
#include "core/String.h"
#include "core/StringBuffer.h"
#include "core/StringTokenizer.h"

TEST(String, TemporaryIdiomLeavesOriginEmpty) {
  // The chain builds up a new string and not tmp itself, so tmp is still empty for the next use.
  // The result keeps its temporary mark even under the name s.
  String s = String::tmp + "a" + 5;
  EXPECT_EQ(s, "a5");
  EXPECT_TRUE(s.isTemporary());
  EXPECT_TRUE(String::tmp.isEmpty());
}

TEST(String, AppendToNamedStringChangesItInPlace) {
  String named("x");
  String& result = named + "y" + 7;
  // Equal addresses prove that + gave back the named string itself and not a copy.
  EXPECT_EQ(&result, &named);
  EXPECT_EQ(named, "xy7");
  EXPECT_FALSE(named.isTemporary());
}

TEST(String, IdiomNeverCapturesStdStringConcatenation) {
  std::string s = "a" + std::string("b");
  EXPECT_EQ(s, "ab");
}

TEST(String, NullTextReadsNull) {
  const char* none = nullptr;
  EXPECT_EQ(String(none), "<null>");
  String s("a");
  s.append(none);
  EXPECT_EQ(s, "a<null>");
}

TEST(String, DecimalForms) {
  struct Case {
    long long value;
    const char* text;
  } cases[] = {{0, "0"}, {-42, "-42"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}, {5000000000LL, "5000000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String::tmp + c.value, c.text);
    // The same values again as int. 5000000000 does not fit into an int, so that row uses 1
    // instead.
    EXPECT_EQ(String::tmp + static_cast<int>(c.value == 5000000000LL ? 1 : c.value),
              c.value == 5000000000LL ? "1" : c.text);
  }
}

TEST(StringBuffer, IndexErrorsNameTheIndices) {
  StringBuffer abc("abc");
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { abc.charAt(3); }, "StringBuffer::charAt: index = 3, len = 3"},
      {[&] { abc.charAt(-1); }, "StringBuffer::charAt: index = -1, len = 3"},
      {[&] { abc.setCharAt(5, 'x'); }, "StringBuffer::setCharAt: index = 5, len = 3"},
      {[&] { abc.substring(2, 1); }, "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3"},
      {[&] { abc.substring(0, 4); }, "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  // A range may begin at the length itself as long as it is empty; only an end past the length or
  // before the beginning is an error.
  EXPECT_EQ(abc.substring(3, 3).length(), 0);
}

TEST(StringBuffer, HighBytesReadSignExtended) {
  // Two literals, because 'a' is a hex digit: in one literal it would become part of the \x
  // escape.
  StringBuffer b(
      "\xff"
      "a");
  EXPECT_EQ(b.charAt(0), -1);
  EXPECT_EQ(b.charAt(1), 'a');
}

// The start must lie inside the text, even for an empty pattern: "" is found at 0 in "ab" but not
// in "". From 2, "abcabc" skips the "bc" at 1 and gives 4.
TEST(StringBuffer, Searches) {
  struct Case {
    const char* text;
    const char* pattern;
    int from;
    int index;
  } cases[] = {
      {"", "", 0, -1},        {"ab", "", 0, 0},       {"abcabc", "bc", 0, 1},
      {"abcabc", "bc", 2, 4}, {"abc", "abcd", 0, -1}, {"abc", "c", 3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + c.pattern);
    EXPECT_EQ(StringBuffer(c.text).indexOf(c.pattern, c.from), c.index);
  }
  EXPECT_EQ(StringBuffer("abcabc").lastIndexOf("bc"), 4);
  EXPECT_TRUE(StringBuffer("Hello").equalsIgnoreCase("hELLO"));
  EXPECT_FALSE(StringBuffer("Hello").equalsIgnoreCase("hELL"));
}

TEST(StringBuffer, RemoveCutsAtEnd) {
  StringBuffer b("abcdef");
  // The second argument is an end, not a count: 1 to 3 takes out "bc", while three characters
  // would leave "aef".
  b.remove(1, 3);
  EXPECT_TRUE(b.equals("adef"));
  b.remove(2, 100);
  EXPECT_TRUE(b.equals("ad"));
}

TEST(StringBuffer, ReportsEveryHundredExisting) {
  // Static, since a lambda that becomes a plain function pointer cannot capture a local variable.
  static std::vector<std::string> lines;
  lines.clear();
  StringBuffer::setReporter([](const char* line) { lines.emplace_back(line); });
  long before = StringBuffer::existingCount();
  std::vector<StringBuffer> many;
  // Room for all of them up front: growing the vector would create further buffers while they are
  // being counted.
  many.reserve(1000);
  for (int i = 0; i < 250; ++i) many.emplace_back("x");
  StringBuffer::setReporter(nullptr);
  // Crossing two hundreds gives two lines, whatever existed before.
  EXPECT_GE(lines.size(), 2u) << before;
  EXPECT_NE(lines.front().find("StringBuffer: no = "), std::string::npos);
  EXPECT_NE(lines.front().find(" existing = "), std::string::npos);
}

TEST(String, FreeOfNonTemporaryIsReported) {
  static std::string reported;
  String::setReporter([](const char* line) { reported = line; });
  String x("x");
  // A named string is reported and keeps its text; the one made from tmp below is accepted without
  // a report.
  String::free(&x);  // NOLINT(clang-analyzer-unix.Malloc): String's own free, not the C library's
  EXPECT_EQ(reported, "String::free: non-tmp string: <x>");
  EXPECT_EQ(x, "x");
  reported.clear();
  String t = String::tmp + "t";
  String::free(&t);
  EXPECT_TRUE(reported.empty());
  String::setReporter(nullptr);
}

TEST(StringTokenizer, SplitsAndEnds) {
  StringTokenizer t("  a b", " \t");
  EXPECT_STREQ(t.nextToken(), "a");
  EXPECT_STREQ(t.nextToken(), "b");
  EXPECT_THROW(t.nextToken(), NoSuchElementException);
  for (const char* text : {"", "  \t "}) {
    StringTokenizer empty(text, " \t");
    EXPECT_THROW(empty.nextToken(), NoSuchElementException);
  }
}

TEST(ParseBoolean, AcceptsTheSixWordsOnly) {
  // Blanks and tabs around the word and its case do not matter, but a carriage return is not
  // trimmed, so "on\r" throws.
  struct Case {
    const char* text;
    int result;  // -1: throws
  } cases[] = {{" ON\t", 1}, {"1", 1},    {"True", 1}, {"off", 0},   {"0", 0},
               {"FALSE", 0}, {"yes", -1}, {"", -1},    {"on\r", -1}, {"o n", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.result < 0) {
      try {
        parseBoolean(c.text);
        FAIL();
      } catch (const Exception& e) {
        EXPECT_EQ(e.message, "invalid boolean");
      }
    } else {
      EXPECT_EQ(parseBoolean(c.text), c.result == 1);
    }
  }
}

TEST(Exception, FormatCutsLongMessages) {
  std::string big(5000, 'x');
  Exception e = Exception::format("%s", big.c_str());
  // The text is cut at 4095 characters without an error, and detail stays empty.
  EXPECT_EQ(e.message.length(), 4095);
  EXPECT_TRUE(e.detail.isEmpty());
}
