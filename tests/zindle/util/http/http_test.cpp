/*
 * Runs HttpClient against a small server in the same process, over plain HTTP and over TLS, and
 * checks the form and path encoding helpers. EchoServer accepts connections on its own I/O thread,
 * records each request and answers it; the test thread makes a call, looks at the answer and then
 * reads the record. Certificates come from authorities made at run time, so a test grants or
 * withholds trust through HttpOptions.
 */
#include "zindle/util/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "test_ca.h"
#include "zindle/base/asio.h"
#include "zindle/base/percent.h"
#include "zindle/base/runtime.h"

namespace zindle::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What the server saw of one request.
struct Seen {
  std::string method, target, body;
  std::optional<std::string> contentType;  // nullopt: no such header
};

// An HTTP or HTTPS server on loopback that answers every request with its own body, after
// recording it. "/big" answers 1,000 bytes instead; "/status/N" answers with status N.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<ssl::context> tls = nullptr) : tls_(std::move(tls)) {
    // Port 0 lets the system choose a free port, which URL reads back, so several servers can run
    // side by side.
    tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_.Context(), accept(), asio::detached);
  }
  ~EchoServer() {
    // Closing is posted to the I/O context because the accept loop uses the acceptor there, and an
    // asio acceptor must not be used from two threads at once. The pending accept then fails and
    // ends the loop.
    asio::post(io_.Context(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    // Stopping is not left to the member destructors: they run in reverse order, so seen_, mu_ and
    // acceptor_ would be gone before io_.
    io_.Stop();
  }

  // Uses the name localhost and not the address, as this is the name the client checks the
  // certificate against.
  std::string URL(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") +
           "://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  // Returns a copy, because the I/O thread may add to seen_ as soon as the lock is released.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  template <class Stream>
  Task<void> serve(Stream& s) {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), std::nullopt};
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) seen.contentType = it->value();
    {
      // Recorded before the answer is written, so a client that has its answer will find its
      // request in Requests(). The block ends the lock before the co_await below, which could
      // otherwise suspend while holding it.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.set("X-Echo-Method", seen.method);
    res.body() = req.body();
    // Without a '?', find gives npos and substr keeps the whole target.
    std::string path = seen.target.substr(0, seen.target.find('?'));
    if (path == "/big") res.body() = std::string(1000, 'x');
    // 8 is the length of "/status/", so "/status/413" leaves "413".
    if (path.starts_with("/status/")) res.result(std::stoi(path.substr(8)));
    // serve reads one request and returns, so the client must be told not to reuse the connection.
    res.keep_alive(false);
    // Sets the length header from the body, so it must follow the last change to the body.
    res.prepare_payload();
    co_await bhttp::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  }

  // The socket is taken by value so that the detached coroutine owns it until the session ends.
  Task<void> session(tcp::socket sock) {
    if (!tls_) {
      co_await serve(sock);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls_);
    // A client that does not trust the certificate hangs up here.
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(s);
  }

  Task<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake does not hold up the next
      // client.
      asio::co_spawn(io_.Context(), session(std::move(sock)), asio::detached);
    }
  }

  std::shared_ptr<ssl::context> tls_;
  // Must be declared before acceptor_, which is built from its context.
  IoThread io_{"echo-server"};
  tcp::acceptor acceptor_{io_.Context()};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class HttpTest : public ::testing::Test {
 protected:
  // Loopback never goes through a proxy the machine may have configured.
  void SetUp() override { setenv("NO_PROXY", "127.0.0.1,localhost", 1); }
};

TEST_F(HttpTest, SendsAnyMethodWithBinaryBodyAndOnlyTheCallersContentType) {
  EchoServer server;
  HttpClient client;
  // NULs, high bytes and a CR LF must arrive untouched.
  const std::string binary("\x00\xff\r\n\x00 tail\x80", 11);
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> contentType;
  };
  const Case cases[] = {
      {"POST", binary, "application/octet-stream"},
      {"PUT", binary, std::nullopt},
      {"PATCH", R"({"a":1})", "application/json"},
      {"DELETE", "", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest req{c.method, server.URL("/echo?q=1"), {}, c.body};
    // Added only if the case has one; the server's record then shows that the client puts in no
    // Content-Type of its own.
    if (c.contentType) req.headers.emplace_back("Content-Type", *c.contentType);
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body) << c.method;
    EXPECT_EQ(r->contentType, "application/octet-stream");
    // The server sends "X-Echo-Method", so the lookup must ignore case. A header that is absent
    // reads as empty text.
    EXPECT_EQ(r->Header("x-echo-method"), c.method);
    EXPECT_EQ(r->Header("x-missing"), "");

    auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.contentType, c.contentType) << c.method;
  }

  // An answer to HEAD has no body by the rules of HTTP, so only the status and the recorded method
  // are checked.
  auto head = client.Do({"HEAD", server.URL("/echo"), {}, {}});
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(server.Requests().back().method, "HEAD");
}

// An error status still comes back as a response with a value, so callers have to look at status
// themselves.
TEST_F(HttpTest, AnyStatusIsAnAnswer) {
  EchoServer server;
  auto r = HttpClient{}.Do({"POST", server.URL("/status/413"), {}, "too big"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 413);
}

TEST_F(HttpTest, RefusesAnswersOverTheLimit) {
  EchoServer server;
  HttpOptions opts;
  // "/big" answers 1,000 bytes, so 999 must fail and 1000 must pass: an answer exactly at the
  // limit is allowed.
  opts.maxBodyBytes = 999;
  auto r = HttpClient(opts).Do({"GET", server.URL("/big?token=secret"), {}, {}});
  ASSERT_FALSE(r.has_value());
  // The expected URL has no query, because the message must not repeat the token in it.
  EXPECT_EQ(r.error().Message(), "GET " + server.URL("/big") + ": answer longer than 999 bytes");
  opts.maxBodyBytes = 1000;
  auto fits = HttpClient(opts).Do({"GET", server.URL("/big"), {}, {}});
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST_F(HttpTest, TransportFailureNamesTheCallButNotItsQuery) {
  HttpClient http;
  // Port 1 on loopback: nothing listens there.
  auto r = http.Do({"GET", "http://127.0.0.1:1/oauth2/v2/userinfo?access_token=secret", {}, {}});
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, as the reason after it is not fixed here.
  EXPECT_TRUE(r.error().Message().starts_with("GET http://127.0.0.1:1/oauth2/v2/userinfo: "))
      << r.error().Message();
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
}

TEST_F(HttpTest, HttpsTrustsTheGivenCaOnly) {
  fakewa::TestCA ca;
  EchoServer server(ca.ServerContext());
  const std::string body("\x01\x00\x02", 3);

  HttpOptions trusting;
  trusting.extraCaPem = ca.CertPem();
  auto ok = HttpClient(trusting).Do(
      {"POST", server.URL("/upload"), {{"Content-Type", "application/octet-stream"}}, body});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->body, body);

  // The system store does not know the run-time CA, and another CA does not vouch for it.
  fakewa::TestCA stranger;
  HttpOptions wrong;
  wrong.extraCaPem = stranger.CertPem();
  for (const auto& opts : {HttpOptions{}, wrong}) {
    auto refused = HttpClient(opts).Do({"GET", server.URL("/echo"), {}, {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Message().starts_with("GET " + server.URL("/echo") + ": "));
  }
  // The refused clients gave up during the handshake, before sending a request, so only the
  // trusted upload was recorded.
  EXPECT_EQ(server.Requests().size(), 1u);

  // A certificate for another name is refused even from the trusted CA.
  EchoServer misnamed(ca.ServerContext(ca.Issue({"other.example"}, {})));
  auto wrongName = HttpClient(trusting).Do({"GET", misnamed.URL("/echo"), {}, {}});
  EXPECT_FALSE(wrongName.has_value());
  EXPECT_TRUE(misnamed.Requests().empty());
}

TEST(HttpEncoding, FormAndPathEscaping) {
  // The fields come out in order of name, whatever order they were given in, and a space becomes
  // '+'. PathEscape below writes it as %20 instead.
  EXPECT_EQ(FormEncode({{"scope", "a b"}, {"client_id", "x&y=z"}, {"state", "ä/~"}}),
            "client_id=x%26y%3Dz&scope=a+b&state=%C3%A4%2F~");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Sheet1!A2:E", "Sheet1%21A2%3AE"},
      {"'Data 2024'!A:E", "%27Data%202024%27%21A%3AE"},
      {"1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms", "1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms"},
      {"a/b?c#d+e", "a%2Fb%3Fc%23d%2Be"},
      {"Lembar Kerja", "Lembar%20Kerja"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.out);
    auto back = PercentDecode(c.out, false);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
  // '+' reads as a space, the empty piece between the two '&' is skipped, and "c" without '=' gets
  // an empty value.
  auto form = FormDecode("b=%C3%A4+x&a=1&&c");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(*form, (Fields{{"b", "ä x"}, {"a", "1"}, {"c", ""}}));
  // One bad escape fails the whole decode.
  EXPECT_FALSE(FormDecode("a=%zz").has_value());
}

}  // namespace
}  // namespace zindle::http
