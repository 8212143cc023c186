#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zindle/base/error.h"

namespace zindle::socket {

// The parts of a ws://, wss://, http:// or https:// URL that dialing needs.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // the scheme's default when the URL names none
  std::string target;  // path and query, "/" when empty
  std::string user, password;

  bool Secure() const { return scheme == "wss" || scheme == "https"; }
  // host:port as a CONNECT target or Host header (IPv6 literals bracketed).
  std::string HostPort() const;
};

Result<URL> ParseURL(std::string_view text);

// Chooses the proxy for a connection to `target`: nullopt for a direct connection.
using ProxySelector = std::function<Result<std::optional<URL>>(const URL& target)>;

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The standard proxy settings: HTTPS_PROXY / https_proxy for secure targets, HTTP_PROXY /
// http_proxy for plain ones, ALL_PROXY / all_proxy for either when those are unset, and
// NO_PROXY / no_proxy for exceptions (a comma-separated list of "*", host names, ".domain"
// suffixes, IP addresses and CIDR ranges, each with an optional ":port"). A proxy given
// without a scheme is taken as http://. The variables are read at each call.
ProxySelector ProxyFromEnvironment(EnvLookup lookup = {});
// Always connects directly.
ProxySelector NoProxy();
// Always uses `proxy`.
ProxySelector FixedProxy(URL proxy);

// Whether NO_PROXY (its value `noProxy`) exempts `target` from proxying.
bool NoProxyMatches(std::string_view noProxy, const URL& target);

}  // namespace zindle::socket
