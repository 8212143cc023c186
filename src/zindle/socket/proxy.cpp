/*
 * Parses URLs and decides which proxy, if any, a connection uses. ProxyFromEnvironment returns a
 * selector that picks a variable by the target's scheme, tests the exception list with
 * NoProxyMatches and only then parses the proxy with ParseURL. ParseURL lower-cases scheme and
 * host and fills in a port, and the matching relies on that normal form. An empty optional means a
 * direct connection, while an error means the proxy setting could not be parsed.
 */
#include "zindle/socket/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "zindle/base/asio.h"

namespace zindle::socket {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "wss" || scheme == "https") return "443";
  return "80";
}

// Accepts one to five digits up to 65535. The length and digit tests come first so that std::stoi
// can neither throw nor overflow.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". False on a malformed form.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  auto colon = hp.rfind(':');
  // A port is split off only at a single colon. With several, as in "fe80::1", the whole text is
  // the host and `port` is left as the caller set it.
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  } else {
    host = std::string(hp);
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "a%2Fb" gives "a/b", while "%zz" or a
    // trailing "%4" is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<unsigned char> addressBytes(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool ipInCidr(const asio::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto base = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  // An IPv4 address is not compared with an IPv6 range or the reverse, so the two byte arrays
  // below have equal length.
  if (ec || base.is_v4() != ip.is_v4()) return false;
  int bits = 0;
  try {
    bits = std::stoi(std::string(cidr.substr(slash + 1)));
  } catch (...) {
    return false;
  }
  auto a = addressBytes(ip);
  auto b = addressBytes(base);
  // The prefix may not exceed the address: 32 bits for IPv4, 128 for IPv6. A prefix of 0 skips the
  // loop and matches every address of the family.
  if (bits < 0 || static_cast<std::size_t>(bits) > a.size() * 8) return false;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffU : (0xffU << (8 - bits)) & 0xffU;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string URL::HostPort() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<URL> ParseURL(std::string_view text) {
  const Error bad("invalid URL \"" + std::string(text) + "\"");
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https" &&
      u.scheme != "socks5" && u.scheme != "socks5h") {
    return Error("unsupported URL scheme \"" + u.scheme + "\"");
  }
  auto rest = text.substr(sep + 3);
  auto pathStart = rest.find_first_of("/?#");
  auto authority = rest.substr(0, pathStart);
  u.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target.front() != '/') u.target.insert(0, "/");
  // Splits at the last '@' but the first ':' of the user info, so "u:p@q@h" yields user "u",
  // password "p@q" and host "h". Decoding waits until after the split, so an escaped ':' or '@'
  // does not act as a separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    u.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = percentDecode(userinfo.substr(colon + 1));
  }
  if (!splitHostPort(authority, u.host, u.port) || u.host.empty()) return bad;
  // Covers both "host" and "host:", which leave the port empty.
  if (u.port.empty()) u.port = defaultPort(u.scheme);
  if (!validPort(u.port)) return bad;
  for (char c : u.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\\' || c == '@') return bad;
  }
  u.host = lower(u.host);
  return u;
}

bool NoProxyMatches(std::string_view noProxy, const URL& target) {
  boost::system::error_code ec;
  auto targetIP = asio::ip::make_address(target.host, ec);
  // Decides how entries are compared: an IP target matches by address value or range, a name by
  // text.
  bool isIP = !ec;
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string host, port;
    // Range entries are settled here; the slash and prefix length would otherwise be taken for
    // part of a host name.
    if (entry.find('/') != std::string_view::npos) {
      if (isIP && ipInCidr(targetIP, entry)) return true;
      continue;
    }
    if (!splitHostPort(entry, host, port)) continue;
    // A bare IPv6 literal such as ::1 splits wrongly above; take it whole.
    if (asio::ip::make_address(std::string(entry), ec), !ec) {
      host = std::string(entry);
      port.clear();
    }
    // An entry with a port exempts that port alone; one without exempts them all.
    if (!port.empty() && port != target.port) continue;
    host = lower(host);
    if (isIP) {
      // Comparing parsed addresses makes different spellings equal, such as "::1" and
      // "0:0:0:0:0:0:0:1".
      auto entryIP = asio::ip::make_address(host, ec);
      if (!ec && entryIP == targetIP) return true;
      continue;
    }
    // Dropping the star turns "*.y.com" into ".y.com", which the next test handles as a suffix.
    if (!host.empty() && host.front() == '*') host.erase(0, 1);
    if (!host.empty() && host.front() == '.') {
      // A leading dot means subdomains only: ".y.com" matches "x.y.com" but not "y.com".
      if (target.host.size() > host.size() && target.host.ends_with(host)) return true;
      continue;
    }
    if (target.host == host) return true;
    // The added dot keeps the match on a label boundary: "y.com" covers "x.y.com" but not
    // "xy.com".
    if (target.host.size() > host.size() && target.host.ends_with("." + host)) return true;
  }
  return false;
}

ProxySelector ProxyFromEnvironment(EnvLookup lookup) {
  if (!lookup) {
    lookup = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  return [lookup](const URL& target) -> Result<std::optional<URL>> {
    auto get = [&](std::string_view upper, std::string_view lowerName) -> std::string {
      // A blank value counts as unset, so the lower-case name and then ALL_PROXY still get their
      // turn.
      if (auto v = lookup(upper); v && !trim(*v).empty()) return std::string(trim(*v));
      if (auto v = lookup(lowerName); v && !trim(*v).empty()) return std::string(trim(*v));
      return {};
    };
    std::string proxy = target.Secure() ? get("HTTPS_PROXY", "https_proxy") : get("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) proxy = get("ALL_PROXY", "all_proxy");
    if (proxy.empty()) return std::optional<URL>{};
    if (NoProxyMatches(get("NO_PROXY", "no_proxy"), target)) return std::optional<URL>{};
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto parsed = ParseURL(proxy);
    if (!parsed) return wrap(parsed.error(), "invalid proxy address");
    return std::optional<URL>(std::move(*parsed));
  };
}

ProxySelector NoProxy() {
  return [](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>{}; };
}

ProxySelector FixedProxy(URL proxy) {
  return [proxy](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>(proxy); };
}

}  // namespace zindle::socket
