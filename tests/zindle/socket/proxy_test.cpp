#include "zindle/socket/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace zindle::socket {
namespace {

TEST(ParseURL, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme{}, host{}, port{}, target{}, user{}, password{};
  };
  std::vector<Case> cases = {
      {"wss://web.example.com/ws/chat", true, "wss", "web.example.com", "443", "/ws/chat", "", ""},
      {"ws://127.0.0.1:8080/ws/chat?x=1", true, "ws", "127.0.0.1", "8080", "/ws/chat?x=1", "", ""},
      {"WSS://Host.Example:9/", true, "wss", "host.example", "9", "/", "", ""},
      {"http://u%40x:p%3Aw@proxy:3128", true, "http", "proxy", "3128", "/", "u@x", "p:w"},
      {"ws://[::1]:81/a", true, "ws", "::1", "81", "/a", "", ""},
      {"https://proxy", true, "https", "proxy", "443", "/", "", ""},
      {"ws://host:99999/", false},
      {"ws://host:x/", false},
      {"ws:///path", false},
      {"ftp://host/", false},
      {"host:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(ProxyFromEnvironment, ChoosesByVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string target;
    std::string want;  // proxy host:port, empty for direct
  };
  std::vector<Case> cases = {
      {"nothing set", {}, "wss://web.example.com/ws/chat", ""},
      {"upper https", {{"HTTPS_PROXY", "http://p1:3128"}}, "wss://web.example.com/ws/chat", "p1:3128"},
      {"lower https", {{"https_proxy", "p2:8080"}}, "wss://web.example.com/ws/chat", "p2:8080"},
      {"upper wins", {{"HTTPS_PROXY", "p1:1"}, {"https_proxy", "p2:2"}}, "wss://a.b/", "p1:1"},
      {"http proxy not for wss", {{"HTTP_PROXY", "p3:3"}}, "wss://a.b/", ""},
      {"http proxy for ws", {{"HTTP_PROXY", "p3:3"}}, "ws://a.b/", "p3:3"},
      {"all_proxy fallback", {{"ALL_PROXY", "p4:4"}}, "wss://a.b/", "p4:4"},
      {"specific beats all", {{"ALL_PROXY", "p4:4"}, {"HTTPS_PROXY", "p5:5"}}, "wss://a.b/", "p5:5"},
      {"no_proxy star", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "wss://a.b/", ""},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.com, example.com"}},
       "wss://web.example.com/",
       ""},
      {"no_proxy exact domain",
       {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "example.com"}},
       "wss://example.com/",
       ""},
      {"no_proxy suffix not substring",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ample.com"}},
       "wss://example.com/",
       "p:1"},
      {"no_proxy dot is subdomains only",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}},
       "wss://example.com/",
       "p:1"},
      {"no_proxy dot subdomain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}},
       "wss://w.example.com/",
       ""},
      {"no_proxy port mismatch", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.b:80"}}, "wss://a.b/", "p:1"},
      {"no_proxy port match", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.b:443"}}, "wss://a.b/", ""},
      {"no_proxy ip", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.1"}}, "wss://10.0.0.1/", ""},
      {"no_proxy cidr", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss://10.2.3.4/", ""},
      {"no_proxy cidr miss", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss://11.2.3.4/", "p:1"},
      {"no_proxy v6", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "::1"}}, "wss://[::1]:5/", ""},
      {"blank value ignored", {{"HTTPS_PROXY", "  "}, {"ALL_PROXY", "p6:6"}}, "wss://a.b/", "p6:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = ProxyFromEnvironment([&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    auto target = ParseURL(c.target);
    ASSERT_TRUE(target);
    auto r = sel(*target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value() ? (*r)->HostPort() : "", c.want);
    if (r->has_value()) {
      EXPECT_EQ((*r)->scheme, "http");
    }
  }
}

TEST(ProxyFromEnvironment, BadProxyValueIsAnError) {
  auto sel = ProxyFromEnvironment([](std::string_view n) -> std::optional<std::string> {
    if (n == "HTTPS_PROXY") return "http://proxy:notaport";
    return std::nullopt;
  });
  auto r = sel(*ParseURL("wss://a.b/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid proxy address: "));
}

}  // namespace
}  // namespace zindle::socket
