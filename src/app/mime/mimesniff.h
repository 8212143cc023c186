#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zindle/base/bytes.h"

namespace quillmate::mimesniff {

// A parsed MIME type: type and subtype lower-cased, parameters in their original order with
// lower-cased names.
struct MimeType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;

  std::string Essence() const { return type + "/" + subtype; }
  // The canonical text: essence, then "; name=value" per parameter, values quoted when needed.
  std::string Serialize() const;
};

// Parses a Content-Type value; nullopt when it is not a valid MIME type.
std::optional<MimeType> ParseMimeType(std::string_view text);

// Where the resource is going to be used; each context limits what sniffing may conclude.
enum class Context { None, Browsing, Image, AudioOrVideo, Font, TextOrBinary };

struct Input {
  zindle::ByteView header;                  // the first bytes of the resource
  std::optional<std::string> suppliedType;  // the Content-Type that came with it, if any
  bool noSniff = false;                     // X-Content-Type-Options: nosniff
  bool fromHttp = false;                    // fetched over HTTP, where old servers mislabel binaries
  Context context = Context::None;
};

// The computed MIME type of a resource, serialized; "application/octet-stream" when nothing
// can be concluded.
std::string Compute(const Input& in);

// The content type of a file's bytes with no other hint: the rules for a resource of unknown
// type over at most the first 512 bytes, HTML, XML and PDF included.
std::string DetectContentType(zindle::ByteView data);

}  // namespace quillmate::mimesniff
