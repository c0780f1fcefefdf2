/*
 * Implements typed settings whose four values move by copying between separate objects. Text from
 * the file or an editor is parsed into a temporary of the item's class, then copied into the file
 * or editor value; committing carries editor to file, and a further step carries file to active.
 * Class names checked through instanceOf guard the downcasts when values are cloned or copied.
 * Nothing here locks, so callers must serialize access to an item.
 */
#include "config/ConfigItem.h"

#include <string>
#include <string_view>

#include "core/Exception.h"
#include "core/StringTokenizer.h"

// Compares the characters of the name, not the pointer, so className must not be null.
bool Boolean::instanceOf(const char* className) const {
  return std::string_view(className) == "Boolean" || Object::instanceOf(className);
}

bool Integer::instanceOf(const char* className) const {
  return std::string_view(className) == "Integer" || Object::instanceOf(className);
}

String Integer::toString() const { return String(std::to_string(value)); }

int32_t parseInteger(const char* text) {
  const char* p = text ? text : "";
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Unsigned arithmetic: an overflowing number wraps instead of being
  // undefined, which is what "no overflow check" means here.
  uint32_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') throw Exception(String::tmp + "invalid integer <" + (text ? text : "") + ">");
    value = value * 10u + static_cast<uint32_t>(*p - '0');
  }
  // Negating in unsigned arithmetic also covers the lowest value: "-5" gives 5, then 4294967291,
  // which the cast turns into -5.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

std::unique_ptr<Object> cloneValue(const Object& value) {
  if (value.instanceOf("Boolean")) return std::make_unique<Boolean>(static_cast<const Boolean&>(value).value);
  if (value.instanceOf("Integer")) return std::make_unique<Integer>(static_cast<const Integer&>(value).value);
  if (value.instanceOf("String")) return std::make_unique<String>(static_cast<const String&>(value));
  throw Exception("unsupported configuration value");
}

// Assigns into the existing target object instead of replacing it, so references to an item's
// value stay valid. Both classes must match; there is no conversion, and a mismatch throws before
// anything changes.
void copyValue(Object& target, const Object& source) {
  if (target.instanceOf("Boolean") && source.instanceOf("Boolean"))
    static_cast<Boolean&>(target).value = static_cast<const Boolean&>(source).value;
  else if (target.instanceOf("Integer") && source.instanceOf("Integer"))
    static_cast<Integer&>(target).value = static_cast<const Integer&>(source).value;
  else if (target.instanceOf("String") && source.instanceOf("String"))
    static_cast<String&>(target).assign(static_cast<const String&>(source));
  else
    throw Exception("configuration value of another class");
}

// Only the prototype's class matters, not its value. Whatever is neither Boolean nor Integer is
// parsed as a String; items hold no other class because cloneValue rejects it in the constructor.
std::unique_ptr<Object> parseValueLike(const Object& prototype, const char* text) {
  if (prototype.instanceOf("Boolean")) return std::make_unique<Boolean>(parseBoolean(text));
  if (prototype.instanceOf("Integer")) return std::make_unique<Integer>(parseInteger(text));
  return std::make_unique<String>(text ? text : "");
}

// Inside the initializers defaultValue means the parameter, so each member gets its own clone and
// the caller keeps its object.
ConfigItem::ConfigItem(const char* name, const Object& defaultValue)
    : name(name),
      defaultValue(cloneValue(defaultValue)),
      editorValue(cloneValue(defaultValue)),
      fileValue(cloneValue(defaultValue)),
      activeValue(cloneValue(defaultValue)) {}

// Parsing finishes before the copy, so an exception leaves fileValue as it was. activeValue only
// supplies the class here.
void ConfigItem::setFileValueFromText(const char* text) {
  std::unique_ptr<Object> parsed = parseValueLike(*activeValue, text);
  copyValue(*fileValue, *parsed);
}

void ConfigItem::setEditorValueFromText(const String& text) {
  std::unique_ptr<Object> parsed = parseValueLike(*activeValue, text.cString());
  copyValue(*editorValue, *parsed);
}

void ConfigItem::commitEditorValue() {
  // The password's file value belongs to the password handling alone.
  if (name.equals("password")) return;
  copyValue(*fileValue, *editorValue);
}

void ConfigItem::takeFileValueAsEditorValue() { copyValue(*editorValue, *fileValue); }

void ConfigItem::takeFileValueAsActiveValue() { copyValue(*activeValue, *fileValue); }

// Comparing the text forms avoids a cast per class; both values share one class, so equal numbers
// or switches give equal text.
bool ConfigItem::fileValueEqualsDefault() const { return fileValue->toString().equals(defaultValue->toString()); }
