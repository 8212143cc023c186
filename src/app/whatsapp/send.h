#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/mime/mimetype.h"
#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/client/media/media.h"
#include "zindle/client/send/send.h"
#include "zindle/types/jid.h"

namespace zindle::proto {
class Message;
}

// One spreadsheet row sent as a WhatsApp message, text or a file, on the one client that start-up
// made (WhatsApp()).
namespace quillmate {

// The largest attachment a row may carry, checked before the file is read. The service takes
// larger documents, but a row's file is read whole and its upload holds an encrypted copy beside
// it, so this bounds what one row costs in memory. Images, videos and audio have smaller limits
// at the service, which refuses them there.
inline constexpr std::uint64_t kMaxWhatsappAttachmentBytes = 100u << 20;

// A recipient cell that names nobody: empty, or only "+".
inline const zindle::Error ErrEmptyRecipient{"Nomor penerima kosong"};
// A person's recipient cell that is no phone number even without its separators.
inline const zindle::Error ErrNotAPhoneNumber{"nomor WhatsApp hanya boleh berisi angka"};

// The user part of a phone number as people write it: blanks, dashes, dots, parentheses and the
// non-breaking spaces spreadsheets insert are dropped, then one leading "+", and a leading "0"
// becomes Indonesia's "62". ErrEmptyRecipient when nothing is left, an error that matches
// ErrNotAPhoneNumber when anything but digits is.
zindle::Result<std::string> WhatsappNumber(std::string_view written);

// The address a row goes to. For "whatsapp.group" the cell is a JID text taken as it is; for the
// other types a phone number (WhatsappNumber) on the default user server, or, when it holds "@", a
// JID text after the same "+" and "0" rules.
zindle::Result<zindle::types::JID> GetWhatsappContact(std::string_view type, std::string_view recipient);

// The key-derivation label uploads of this kind of media are encrypted under.
zindle::MediaType WhatsappMediaType(MediaKind kind);

// The message pointing at an uploaded file: one sub-message by the kind of `type`, its MIME type
// sniffed from the file's first bytes. `body` is the caption (and, for a document, its file name).
zindle::proto::Message GetWhatsappMessage(std::string_view body, zindle::ByteView file,
                                          zindle::MediaType type, const zindle::UploadResponse& upload);

// Sends one row: `body` as text when `fileName` is empty, else the file (one path, commas
// included) uploaded and sent with `body` as its caption; a document goes with its own name as
// caption instead. The response is empty unless SendMessage was reached. A non-empty `id` is the
// message's ID (a row sent again after an interruption keeps its first one).
zindle::SendResult SendWhatsapp(std::string_view type, std::string_view recipient, std::string_view body,
                                std::string_view fileName, std::string_view id = {});

}  // namespace quillmate
