// The media vocabulary's few functions: kinds by name, a connection's expiry, the download view
// of each media message.
#include "zindle/client/api/media.h"

#include <algorithm>

#include "zindle/binary/proto/def.pb.h"

namespace zindle {

namespace {

struct Kind {
  MediaType type;
  std::string_view mmsType;
};
// MMSType searches this table by label, so a kind without a row here gets an empty path element.
constexpr Kind kinds[] = {
    {MediaImage, "image"},
    {MediaVideo, "video"},
    {MediaAudio, "audio"},
    {MediaDocument, "document"},
    {MediaHistory, "md-msg-hist"},
    {MediaAppState, "md-app-state"},
    {MediaLinkThumbnail, "thumbnail-link"},
};

// Far beyond any TTL the service gives, and far from overflowing a nanosecond time point.
constexpr std::int64_t maxTTLSeconds = std::int64_t{10} * 365 * 24 * 3600;

// Carries the plaintext of a download that decrypted but failed a later check.
class DownloadedDataDetail final : public ErrorDetail {
 public:
  explicit DownloadedDataDetail(std::shared_ptr<const Bytes> data) : Data(std::move(data)) {}
  std::shared_ptr<const Bytes> Data;
};

}  // namespace

// The detail type is local to this source, so callers get the bytes back through DownloadedData.
Error withDownloadedData(std::string message, const Error& cause, std::shared_ptr<const Bytes> data) {
  return Error::WithCause(std::move(message), cause,
                          std::make_shared<const DownloadedDataDetail>(std::move(data)));
}

namespace {

// Fills the fields that the message types passed here expose under the same accessor names. URL
// and FileLength stay unset, because not every caller takes a URL and the length accessor differs
// between types.
template <class M>
DownloadableMessage common(std::string typeName, const M& msg) {
  DownloadableMessage d;
  d.TypeName = std::move(typeName);
  d.DirectPath = msg.directpath();
  d.MediaKey = ToBytes(msg.mediakey());
  d.FileSHA256 = ToBytes(msg.filesha256());
  d.FileEncSHA256 = ToBytes(msg.fileencsha256());
  return d;
}

template <class M>
DownloadableMessage withURLAndLength(std::string typeName, const M& msg) {
  auto d = common(std::move(typeName), msg);
  d.URL = msg.url();
  // Checking presence keeps a missing length as nullopt; reading it regardless would give
  // protobuf's default of 0, which looks like a real empty file.
  if (msg.has_filelength()) d.FileLength = msg.filelength();
  return d;
}

}  // namespace

std::string_view MediaType::MMSType() const {
  for (const auto& k : kinds) {
    if (k.type == *this) return k.mmsType;
  }
  return {};
}

std::optional<MediaType> MediaTypeOfMessage(std::string_view typeName) {
  // Stickers share the image label. No type name leads to MediaLinkThumbnail.
  if (typeName == "ImageMessage" || typeName == "StickerMessage" || typeName == "StickerMetadata") {
    return MediaImage;
  }
  if (typeName == "AudioMessage") return MediaAudio;
  if (typeName == "VideoMessage") return MediaVideo;
  if (typeName == "DocumentMessage") return MediaDocument;
  if (typeName == "HistorySyncNotification") return MediaHistory;
  if (typeName == "ExternalBlobReference") return MediaAppState;
  return std::nullopt;
}

Clock::TimePoint MediaConn::Expiry() const {
  // A TTL of 300 expires five minutes after the fetch, a negative one at FetchedAt itself, and one
  // above 315,360,000 seconds counts as ten years.
  return FetchedAt + std::chrono::seconds(std::clamp<std::int64_t>(TTL, 0, maxTTLSeconds));
}

DownloadableMessage Downloadable(const proto::ImageMessage& msg) {
  return withURLAndLength("ImageMessage", msg);
}
DownloadableMessage Downloadable(const proto::VideoMessage& msg) {
  return withURLAndLength("VideoMessage", msg);
}
DownloadableMessage Downloadable(const proto::AudioMessage& msg) {
  return withURLAndLength("AudioMessage", msg);
}
DownloadableMessage Downloadable(const proto::DocumentMessage& msg) {
  return withURLAndLength("DocumentMessage", msg);
}
// The parameter is unnamed because nothing is read from it; the type name alone still maps to
// MediaImage in MediaTypeOfMessage.
DownloadableMessage Downloadable(const proto::StickerMessage&) {
  DownloadableMessage d;
  d.TypeName = "StickerMessage";
  return d;
}
// URL is left empty here, so the direct path is the location this view carries.
DownloadableMessage Downloadable(const proto::HistorySyncNotification& msg) {
  auto d = common("HistorySyncNotification", msg);
  if (msg.has_filelength()) d.FileLength = msg.filelength();
  return d;
}
DownloadableMessage Downloadable(const proto::ExternalBlobReference& msg) {
  auto d = common("ExternalBlobReference", msg);
  // This type keeps its length under another field name, which is why it cannot go through
  // withURLAndLength.
  if (msg.has_filesizebytes()) d.FileLength = msg.filesizebytes();
  return d;
}

// The result shares ownership of the bytes, so it stays valid after err is destroyed.
std::shared_ptr<const Bytes> DownloadedData(const Error& err) {
  const auto* d = err.As<DownloadedDataDetail>();
  return d != nullptr ? d->Data : nullptr;
}

}  // namespace zindle
