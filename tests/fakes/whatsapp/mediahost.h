#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service.h"
#include "zindle/base/bytes.h"
#include "zindle/binary/node.h"

namespace zindle::fakewa {

// The service's media side on loopback: the "w:m" media connection answer on a Service, and
// one or more HTTPS media hosts (certificates of the shared test CA) that take uploads and serve
// the stored blobs back. Every request is checked as the real hosts would; a refused one is
// answered 400/401 and listed in Problems(). Thread-safe.
class MediaHost {
 public:
  struct Options {
    std::size_t hosts = 1;
    // Host names "localhost:PORT" instead of "127.0.0.1:PORT".
    bool localhost = false;
    std::string auth = "fake-media-auth==";
    std::int64_t ttl = 300;
    std::int64_t authTTL = 21600;
    std::int64_t maxBuckets = 12;
  };

  // One upload as the host received it.
  struct Upload {
    std::size_t host = 0;
    std::string mmsType;
    std::string token;  // from the path
    Bytes blob;
    std::string directPath;  // what the answer handed out
    std::string url;
  };

  // One HTTP request, whatever it was.
  struct Request {
    std::size_t host = 0;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::size_t bodySize = 0;
  };

  // How a download from one host goes wrong.
  struct DownloadFault {
    int status = 200;                       // another status, with an empty body
    std::optional<std::size_t> truncate{};  // a complete answer of only the first N bytes
    std::optional<std::size_t> hangUp{};    // the full length announced, N bytes sent, then closed
    std::optional<std::size_t> flip{};      // the byte at this index XOR 0x01
  };

  explicit MediaHost(Options options);
  MediaHost() : MediaHost(Options{}) {}
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  // Makes `svc` answer "w:m" queries with this host's media connection.
  void Install(Service& svc);
  // The "media_conn" element the query gets: auth, ttl, auth_ttl, max_buckets and one "host" per
  // host (plus any extra children).
  binary::Node MediaConnNode() const;
  // Appended to the "media_conn" element (to check that the client skips unknown children).
  void AddExtraChild(binary::Node child);
  void SetTTL(std::int64_t ttl);
  void SetAuth(std::string auth);

  std::vector<std::string> Hostnames() const;

  // Stores a blob as if uploaded (of `mmsType`), for downloads of hand-made blobs; returns its
  // direct path.
  std::string Put(Bytes blob, std::string mmsType = "image");
  // The answer of host `host`'s next uploads, instead of storing them: `status` with `body`.
  // `count` answers, or every one when 0.
  void FailUploads(std::size_t host, int status, std::string body = "", std::size_t count = 0);
  // Answers 200 with this body to the next upload (after storing the blob).
  void SetUploadAnswerBody(std::string body);
  void SetDownloadFault(std::size_t host, DownloadFault fault);
  void ClearFaults();

  std::vector<Upload> Uploads() const;
  std::vector<Request> Requests() const;
  std::size_t UploadRequests(std::size_t host) const;
  std::size_t DownloadRequests(std::size_t host) const;
  std::size_t MediaConnQueries() const;
  std::vector<std::string> Problems() const;

 private:
  struct State;
  struct Host;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace zindle::fakewa
