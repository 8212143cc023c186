/*
 * Turns a file name into a MIME type through a suffix table and that type into a media kind by
 * comparing whole strings, so an image, video or audio type changed in the table must be changed
 * in MediaKindOf too, or its files fall through to Document.
 */
#include "app/mime/mimetype.h"

#include <array>
#include <utility>

namespace quillmate {
namespace {

using Suffix = std::pair<std::string_view, std::string_view>;

// The empty suffix ends any name, so its row must stay last; "A.PDF" ends up there too, since case
// counts.
constexpr std::array<Suffix, 15> kSuffixes = {{
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".mp4", "video/mp4"},
    {".gif", "video/gif"},
    {".pdf", "application/pdf"},
    {".ogg", "audio/ogg; codecs=opus"},
    {".mp3", "audio/mpeg"},
    {".doc", "application/msword"},
    {".docx", "application/msword"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.ms-excel"},
    {".csv", "text/csv"},
    {".vcf", "text/x-vcard"},
    {"", "application/octet-stream"},
}};

}  // namespace

std::string GetMimeType(std::string_view fileName) {
  if (fileName.empty()) return "";
  for (const auto& [suffix, type] : kSuffixes) {
    if (fileName.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

MediaKind MediaKindOf(std::string_view mimeType) {
  if (mimeType == "image/jpeg" || mimeType == "image/png") return MediaKind::Image;
  if (mimeType == "video/mp4" || mimeType == "video/gif") return MediaKind::Video;
  if (mimeType == "audio/ogg; codecs=opus" || mimeType == "audio/mpeg") return MediaKind::Audio;
  return MediaKind::Document;
}

}  // namespace quillmate
