/*
 * Runs single HTTP exchanges on libcurl and converts form fields and path segments to and from
 * their escaped form. Do sets up a new easy handle for each call and lends libcurl pointers to the
 * response, the sink and an error buffer on its own stack. While the blocking transfer runs,
 * writeHeader and writeBody fill that response. The client's only state is its options, which Do
 * just reads, so concurrent calls share no handle or buffer. An HTTP status such as 404 comes back
 * as a response, not as an error.
 */
#include "zindle/util/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "zindle/base/percent.h"

namespace zindle::http {
namespace {

// The address without its query, which may hold an access token.
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// libcurl's global setup has to happen before handles are used; call_once lets several threads
// construct clients at the same time.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What writeBody needs during a transfer. The body is borrowed from the response in Do, and
// overflow lets Do tell an answer over the limit from other write errors.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // The limit itself is allowed: with a limit of 10 and 8 bytes held, a chunk of 2 is kept and a
  // chunk of 3 is refused whole.
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, len);
  return len;
}

// libcurl passes one complete header line per call, without a terminating NUL. Returning anything
// but the full length aborts the transfer, so skipped lines return it too.
std::size_t writeHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Fields*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a 100 Continue, say) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is dropped here.
  if (colon == std::string_view::npos) return size * n;
  // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html".
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // NB: a server could send endless headers; libcurl caps the total header size itself.
  headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b/c" gives
// "a+b%2Fc" with spaceAsPlus and "a%20b%2Fc" without. The unsigned copy keeps the shift below
// within 0 to 15 for bytes above 0x7F.
std::string escape(std::string_view s, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { initCurlOnce(); }

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("http: cannot create a transfer handle");
  HttpResponse resp;
  Sink sink{&resp.body, options_.maxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  const bool sendsBody = req.method != "GET" && req.method != "HEAD";

  // libcurl keeps only the pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    hasContentType = hasContentType || sameName(k, "Content-Type");
    addHeader(k + ": " + v);
  }
  // A name with nothing after the colon makes libcurl leave out a header it would otherwise add
  // itself.
  addHeader("Expect:");  // no 100-continue round trip
  // libcurl would label any body a form; a body's type is the caller's to state.
  if (sendsBody && !hasContentType) addHeader("Content-Type:");

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_blob ca{};
  if (!options_.extraCaPem.empty()) {
    ca.data = const_cast<char*>(options_.extraCaPem.data());
    ca.len = options_.extraCaPem.size();
    // With no copy made, the PEM text must stay in place during the transfer; it belongs to
    // options_, which outlives the call.
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Replaces just the method word, so PUT or DELETE still send their body the way a POST does.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // NB: the size goes first, so libcurl never looks for a NUL in binary data.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // The body is not copied, so req must stay unchanged until the transfer returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because a refused chunk also surfaces as a write error, whose text would not
  // mention the limit.
  if (sink.overflow) {
    return Error(fmt::format("{} {}: answer longer than {} bytes", req.method, withoutQuery(req.url),
                             options_.maxBodyBytes));
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the general text for the code stands in
    // then.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error(fmt::format("{} {}: {}", req.method, withoutQuery(req.url), detail));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  char* ct = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) resp.contentType = ct;
  return resp;
}

// The comparison is exact and relies on writeHeader having lower-cased the stored names;
// "Content-Type" would find nothing.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

// The sort is stable, so values sharing a key keep their order: b=2, a=x y, b=1 becomes
// "a=x+y&b=2&b=1".
std::string FormEncode(Fields values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += escape(k, true);
    out += '=';
    out += escape(v, true);
  }
  return out;
}

std::string PathEscape(std::string_view segment) { return escape(segment, false); }

// Splitting comes before decoding, so an escaped separator stays part of its value: "q=a%26b"
// yields "a&b" for q. One part that cannot be decoded fails the whole text.
Result<Fields> FormDecode(std::string_view text) {
  Fields out;
  for (const auto& part : SplitQuery(text)) {
    ZTRY(auto key, PercentDecode(part.key, true));
    ZTRY(auto value, PercentDecode(part.value, true));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace zindle::http
