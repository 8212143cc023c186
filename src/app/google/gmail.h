#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/google/google.h"
#include "app/google/oauth.h"
#include "app/web/msg.h"
#include "zindle/base/error.h"

// The Gmail sender: one e-mail per sheet row, written as raw MIME text and sent through the Gmail
// API.
namespace quillmate::gmail {

using zindle::Result;

// Gmail's API takes messages up to 35 MB; attachments beyond that are refused before they are read
// into memory.
inline constexpr std::size_t kMaxAttachmentBytes = 35u << 20;

// A random text of `size` characters from the dictionary of `kind` ("alphanum", "alpha" or
// "number"), drawn from the system's cryptographic source.
Result<std::string> randStr(std::size_t size, std::string_view kind);

// The sender as the From header shows it: Name directly followed by "<Email>", or Email alone.
std::string FromText(std::string_view name, std::string_view email);

// A header value as written: ASCII as it is, anything else as RFC 2047 encoded words; line breaks
// become blanks so a cell cannot add header lines.
std::string HeaderValue(std::string_view value);

// The message with no attachments: a single HTML part.
std::string PlainMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body);

// The message with attachments (paths separated by ","; read whole, typed by their content) under
// `boundary`. Fails with the file system's error when a file cannot be read.
Result<std::string> MultipartMessage(std::string_view from, std::string_view to, std::string_view subject,
                                     std::string_view body, std::string_view attachments,
                                     std::string_view boundary);

// MultipartMessage under a fresh 32-character boundary.
Result<std::string> getRawBodyWithAttachment(std::string_view from, std::string_view to,
                                             std::string_view subject, std::string_view body,
                                             std::string_view attachments);

// Writes and sends one e-mail as user "me"; the API's answer. A non-empty `messageID` (with its
// angle brackets) goes first as the Message-ID header, so a row sent again keeps its identity.
Result<nlohmann::json> Send(const google::Client& client, const google::Token& token,
                            std::string_view fromName, std::string_view fromEmail, std::string_view to,
                            std::string_view subject, std::string_view body, std::string_view attachments,
                            std::string_view messageID = {});

// One e-mail from `sender` with the page's token (none: not signed in); the Gmail API's answer.
Result<nlohmann::json> Send(const GoogleAccount& g, const Gmail& sender, const std::optional<Token>& token,
                            std::string_view to, std::string_view subject, std::string_view body,
                            std::string_view attachments, std::string_view messageID = {});

}  // namespace quillmate::gmail
