#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zindle/base/error.h"

namespace zindle::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  // Any method; every method but GET and HEAD sends `body` (possibly empty).
  std::string method = "GET";
  std::string url;
  // Sent as given. A request with a body but no Content-Type goes without one.
  Fields headers;
  // Any bytes, NULs included.
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string contentType;
  std::string body;
  // Header lines of the final answer, names lower-cased.
  Fields headers;

  // The first value of a header ("" when absent); `name` in lower case.
  std::string Header(std::string_view name) const;
};

struct HttpOptions {
  // Answers longer than this are refused rather than held in memory.
  std::size_t maxBodyBytes = 64u << 20;
  // A transfer that moves no byte for this long is given up. There is no deadline on a whole call:
  // a large upload or answer over a slow line may take as long as it needs.
  std::chrono::seconds stallTimeout{120};
  std::string userAgent = "QuillMate/23.06.110626";
  // PEM certificates to trust instead of the system's bundle file (the system's certificate folder
  // is still searched). Empty: the system store alone. Tests hand a run-time CA over here.
  std::string extraCaPem;
};

// An HTTP client on libcurl. Proxies come from the environment (http_proxy, https_proxy, no_proxy)
// as libcurl reads them; TLS peers are verified; redirects are not followed. Safe for concurrent use.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  const HttpOptions& Options() const { return options_; }
  // Fails only when no answer came (transport, TLS, over-long answer); any status is an answer.
  Result<HttpResponse> Do(const HttpRequest& req) const;

 private:
  HttpOptions options_;
};

// application/x-www-form-urlencoded, keys sorted, as services expect for forms and queries.
std::string FormEncode(Fields values);
// Escapes one path segment: everything but letters, digits and "-._~" becomes %XX.
std::string PathEscape(std::string_view segment);
// Parses "a=1&b=2" into pairs, decoded ("+" is a blank).
Result<Fields> FormDecode(std::string_view text);

}  // namespace zindle::http
