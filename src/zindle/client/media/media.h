#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/async_mutex.h"
#include "zindle/base/bytes.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/base/pool.h"
#include "zindle/binary/node.h"
#include "zindle/client/api/media.h"
#include "zindle/client/core/core.h"
#include "zindle/client/types/events.h"
#include "zindle/util/http/http.h"
#include "zindle/util/log/log.h"

// The client's media part and the pieces of media encryption and transfer under it.
namespace zindle {

// --- The pieces, exposed for tests, benchmarks and the fuzzers ---------------------------------

// The HKDF expansion of a media key for one kind.
struct MediaKeys {
  std::array<std::uint8_t, 16> IV{};
  std::array<std::uint8_t, 32> CipherKey{};
  std::array<std::uint8_t, 32> MACKey{};
  std::array<std::uint8_t, 32> RefKey{};
};
Result<MediaKeys> getMediaKeys(ByteView mediaKey, MediaType type);

inline constexpr std::size_t mediaMACLength = 10;
// The blob of a file of `plainLength` bytes: CBC with PKCS#7 padding (always at least one byte)
// and the MAC.
constexpr std::size_t encryptedMediaSize(std::size_t plainLength) {
  return (plainLength / 16 + 1) * 16 + mediaMACLength;
}

struct MediaHashes {
  std::array<std::uint8_t, 32> FileSHA256{};
  std::array<std::uint8_t, 32> FileEncSHA256{};
};
// Encrypts `plaintext` under `mediaKey` into `out`, which must be exactly
// encryptedMediaSize(plaintext.size()) bytes: ciphertext then MAC. One pass over the data.
Result<MediaHashes> encryptMediaInto(ByteView plaintext, ByteView mediaKey, MediaType type,
                                     std::span<std::uint8_t> out);

// The blob of `plaintext` as a request body, allocated once at its final size and filled by
// encryptMediaInto; what Upload sends.
struct EncryptedMedia {
  std::string Blob;
  MediaHashes Hashes;
};
Result<EncryptedMedia> encryptMedia(ByteView plaintext, ByteView mediaKey, MediaType type);

// The MAC check of a downloaded blob: ErrInvalidMediaHMAC unless `mac` is the first 10 bytes of
// HMAC-SHA256(macKey, iv || ciphertext).
Status validateMedia(ByteView iv, ByteView ciphertext, ByteView mac, ByteView macKey);

// Tries each host in turn for the file at `directPath`. Any thread but the client's.
Result<Bytes> downloadFromHosts(const http::HttpClient& client, std::span<const MediaConnHost> hosts,
                                std::string_view directPath, ByteView encFileHash, ByteView fileHash,
                                ByteView mediaKey, std::int64_t expectedLength, MediaType type,
                                std::string_view mmsType, const log::LoggerPtr& log);

// Checks and decrypts a downloaded blob (ciphertext then MAC) as downloadAndDecrypt does once
// the bytes are in. `expectedLength` -1 skips the length check; a hash that is not 32 bytes
// skips its check.
Result<Bytes> decryptMedia(ByteView blob, ByteView mediaKey, MediaType type, std::int64_t expectedLength,
                           ByteView fileSHA256);

// The "media_conn" answer of a "w:m" query. `now` becomes FetchedAt; unexpected children are
// logged and skipped.
Result<MediaConn> parseMediaConn(const binary::Node& resp, Clock::TimePoint now, log::Logger& log);

// A "mediaretry" notification as the event it announces.
Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

// Where the blocking transfers get the media connection from (the client's cached one).
using MediaConnSource = std::function<Result<MediaConn>()>;
// Encrypts `data` under a fresh media key and uploads it to the first media host. Any thread but
// the client's.
Result<UploadResponse> uploadMedia(const http::HttpClient& http, ByteView data, MediaType type,
                                   const MediaConnSource& conn);
// Downloads, checks and decrypts the file a media message points at. Any thread but the client's.
Result<Bytes> downloadMedia(const http::HttpClient& http, const DownloadableMessage& msg,
                            const MediaConnSource& conn, const log::LoggerPtr& log);
// Tries each media host in turn. Any thread but the client's.
Result<Bytes> downloadMediaWithPath(const http::HttpClient& http, std::string_view directPath,
                                    ByteView encFileHash, ByteView fileHash, ByteView mediaKey,
                                    std::int64_t expectedLength, MediaType type, std::string_view mmsType,
                                    const MediaConnSource& conn, const log::LoggerPtr& log);

// The client's media side: the cached media connection, transfers off the client's thread, and
// the service's media retry notices.
class Media : public Part, public std::enable_shared_from_this<Media> {
 public:
  explicit Media(std::shared_ptr<Core> core);
  ~Media();

  // The cached media connection, queried anew when there is none, when it is past its TTL or
  // when forced.
  Task<Result<MediaConn>> refreshMediaConn(bool force);
  // Downloads `msg` through the media hosts, the transfer on the work pool.
  Task<Result<Bytes>> downloadOffThread(DownloadableMessage msg);
  // Made on first use.
  WorkPool& workPool();
  // Dispatches MediaRetry; a notification that does not parse is logged and dropped.
  Task<void> handleMediaRetryNotification(binary::Node node);
  const std::shared_ptr<const http::HttpClient>& httpClient() const { return http_; }

 private:
  Task<Result<MediaConn>> queryMediaConn();

  // Held across a whole refresh, so transfers that find the cache stale wait for one query.
  AsyncMutex mediaConnLock_;
  std::optional<MediaConn> mediaConnCache_;
  std::shared_ptr<const http::HttpClient> http_;
  std::unique_ptr<WorkPool> workPool_;
};

}  // namespace zindle
