#pragma once

#include <string>
#include <string_view>

// The MIME table of WhatsApp attachments: the type a file is announced with, by its name.
namespace quillmate {

// The MIME type a WhatsApp attachment is announced with, from the end of its file name
// (case-sensitive, first match wins); "" for the empty name, "application/octet-stream" for any
// other name that matches nothing.
std::string GetMimeType(std::string_view fileName);

enum class MediaKind { Image, Video, Audio, Document };

// Which kind of WhatsApp media a MIME type from GetMimeType is sent as.
MediaKind MediaKindOf(std::string_view mimeType);

}  // namespace quillmate
