#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zindle/base/runtime.h"

namespace zindle::fakewa {

// A small HTTP CONNECT proxy on 127.0.0.1: it opens a tunnel to the requested host and port and
// copies bytes both ways. It only tunnels to loopback addresses.
class ConnectProxy {
 public:
  // `refuseWith` > 0 answers every CONNECT with that status instead of tunnelling.
  explicit ConnectProxy(int refuseWith = 0);
  ~ConnectProxy();

  std::uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The CONNECT targets seen so far ("host:port").
  std::vector<std::string> Targets() const;
  // The Proxy-Authorization header values seen so far.
  std::vector<std::string> Authorizations() const;

 private:
  Task<void> acceptLoop();
  Task<void> serve(asio::ip::tcp::socket client);

  int refuseWith_;
  IoThread io_{"fake-proxy"};
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_, auths_;
};

}  // namespace zindle::fakewa
