// Typed configuration values and the configuration item: a named setting
// that keeps its built-in default, the value the configuration page edits,
// the value the file gave and the value the running server uses.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Object.h"
#include "core/String.h"

class Boolean : public Object {
 public:
  explicit Boolean(bool value) : value(value) {}
  bool instanceOf(const char* className) const override;
  String toString() const override { return value ? "true" : "false"; }
  bool value;
};

class Integer : public Object {
 public:
  explicit Integer(int32_t value) : value(value) {}
  bool instanceOf(const char* className) const override;
  String toString() const override;
  int32_t value;
};

// Leading blanks, an optional "-", then only digits (no overflow check);
// anything else throws "invalid integer <text>". Empty and "-" give 0.
int32_t parseInteger(const char* text);

class ConfigItem {
 public:
  // All four values start as copies of the default (Boolean, Integer or
  // String; the class fixes the item's type for ever).
  ConfigItem(const char* name, const Object& defaultValue);
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  // Parse text by the item's type into the file / editor value; a parse
  // error leaves the value unchanged.
  void setFileValueFromText(const char* text);
  void setEditorValueFromText(const String& text);
  // editorValue -> fileValue, except for the item "password".
  void commitEditorValue();
  void takeFileValueAsEditorValue();
  void takeFileValueAsActiveValue();
  bool fileValueEqualsDefault() const;

  String name;
  std::unique_ptr<Object> defaultValue;
  std::unique_ptr<Object> editorValue;
  std::unique_ptr<Object> fileValue;
  std::unique_ptr<Object> activeValue;
  String editorNote;
  int32_t fileLine = -1;
};

// Copies the value of one value object into another of the same class.
void copyValue(Object& target, const Object& source);
// A new value object of the same class as prototype, parsed from text.
std::unique_ptr<Object> parseValueLike(const Object& prototype, const char* text);
std::unique_ptr<Object> cloneValue(const Object& value);
