#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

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

// The error of a download that decrypted but failed a later check, carrying its bytes.
Error withDownloadedData(std::string message, const Error& cause, std::shared_ptr<const Bytes> data);

}  // namespace zindle
