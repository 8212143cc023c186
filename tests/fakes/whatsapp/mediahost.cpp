/*
 * Runs one loopback HTTPS listener per configured host and hands each parsed request to a State
 * that they all share, so a blob uploaded to one host can be downloaded from another. The accept
 * loop spawns a session for each connection; the session reads a request, passes it to
 * State::handle, which takes the mutex and picks upload or download, and writes the returned
 * Answer as raw HTTP text. Because that text is built by hand, an answer can announce more bytes
 * than it sends. Setters and getters lock the same mutex to plant faults and read back what was
 * recorded.
 */
#include "mediahost.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "test_ca.h"

namespace zindle::fakewa {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view webOrigin = "https://web.whatsapp.com";
constexpr std::string_view mmsTypes[] = {"image",       "video",        "audio",         "document",
                                         "md-msg-hist", "md-app-state", "thumbnail-link"};

// Written here with OpenSSL rather than with the client's helpers, so that the fake checks the
// client's token instead of repeating its code.
std::string tokenOf(std::string_view body) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha256(), nullptr);
  // Base64 turns 32 bytes into 44 characters and EVP_EncodeBlock adds a NUL, so 45 of the 64 bytes
  // are used; len leaves out the NUL.
  unsigned char b64[64] = {};
  int len = EVP_EncodeBlock(b64, digest, 32);
  std::string out(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(len));
  // Only the two characters that differ in URL-safe base64 are replaced; the '=' of padding stays
  // part of the token.
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Decodes query values and the token in the upload path. "%3D" becomes '=' and '+' becomes a
// space, while an escape that is cut short or not hexadecimal, such as "%4" at the end, is copied
// as it stands instead of failing.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2" as ordered (key, decoded value) pairs.
std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first '=' only, so raw padding survives: "auth=a==" gives ("auth", "a=="). A
    // part with no '=' becomes a key with an empty value.
    auto eq = part.find('=');
    out.emplace_back(std::string(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1)));
  }
  return out;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

struct MediaHost::State {
  struct Stored {
    Bytes blob;
    std::string mmsType;
  };
  struct UploadFailure {
    int status = 0;
    std::string body;
    std::size_t left = 0;  // 0: every upload
  };
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::optional<std::size_t> hangUp;
  };

  // Guards the fields below, which both the hosts' sessions and the test's own calls reach. It is
  // not recursive, so the helpers here rely on the caller's lock and only handle takes it.
  mutable std::mutex mu;
  Options opt;
  std::vector<std::string> hostnames;
  std::vector<binary::Node> extra;
  std::map<std::string, Stored, std::less<>> blobs;  // by path, without the query
  std::vector<Upload> uploads;
  std::vector<Request> requests;
  std::vector<std::string> problems;
  std::vector<std::size_t> uploadCount, downloadCount;
  std::size_t mediaConnQueries = 0;
  std::map<std::size_t, UploadFailure> uploadFailures;
  std::optional<std::string> uploadAnswerBody;
  std::map<std::size_t, DownloadFault> downloadFaults;
  std::uint64_t nextID = 1;

  // Under mu.
  binary::Node mediaConnNode() const {
    std::vector<binary::Node> children;
    for (const auto& h : hostnames) children.emplace_back("host", binary::AttrMap{{"hostname", h}});
    for (const auto& e : extra) children.push_back(e);
    return binary::Node(
        "media_conn",
        {{"auth", opt.auth}, {"ttl", opt.ttl}, {"auth_ttl", opt.authTTL}, {"max_buckets", opt.maxBuckets}},
        std::move(children));
  }

  // Under mu. The stored path and the direct path handed out for it.
  std::pair<std::string, std::string> store(Bytes blob, std::string mmsType) {
    // The first blob gets "/v/t62.7118-24/00000001_fake.enc". The query goes only into the direct
    // path; blobs are filed without it because handle cuts the query off before download looks the
    // path up.
    auto id = nextID++;
    auto path = fmt::format("/v/t62.7118-24/{:08x}_fake.enc", id);
    auto direct = path + "?ccb=11-4&oh=01_fake&oe=6600AA00&_nc_sid=5e03e0";
    blobs[path] = Stored{std::move(blob), std::move(mmsType)};
    return {path, direct};
  }

  // Looks names up in lower case, as session stores them. It records the problem itself, so a
  // caller that also went through refuse would list the failure twice.
  bool checkOrigin(const Request& r) {
    auto origin = r.headers.find("origin");
    auto referer = r.headers.find("referer");
    if (origin == r.headers.end() || origin->second != webOrigin) {
      problems.push_back(fmt::format("{} {}: Origin header missing or wrong", r.method, r.target));
      return false;
    }
    if (referer == r.headers.end() || referer->second != std::string(webOrigin) + "/") {
      problems.push_back(fmt::format("{} {}: Referer header missing or wrong", r.method, r.target));
      return false;
    }
    return true;
  }

  Answer refuse(int status, std::string problem) {
    problems.push_back(std::move(problem));
    return Answer{status, "text/plain", "refused", std::nullopt};
  }

  Answer upload(std::size_t host, const Request& r, std::string_view path, std::string_view query,
                std::string body) {
    ++uploadCount[host];
    if (auto it = uploadFailures.find(host); it != uploadFailures.end()) {
      Answer a{it->second.status, "text/plain", it->second.body, std::nullopt};
      // The answer is copied above because erase ends the entry's life. With left = 2 the first
      // upload lowers it to 1, the second to 0 and removes the entry, and the third is handled
      // normally; an entry that starts at 0 stays until replaced or cleared.
      if (it->second.left > 0 && --it->second.left == 0) uploadFailures.erase(it);
      return a;
    }
    if (!checkOrigin(r)) return Answer{400, "text/plain", "bad origin", std::nullopt};
    // "/mms/<type>/<token>"
    auto rest = path.substr(5);
    // rest has lost the five characters of "/mms/", which handle has already matched:
    // "/mms/image/abc" leaves "image/abc", giving type "image" and token "abc".
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
      return refuse(400, fmt::format("upload path without token: {}", path));
    std::string mmsType(rest.substr(0, slash));
    std::string pathToken = percentDecode(rest.substr(slash + 1));
    if (std::ranges::find(mmsTypes, mmsType) == std::end(mmsTypes)) {
      return refuse(400, fmt::format("unknown mms type in upload: {}", mmsType));
    }
    auto q = splitQuery(query);
    if (q.size() != 2 || q[0].first != "auth" || q[1].first != "token") {
      return refuse(400, fmt::format("upload query is not auth then token: {}", query));
    }
    if (q[0].second != opt.auth) return refuse(401, fmt::format("upload with wrong auth: {}", q[0].second));
    auto want = tokenOf(body);
    // The token travels twice, in the path and in the query, and both copies must equal the hash
    // of the bytes that arrived, so a body that differs from what was hashed is refused.
    if (pathToken != want || q[1].second != want) {
      return refuse(
          400, fmt::format("upload token {} / {} is not the body's hash {}", pathToken, q[1].second, want));
    }
    auto [stored, direct] = store(Bytes(body.begin(), body.end()), mmsType);
    auto url = fmt::format("https://{}{}", hostnames[host], direct);
    uploads.push_back(Upload{host, mmsType, pathToken, Bytes(body.begin(), body.end()), direct, url});
    // The exchange empties the prepared body, so it serves one accepted upload, on whichever host
    // that arrives.
    if (uploadAnswerBody)
      return Answer{200, "application/json", *std::exchange(uploadAnswerBody, {}), std::nullopt};
    return Answer{200, "application/json",
                  fmt::format(R"({{"url":"{}","direct_path":"{}","handle":null,"object_id":"{}"}})", url,
                              direct, stored),
                  std::nullopt};
  }

  Answer download(std::size_t host, const Request& r, std::string_view path) {
    ++downloadCount[host];
    // A wrong origin is listed as a problem here but does not stop the download, unlike an upload.
    checkOrigin(r);
    DownloadFault fault;
    if (auto it = downloadFaults.find(host); it != downloadFaults.end()) fault = it->second;
    // A status fault wins before the lookup, so it also covers paths that hold no blob, and the
    // other faults have no effect with it.
    if (fault.status != 200) return Answer{fault.status, "text/plain", "", std::nullopt};
    auto it = blobs.find(path);
    if (it == blobs.end()) return Answer{404, "text/plain", "", std::nullopt};
    std::string body(it->second.blob.begin(), it->second.blob.end());
    // The flip comes before the cut, so a flipped byte that truncate removes leaves no trace, and
    // an index past the blob's end is ignored. body is a copy; the stored blob stays intact for
    // later downloads.
    if (fault.flip && *fault.flip < body.size())
      body[*fault.flip] = static_cast<char>(body[*fault.flip] ^ 0x01);
    if (fault.truncate) body.resize(std::min(body.size(), *fault.truncate));
    return Answer{200, "application/octet-stream", std::move(body), fault.hangUp};
  }

  Answer handle(std::size_t host, Request r, std::string body) {
    std::lock_guard lock(mu);
    // Copied before the request is judged, so refused ones are recorded too. path and query are
    // views into r.target, so r must stay alive and unmoved until the answer is built.
    requests.push_back(r);
    std::string_view target = r.target;
    auto qpos = target.find('?');
    auto path = target.substr(0, qpos);
    auto query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    if (r.method == "POST" && path.starts_with("/mms/")) return upload(host, r, path, query, std::move(body));
    if (r.method == "GET") return download(host, r, path);
    return refuse(400, fmt::format("unexpected request {} {}", r.method, r.target));
  }
};

struct MediaHost::Host {
  std::size_t index = 0;
  std::shared_ptr<State> state;
  std::shared_ptr<asio::ssl::context> tls;
  // After the context above: coroutine frames hold streams that use it.
  IoThread io{"fake-media"};
  tcp::acceptor acceptor{io.Context()};
  std::uint16_t port = 0;

  // Static, with its arguments passed by value, so the coroutine frame shares ownership of State
  // and the TLS context and needs no Host pointer.
  static Task<void> session(tcp::socket sock, std::size_t index, std::shared_ptr<State> state,
                            std::shared_ptr<asio::ssl::context> tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
    auto [hec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // Kept across requests, since a read may already take in the start of the next one on the same
    // connection. The parser serves a single message and is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(512u << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      auto& req = parser.get();
      Request r{index, std::string(req.method_string()), std::string(req.target()), {}, req.body().size()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers[name] = std::string(f.value());
      }
      const bool keepAlive = req.keep_alive();
      auto a = state->handle(index, std::move(r), std::move(req.body()));
      // Taken before the cut, so a hang-up announces the full length: with a body of 1000 bytes
      // and hangUp 100 the header says 1000, 100 follow and the connection closes. truncate has
      // already shortened the body, so there the announced length matches what is sent.
      const std::size_t declared = a.body.size();
      if (a.hangUp) a.body.resize(std::min(a.body.size(), *a.hangUp));
      const bool close = a.hangUp.has_value() || !keepAlive;
      std::string raw =
          fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n", a.status,
                      reasonOf(a.status), a.contentType, declared, close ? "Connection: close\r\n" : "");
      raw += a.body;
      auto [wec, wn] =
          co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || close) break;
    }
    boost::system::error_code ignored;
    // Closes the socket without a TLS shutdown, so the client sees the stream end with no
    // close_notify.
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
  }

  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io.Context(), session(std::move(sock), index, state, tls), asio::detached);
    }
  }
};

MediaHost::MediaHost(Options options) : state_(std::make_shared<State>()) {
  state_->opt = options;
  state_->uploadCount.assign(options.hosts, 0);
  state_->downloadCount.assign(options.hosts, 0);
  auto tls = TestCA::Shared().ServerContext();
  for (std::size_t i = 0; i < options.hosts; ++i) {
    auto h = std::make_unique<Host>();
    h->index = i;
    h->state = state_;
    h->tls = tls;
    // Port 0 lets the system pick a free port, which is known only after bind, so the real number
    // is read back below for the host name.
    tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
    h->acceptor.open(ep.protocol());
    h->acceptor.set_option(tcp::acceptor::reuse_address(true));
    h->acceptor.bind(ep);
    h->acceptor.listen();
    h->port = h->acceptor.local_endpoint().port();
    state_->hostnames.push_back(fmt::format("{}:{}", options.localhost ? "localhost" : "127.0.0.1", h->port));
    asio::co_spawn(h->io.Context(), h->acceptLoop(), asio::detached);
    hosts_.push_back(std::move(h));
  }
}

MediaHost::~MediaHost() {
  for (auto& h : hosts_) {
    auto* host = h.get();
    // The accept loop uses the acceptor, so it is closed on the loop's own context. hosts_ still
    // owns the Host while Stop runs, which keeps the bare pointer valid.
    asio::post(host->io.Context(), [host] {
      boost::system::error_code ignored;
      host->acceptor.close(ignored);
    });
    host->io.Stop();
  }
}

void MediaHost::Install(Service& svc) {
  // The handler owns a share of State rather than a pointer to this, so the service may go on
  // answering after the MediaHost is gone.
  svc.SetIQ("w:m", IQAnswer::With([state = state_](const binary::Node& req) -> std::optional<binary::Node> {
              std::lock_guard lock(state->mu);
              ++state->mediaConnQueries;
              auto type = req.Attrs.find("type");
              auto children = req.GetChildren();
              if (type == req.Attrs.end() || type->second.Text() != "set" || children.size() != 1 ||
                  children[0].Tag != "media_conn" || !children[0].Attrs.empty()) {
                state->problems.push_back("malformed media_conn query: " + req.XMLString());
                return nodes::IQError(req, 400, "bad-request");
              }
              return nodes::IQResult(req, std::vector<binary::Node>{state->mediaConnNode()});
            }));
}

binary::Node MediaHost::MediaConnNode() const {
  std::lock_guard lock(state_->mu);
  return state_->mediaConnNode();
}

void MediaHost::AddExtraChild(binary::Node child) {
  std::lock_guard lock(state_->mu);
  state_->extra.push_back(std::move(child));
}

void MediaHost::SetTTL(std::int64_t ttl) {
  std::lock_guard lock(state_->mu);
  state_->opt.ttl = ttl;
}

// Uploads are checked against the new value at once, so a client still using an earlier media
// connection answer gets 401.
void MediaHost::SetAuth(std::string auth) {
  std::lock_guard lock(state_->mu);
  state_->opt.auth = std::move(auth);
}

std::vector<std::string> MediaHost::Hostnames() const {
  std::lock_guard lock(state_->mu);
  return state_->hostnames;
}

std::string MediaHost::Put(Bytes blob, std::string mmsType) {
  std::lock_guard lock(state_->mu);
  return state_->store(std::move(blob), std::move(mmsType)).second;
}

void MediaHost::FailUploads(std::size_t host, int status, std::string body, std::size_t count) {
  std::lock_guard lock(state_->mu);
  state_->uploadFailures[host] = State::UploadFailure{status, std::move(body), count};
}

void MediaHost::SetUploadAnswerBody(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->uploadAnswerBody = std::move(body);
}

void MediaHost::SetDownloadFault(std::size_t host, DownloadFault fault) {
  std::lock_guard lock(state_->mu);
  state_->downloadFaults[host] = fault;
}

// Also drops a prepared upload answer that no upload has used yet. Stored blobs, counters,
// problems and the auth and ttl values stay.
void MediaHost::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->downloadFaults.clear();
  state_->uploadFailures.clear();
  state_->uploadAnswerBody.reset();
}

std::vector<MediaHost::Upload> MediaHost::Uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

std::vector<MediaHost::Request> MediaHost::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t MediaHost::UploadRequests(std::size_t host) const {
  std::lock_guard lock(state_->mu);
  return host < state_->uploadCount.size() ? state_->uploadCount[host] : 0;
}

std::size_t MediaHost::DownloadRequests(std::size_t host) const {
  std::lock_guard lock(state_->mu);
  return host < state_->downloadCount.size() ? state_->downloadCount[host] : 0;
}

std::size_t MediaHost::MediaConnQueries() const {
  std::lock_guard lock(state_->mu);
  return state_->mediaConnQueries;
}

std::vector<std::string> MediaHost::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

}  // namespace zindle::fakewa
