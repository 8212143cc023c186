#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/events.h"
#include "zindle/util/http/http.h"
#include "zindle/util/log/log.h"

namespace zindle::proto {
class ImageMessage;
class VideoMessage;
class AudioMessage;
class DocumentMessage;
class StickerMessage;
class HistorySyncNotification;
class ExternalBlobReference;
}  // namespace zindle::proto

// Media files travel beside the message stream: encrypted with a fresh key, uploaded over HTTPS
// to one of the service's media hosts, fetched and checked by the receiver.
namespace zindle {

// The key-derivation label of a kind of media. The value is the label text itself; it is not
// owned, so labels are string literals (the constants below).
class MediaType {
 public:
  constexpr MediaType() = default;
  constexpr explicit MediaType(std::string_view label) : label_(label) {}

  constexpr std::string_view Label() const { return label_; }
  // The path element of upload and download addresses ("image", "md-msg-hist", ...); empty for
  // a label that is not one of the seven kinds.
  std::string_view MMSType() const;

  friend constexpr bool operator==(MediaType a, MediaType b) { return a.label_ == b.label_; }

 private:
  std::string_view label_;
};

inline constexpr MediaType MediaImage{"WhatsApp Image Keys"};
inline constexpr MediaType MediaVideo{"WhatsApp Video Keys"};
inline constexpr MediaType MediaAudio{"WhatsApp Audio Keys"};
inline constexpr MediaType MediaDocument{"WhatsApp Document Keys"};
inline constexpr MediaType MediaHistory{"WhatsApp History Keys"};
inline constexpr MediaType MediaAppState{"WhatsApp App State Keys"};
inline constexpr MediaType MediaLinkThumbnail{"WhatsApp Link Thumbnail Keys"};

// The kind of a downloadable message by the name of its protocol message type
// ("ImageMessage", "ExternalBlobReference", ...); none for other names.
std::optional<MediaType> MediaTypeOfMessage(std::string_view typeName);

// The service's web client: the origin its media requests carry, and the prefix of the media
// addresses it hands out (those are fetched through a media host and the direct path instead).
inline constexpr std::string_view WebOrigin = "https://web.whatsapp.com";
inline constexpr std::string_view WebMediaPrefix = "https://mmg.whatsapp.net";

struct MediaConnHost {
  std::string Hostname;
};

// The server's answer to a media connection query: where to upload and with which token.
struct MediaConn {
  std::string Auth;
  std::int64_t AuthTTL = 0;
  // Seconds after FetchedAt for which the answer may be reused.
  std::int64_t TTL = 0;
  std::int64_t MaxBuckets = 0;
  // On the client's clock.
  Clock::TimePoint FetchedAt{};
  std::vector<MediaConnHost> Hosts;

  // FetchedAt plus TTL; a TTL out of any sensible range is clamped, so a hostile answer cannot
  // overflow the time arithmetic.
  Clock::TimePoint Expiry() const;
};

// What a message needs to point at an uploaded file.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  Bytes MediaKey;       // 32 bytes
  Bytes FileEncSHA256;  // of the uploaded blob, MAC included
  Bytes FileSHA256;     // of the plaintext
  std::uint64_t FileLength = 0;
};

// The download fields of a media-carrying protocol message, and the name of its type, which
// tells the kind. Made from the message types by Downloadable().
struct DownloadableMessage {
  std::string TypeName;
  std::string URL;
  std::string DirectPath;
  Bytes MediaKey;
  Bytes FileSHA256;
  Bytes FileEncSHA256;
  // The message's file length (or size in bytes) when it carries one.
  std::optional<std::uint64_t> FileLength;
};

DownloadableMessage Downloadable(const proto::ImageMessage& msg);
DownloadableMessage Downloadable(const proto::VideoMessage& msg);
DownloadableMessage Downloadable(const proto::AudioMessage& msg);
DownloadableMessage Downloadable(const proto::DocumentMessage& msg);
// NB: the schema keeps a sticker's fields opaque, so only its type name is known and a download
// fails with ErrNoURLPresent.
DownloadableMessage Downloadable(const proto::StickerMessage& msg);
DownloadableMessage Downloadable(const proto::HistorySyncNotification& msg);
DownloadableMessage Downloadable(const proto::ExternalBlobReference& msg);

// A download whose bytes decrypted but failed the length or plaintext hash check still hands
// the bytes over: its error carries them. Null for any other error.
std::shared_ptr<const Bytes> DownloadedData(const Error& err);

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

}  // namespace zindle
