// Page templates: loading the best language variant of a file, replacing
// markers, translating <i18n> texts with the property files, filling in
// configuration values and check boxes, and decoding posted forms. Pages
// are plain byte strings edited in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/String.h"

class AcceptLanguage;
class HTTPRequest;

namespace web {

// Replaces every occurrence of pattern, going on after each replacement
// (a replacement is never searched again). Returns the number replaced.
int replace(std::string& page, std::string_view pattern, std::string_view replacement);

// The contents of the best language variant of path (stem_ll_CC.ext,
// stem_ll.ext, for "en" the path itself, then the path itself), or an
// empty text when none exists. Throws "Cannot open " + path for a file
// that exists but cannot be read.
std::string loadTemplate(const AcceptLanguage& languages, const std::string& path);

// Sets the request's language and country (once) from the first language
// that has a client message file under httpDir/lumora/i18n/.
void chooseLanguage(HTTPRequest& request, const std::string& httpDir);

// The property texts used for a page, in lookup order: messages_<code>
// for each language down to English, then messages.
std::vector<std::string> loadProperties(const AcceptLanguage& languages, const std::string& httpDir);
// The value of key in one property text: the first line that starts with
// the key, optional blanks and "="; a backslash at the line end joins
// the next line.
std::optional<std::string> lookupProperty(std::string_view text, std::string_view key);
// Replaces each <i18n>key</i18n> by its value (the key itself when no text
// has it), at most 1000 of them; a value that marks texts itself is
// translated in turn.
void translate(const AcceptLanguage& languages, std::string& page, const std::string& httpDir);
void translateWith(const std::vector<std::string>& properties, std::string& page);

// A posted form body as lines of name=value: "+" is a blank, "&" and line
// ends separate fields, %XX is a byte ("_" for bad digits or bytes above
// 127).
std::string decodeForm(std::string_view body);

// @name@ (name of at most 23 characters) becomes the escaped editor value
// (its own "@" as &#64;)
// of the configuration item; items whose name contains "password" show
// nothing. Unknown names stay and are reported on "HTTPServer::serve".
void fillItemValues(std::string& page);
// <!-- name --> of a Boolean item becomes a hidden "off" field and a check
// box; <!-- nameError --> becomes the item's note.
void fillCheckBoxes(std::string& page);

// The box shown below the page header while a configuration error or
// warning is set.
std::string configErrorBox(int level, const String& text, const String& hint, const String& uri);
// A hint with its [ and ] turned into framed blocks.
std::string errorHelp(const String& hint);

}  // namespace web
