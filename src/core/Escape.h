// Escaping of text that came from outside (clients, browsers, tool
// output) before it is placed into a page or an XML file.
#pragma once

#include <string>
#include <string_view>

#include "common/Hex.h"
#include "core/String.h"

// "&", "<", ">", '"' and "'" as character references; good for HTML text,
// HTML attribute values and XML alike.
std::string escapeHtml(std::string_view text);
inline std::string escapeXml(std::string_view text) { return escapeHtml(text); }

// Percent-decoding of a URI: "%" and two hexadecimal digits become that
// byte; anything else stays as it is.
using hex::percentDecode;
