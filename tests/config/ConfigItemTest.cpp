/*
 * Checks the parsing of integers, the class names of the value objects and the four values that an
 * item carries: default, editor, file and active. The tables pair an input with the expected
 * result or error message, where an empty message means that the call has to succeed. The item
 * tests set an editor or file value from text, pass it on by a commit or take call, and check
 * which of the other values changed. Each test builds its own objects, so their order does not
 * matter.
 */
#include "config/ConfigItem.h"

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/Exception.h"

namespace {

using configtest::thrown;

TEST(ParseInteger, AcceptsOnlyBlanksSignAndDigits) {
  struct Case {
    const char* text;
    int32_t value;
    const char* error;
  } cases[] = {
      {"42", 42, ""},
      {"  -12", -12, ""},
      {"", 0, ""},
      {"-", 0, ""},
      {"007", 7, ""},
      {"2147483647", 2147483647, ""},
      {"4294967297", 1, ""},  // no overflow check: wraps in 32 bits
      {"12 ", 0, "invalid integer <12 >"},
      {"\t5", 0, "invalid integer <\t5>"},
      {"+5", 0, "invalid integer <+5>"},
      {"1e3", 0, "invalid integer <1e3>"},
      {"--1", 0, "invalid integer <--1>"},
      {"3\r", 0, "invalid integer <3\r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error) {
      EXPECT_EQ(thrown([&] { parseInteger(c.text); }), c.error);
    } else {
      EXPECT_EQ(parseInteger(c.text), c.value);
    }
  }
}

TEST(ValueClasses, KnowTheirClassNamesAndText) {
  Boolean yes(true);
  Integer minus(-7);
  String text("a b");
  EXPECT_TRUE(yes.instanceOf("Boolean"));
  EXPECT_TRUE(yes.instanceOf("Object"));
  EXPECT_FALSE(yes.instanceOf("boolean"));
  EXPECT_FALSE(yes.instanceOf("Integer"));
  EXPECT_TRUE(minus.instanceOf("Integer"));
  EXPECT_FALSE(minus.instanceOf("String"));
  EXPECT_FALSE(text.instanceOf("Integer"));
  EXPECT_EQ(yes.toString(), "true");
  EXPECT_EQ(Boolean(false).toString(), "false");
  EXPECT_EQ(minus.toString(), "-7");
}

TEST(ConfigItem, StartsWithSeparateCopiesOfTheDefault) {
  ConfigItem item("portNo", Integer(12411));
  EXPECT_EQ(item.fileLine, -1);
  EXPECT_TRUE(item.editorNote.isEmpty());
  // The item is built from one Integer, yet all four values must hold it from the start. The class
  // is asserted before the cast because static_cast does not check it.
  for (Object* v : {item.defaultValue.get(), item.editorValue.get(), item.fileValue.get(), item.activeValue.get()}) {
    ASSERT_TRUE(v->instanceOf("Integer"));
    EXPECT_EQ(static_cast<Integer*>(v)->value, 12411);
  }
  // Setting the file value to 80 must leave active and default at 12411. If the four shared one
  // object, the change would show in all of them.
  item.setFileValueFromText("80");
  EXPECT_EQ(item.fileValue->toString(), "80");
  EXPECT_EQ(item.activeValue->toString(), "12411");
  EXPECT_EQ(item.defaultValue->toString(), "12411");
  EXPECT_FALSE(item.fileValueEqualsDefault());
}

TEST(ConfigItem, ParsesByTypeAndKeepsTheValueOnErrors) {
  const Boolean off(false), on(true);
  const Integer three(3);
  const String text("x");
  struct Case {
    // The prototype gives the item its type, and so the parsing rules, as well as its starting
    // value. An error row therefore expects the prototype's own text: "4x" on 3 leaves "3".
    const Object* prototype;
    const char* text;
    const char* expected;  // value afterwards
    const char* error;
  } cases[] = {
      {&off, " ON\t", "true", ""},
      {&on, "off", "false", ""},
      {&on, "yes", "true", "invalid boolean"},
      {&on, "", "true", "invalid boolean"},
      {&on, "on\r", "true", "invalid boolean"},
      {&three, "  -4", "-4", ""},
      {&three, "4x", "3", "invalid integer <4x>"},
      {&text, "  text with = and blanks ", "  text with = and blanks ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The file and the editor value take text by the same rules, so each row runs once on a fresh
    // item for either of them.
    ConfigItem item("item", *c.prototype);
    EXPECT_EQ(thrown([&] { item.setFileValueFromText(c.text); }), c.error);
    EXPECT_EQ(item.fileValue->toString(), c.expected);
    ConfigItem edited("item", *c.prototype);
    EXPECT_EQ(thrown([&] { edited.setEditorValueFromText(c.text); }), c.error);
    EXPECT_EQ(edited.editorValue->toString(), c.expected);
  }
}

TEST(ConfigItem, CommitLeavesThePasswordFileValueAlone) {
  ConfigItem level("logLevel", Integer(1));
  level.setEditorValueFromText("4");
  level.commitEditorValue();
  EXPECT_EQ(level.fileValue->toString(), "4");

  // An item named password is the exception: its commit leaves the file value at the default,
  // whereas logLevel above took over the 4.
  ConfigItem password("password", String(""));
  password.setEditorValueFromText("secret");
  password.commitEditorValue();
  EXPECT_EQ(password.fileValue->toString(), "");

  // The file value moves to 6 while the editor value is still 4, so the 6 seen afterwards can only
  // have come from the file value.
  level.setFileValueFromText("6");
  level.takeFileValueAsEditorValue();
  EXPECT_EQ(level.editorValue->toString(), "6");
  level.takeFileValueAsActiveValue();
  EXPECT_EQ(level.activeValue->toString(), "6");
}

TEST(ConfigItem, ValuesOfAnotherClassAreNotCopied) {
  Integer number(1);
  EXPECT_EQ(thrown([&] { copyValue(number, Boolean(true)); }), "configuration value of another class");
  // The refused copy must not have touched its target.
  EXPECT_EQ(number.value, 1);
}

}  // namespace
