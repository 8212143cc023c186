#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "zindle/base/asio.h"

namespace zindle::fakewa {

// A certificate authority made up at run time, so TLS on loopback is verified exactly as against
// the real service, with nothing secret kept in the repository.
class TestCA {
 public:
  // A new CA with a fresh P-256 key.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The process's shared CA (made on first use).
  static TestCA& Shared();

  struct Leaf {
    std::string certPem, keyPem;
  };
  // A server certificate for the given DNS names and IP addresses, signed by this CA.
  Leaf Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const;

  const std::string& CertPem() const { return certPem_; }
  // A client context that trusts only this CA.
  std::shared_ptr<asio::ssl::context> ClientContext() const;
  // A server context presenting a certificate for "localhost" and 127.0.0.1.
  std::shared_ptr<asio::ssl::context> ServerContext() const;
  std::shared_ptr<asio::ssl::context> ServerContext(const Leaf& leaf) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
  Leaf defaultLeaf_;
};

}  // namespace zindle::fakewa
