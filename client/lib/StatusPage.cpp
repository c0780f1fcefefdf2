/*
 * Requests pages over HTTP and picks the drive table out of their HTML. httpRequest sends one
 * request per connection and splits the answer into status, head and body; fetchPage builds on it
 * and returns the body of a 200 answer alone. parseDriveRows looks for tags in a lower-cased copy
 * of a page, cuts the cells out of the original and has htmlText make them plain. A bad answer
 * throws, while HTML that does not fit just yields fewer rows.
 */
#include "StatusPage.h"

#include <algorithm>
#include <cctype>

#include "Escape.h"
#include "Reply.h"

namespace ardclient {
namespace {

// Changes byte by byte and keeps the length, which parseDriveRows relies on to use positions from
// the copy in the original page.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position of the next tag "<name" (followed by '>' or white space) at or
// after from, in a lower-cased page.
size_t findTag(const std::string& page, std::string_view name, size_t from) {
  std::string open = "<" + std::string(name);
  for (size_t at = page.find(open, from); at != std::string::npos; at = page.find(open, at + 1)) {
    // The character after the name tells "<tr>" and "<tr class=...>" from a longer name such as
    // "<track>".
    char next = at + open.size() < page.size() ? page[at + open.size()] : '\0';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) return at;
  }
  return std::string::npos;
}

}  // namespace

// Tags become blanks, so "a<br>b" gives "a b" and not "ab". Tags and entities are handled in one
// pass: "&lt;b&gt;" ends as the text "<b>" and is not removed as a tag. The second pass joins runs
// of white space and trims both ends.
std::string htmlText(std::string_view html) {
  std::string raw;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t close = html.find('>', i);
      // A tag that is not closed drops the rest of the text.
      if (close == std::string_view::npos) break;
      i = close;
      raw += ' ';
      continue;
    }
    if (html[i] == '&') {
      size_t semi = html.find(';', i);
      // Ten is enough for the longest code point forms, "&#x10FFFF;" and "&#1114111;", and keeps a
      // lone "&" from reaching for a distant semicolon.
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string name(html.substr(i + 1, semi - i - 1));
        std::string text;
        if (name == "nbsp")
          text = " ";
        else if (name == "amp")
          text = "&";
        else if (name == "lt")
          text = "<";
        else if (name == "gt")
          text = ">";
        else if (name == "quot")
          text = "\"";
        else if (name == "apos")
          text = "'";
        else if (name.size() > 1 && name[0] == '#') {
          unsigned long cp = name[1] == 'x' || name[1] == 'X' ? std::strtoul(name.c_str() + 2, nullptr, 16)
                                                              : std::strtoul(name.c_str() + 1, nullptr, 10);
          // Zero also results when no digits were found. Such a reference, like one beyond the
          // Unicode range, leaves text empty and stays as written.
          if (cp > 0 && cp <= 0x10FFFF) appendUtf8(text, static_cast<unsigned>(cp));
        }
        if (!text.empty()) {
          raw += text;
          i = semi;
          continue;
        }
      }
    }
    raw += html[i];
  }
  std::string out;
  for (char c : raw) {
    bool space = std::isspace(static_cast<unsigned char>(c));
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<DriveRow> parseDriveRows(std::string_view html) {
  std::string page = lower(html);
  std::vector<DriveRow> rows;
  for (size_t row = findTag(page, "tr", 0); row != std::string::npos;) {
    size_t next = findTag(page, "tr", row + 1);
    // Closing tags may be left out, so a row ends at "</tr>" or at the next "<tr", whichever comes
    // first. npos is the largest value, so min picks the one that was found.
    size_t end = std::min(page.find("</tr>", row), next);
    if (end == std::string::npos) break;  // a page cut off in its last row
    std::vector<std::string> cells;
    for (size_t cell = findTag(page, "td", row); cell != std::string::npos && cell < end;) {
      size_t open = page.find('>', cell);
      if (open == std::string::npos || open >= end) break;
      // A cell likewise ends at "</td>", at the next cell or at the end of the row.
      size_t close = std::min({page.find("</td>", open), findTag(page, "td", open), end});
      cells.push_back(htmlText(html.substr(open + 1, close - open - 1)));
      cell = findTag(page, "td", open);
    }
    // Drive rows: five cells, a number first and a name; the session
    // history has six cells and the other tables fewer.
    if (cells.size() == 5 && !cells[0].empty() && parseInteger(cells[0]) && !cells[1].empty())
      rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
    row = next;
  }
  return rows;
}

HttpAnswer httpRequest(const std::string& host, const std::string& port, const std::string& method,
                       const std::string& path, Millis timeout, const std::string& extraHeaders,
                       const TlsOptions* tls) {
  Connection c = Connection::open(host, port, timeout, tls);
  c.setSendTimeout(timeout);
  // An IPv6 address needs brackets, or its colons would run into the port's: "::1" with port 80
  // becomes "[::1]:80".
  std::string hostHeader = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  // HTTP/1.0 with "Connection: close" makes the end of the connection the end of the answer, which
  // is what reading to the end needs. extraHeaders must be empty or end with CR LF, since the
  // blank line that closes the head follows at once.
  c.send(method + " " + path + " HTTP/1.0\r\nHost: " + hostHeader + ":" + port +
         "\r\nAccept-Language: en\r\nConnection: close\r\n" + extraHeaders + "\r\n");
  std::string answer = c.readToEnd(timeout, 16 << 20);
  size_t headEnd = answer.find("\r\n\r\n");
  size_t bodyStart = headEnd == std::string::npos ? std::string::npos : headEnd + 4;
  // Also accepts a head whose lines end in a bare newline; its separator is two bytes long instead
  // of four.
  if (headEnd == std::string::npos) {
    headEnd = answer.find("\n\n");
    bodyStart = headEnd == std::string::npos ? std::string::npos : headEnd + 2;
  }
  if (bodyStart == std::string::npos) throw ConnectionError("the server sent no web page for " + path);
  HttpAnswer a;
  a.statusLine = answer.substr(0, answer.find_first_of("\r\n"));
  std::vector<std::string> words = splitWords(a.statusLine);
  if (words.size() < 2 || words[0].rfind("HTTP/", 0) != 0 || !parseInteger(words[1]))
    throw ConnectionError("the server sent no web page for " + path);
  a.status = static_cast<int>(*parseInteger(words[1]));
  a.head = answer.substr(0, headEnd);
  a.body = answer.substr(bodyStart);
  return a;
}

std::string fetchPage(const std::string& host, const std::string& port, const std::string& path, Millis timeout,
                      const TlsOptions* tls) {
  HttpAnswer a = httpRequest(host, port, "GET", path, timeout, "", tls);
  // Redirects count as failures too. For "HTTP/1.0 404 Not Found" the message is the path and "404
  // Not Found"; words[0] exists because httpRequest has checked the status line.
  if (a.status != 200) {
    std::vector<std::string> words = splitWords(a.statusLine);
    throw ConnectionError(path + ": " + a.statusLine.substr(words[0].size() + 1));
  }
  return a.body;
}

}  // namespace ardclient
