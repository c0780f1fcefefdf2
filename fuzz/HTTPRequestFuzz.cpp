// A browser connection's request head as the web server parses it: the
// tokenizer over the stream, the request line and headers, Content-Length
// and the Accept-Language list; a request for the web API also goes
// through its route table, whose every answer is JSON with a status it
// knows (or /metrics text).
#include <chrono>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "server/StopGate.h"
#include "web/AcceptLanguage.h"
#include "web/Api.h"
#include "web/HTTPRequest.h"

namespace {

void checkLanguages(const AcceptLanguage& languages) {
  FUZZ_CHECK(languages.count() >= 0 && languages.count() <= AcceptLanguage::kMaxEntries);
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& e = languages.at(i);
    FUZZ_CHECK(e.language[0] >= 'a' && e.language[0] <= 'z' && e.language[1] >= 'a' && e.language[1] <= 'z');
    FUZZ_CHECK(!e.hasCountry() || (e.country[0] >= 'A' && e.country[0] <= 'Z'));
    FUZZ_CHECK(e.quality >= 0 && e.quality <= 100);
    // Highest quality first.
    if (i > 0) FUZZ_CHECK(languages.at(i - 1).quality >= e.quality);
  }
  languages.locales();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::bytes(data, size);
  sys::Fd fd = fuzz::memoryFile(input);
  InputStream in(fd.get(), 4096);
  try {
    HTTPRequest request(in);
    if (request.isKnownMethod()) {
      FUZZ_CHECK(request.headers.size() <= static_cast<size_t>(HTTPRequest::kMaxHeaderLines));
      FUZZ_CHECK(!request.URI.isEmpty() && !request.protocol.isEmpty());
      for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!name.empty() && name.size() <= 1024);
        FUZZ_CHECK(request.hasHeader(name.c_str()));
      }
      request.header("Content-Length");
      checkLanguages(request.languages);
      HTTPRequest copy(request);
      FUZZ_CHECK(copy.languages.locales() == request.languages.locales());
    }
    if (request.isHttpMethod() && api::isApiPath(request.URI.str())) {
      fuzz::Installation::get();
      api::Request asked = api::requestOf(request, "127.0.0.1");
      // As the status port asks: the working half starts protocol
      // connections of a running daemon, which the end-to-end tests drive.
      asked.mainPort = false;
      api::Response r = api::dispatch(api::routes(), std::move(asked));
      // Credentials start a protocol connection on a thread of its own that
      // ends soon after the answer: the next input, or the process's end,
      // must not come before it.
      for (int i = 0; i < 1000 && StopGate::open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      FUZZ_CHECK(r.status == 200 || r.status == 400 || r.status == 401 || r.status == 404 || r.status == 405 ||
                 r.status == 429);
      FUZZ_CHECK(!r.body.empty());
      FUZZ_CHECK(r.contentType.rfind("text/plain", 0) == 0 || r.body.front() == '{' || r.body.front() == '[');
    }
  } catch (const Exception&) {
    // A refused request is the expected outcome for most inputs.
  }

  // The header value words one by one, as a browser might send them.
  AcceptLanguage languages;
  std::string word;
  for (char c : input) {
    if (c == ' ' || c == ',' || c == '\n') {
      languages.add(word);
      word.clear();
    } else {
      word += c;
    }
  }
  languages.add(word);
  checkLanguages(languages);

  try {
    parseContentLength(std::string(input.substr(0, 64)));
  } catch (const Exception&) {
  }
  return 0;
}
