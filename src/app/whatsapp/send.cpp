/*
 * Turns one row into a WhatsApp message and sends it. SendWhatsapp drives the rest: it resolves
 * the recipient, then either sends plain text or reads the file, uploads it and sends a message
 * that points at the upload. Each step returns a Result, and the first failure ends the row with
 * an otherwise empty SendResult. No state is kept here between rows; the client is looked up again
 * for each one.
 */
#include "app/whatsapp/send.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/mime/attachment.h"
#include "app/mime/mimesniff.h"
#include "app/start.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/client.h"

namespace quillmate {
namespace {

using zindle::Error;
using zindle::Result;
using zindle::types::JID;

// The sniffer looks no further than this into a file.
constexpr std::size_t kSniffBytes = 512;

zindle::SendResult failed(Error err) { return zindle::SendResult{{}, std::move(err)}; }

// The client, once a device is linked. Without one an upload would fail on the missing
// connection instead: the row gets the cause a send gives (ErrNotLoggedIn) either way.
Result<zindle::Client*> linkedClient() {
  zindle::Client* cli = WhatsApp();
  if (!cli) return Error("no WhatsApp client");
  // A client with no device, or with a device that has no ID yet, counts as not linked.
  if (auto device = cli->Store(); !device || !device->ID()) return zindle::ErrNotLoggedIn;
  return cli;
}

// The length of the separator `s` starts with (UTF-8), 0 when it starts with something else.
std::size_t separatorLength(std::string_view s) {
  static constexpr std::string_view kSeparators[] = {
      " ",      "\t",     "\r",     "\n",     "-",      ".",      "(",
      ")",      "\u00A0", "\u2007", "\u202F",                                // non-breaking spaces
      "\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212",  // dashes and minus
  };
  // No separator is a prefix of another, so the first match is the only one and the table's order
  // is free.
  for (auto sep : kSeparators) {
    if (s.starts_with(sep)) return sep.size();
  }
  return 0;
}

// Works for each of the four sub-message types because they share these setter names. `length` is
// the size of the file as read, not of its encrypted copy.
template <class Media>
void setUploaded(Media& m, std::string mimetype, std::size_t length, const zindle::UploadResponse& up) {
  m.set_url(up.URL);
  m.set_directpath(up.DirectPath);
  // Key and hashes are raw bytes, so they go with an explicit size; a zero byte must not cut them
  // short.
  m.set_mediakey(up.MediaKey.data(), up.MediaKey.size());
  m.set_mimetype(std::move(mimetype));
  m.set_fileencsha256(up.FileEncSHA256.data(), up.FileEncSHA256.size());
  m.set_filesha256(up.FileSHA256.data(), up.FileSHA256.size());
  m.set_filelength(length);
}

}  // namespace

Result<std::string> WhatsappNumber(std::string_view written) {
  std::string digits;
  digits.reserve(written.size());
  for (std::size_t i = 0; i < written.size();) {
    if (const auto n = separatorLength(written.substr(i)); n > 0) {
      i += n;
      continue;
    }
    // Other characters are copied byte by byte, including the pieces of unlisted UTF-8 ones, which
    // the digit check below then rejects.
    digits += written[i++];
  }
  // Runs after separators are gone, so " +62 812" loses its plus too. A second or inner "+" stays
  // and fails the digit check.
  if (digits.starts_with('+')) digits.erase(0, 1);
  if (digits.empty()) return ErrEmptyRecipient;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The message quotes the cell as written, while the cause lets callers match
    // ErrNotAPhoneNumber.
    return Error::WithCause(fmt::format("{} (selain spasi, tanda hubung, titik dan tanda kurung) : {}",
                                        ErrNotAPhoneNumber.Message(), written),
                            ErrNotAPhoneNumber);
  }
  // "(0812) 345-678" has become "0812345678" by now and leaves as "62812345678".
  if (digits.starts_with('0')) digits.replace(0, 1, "62");
  return digits;
}

Result<JID> GetWhatsappContact(std::string_view type, std::string_view recipient) {
  if (recipient.empty() || recipient == "+") return ErrEmptyRecipient;
  if (type == "whatsapp.group") return zindle::types::ParseJID(recipient);
  if (recipient.find('@') == std::string_view::npos) {
    ZTRY(auto number, WhatsappNumber(recipient));
    return zindle::types::NewJID(std::move(number), zindle::types::DefaultUserServer);
  }

  // NB: the dots of a JID text are its server's; nothing is dropped from it.
  std::string text(recipient.starts_with('+') ? recipient.substr(1) : recipient);
  // "+0812@host" reaches the parser as "62812@host".
  if (text.starts_with('0')) text.replace(0, 1, "62");
  auto jid = zindle::types::ParseJID(text);
  if (!jid) return Error::WithCause("Invalid recipient " + text + " : " + jid.error().Message(), jid.error());
  // A text can parse and still name no user, so that is checked separately.
  if (jid->User.empty()) return Error("Invalid recipient " + text + " : no server specified");
  return jid;
}

zindle::MediaType WhatsappMediaType(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return zindle::MediaImage;
    case MediaKind::Video:
      return zindle::MediaVideo;
    case MediaKind::Audio:
      return zindle::MediaAudio;
    case MediaKind::Document:
      break;
  }
  return zindle::MediaDocument;
}

zindle::proto::Message GetWhatsappMessage(std::string_view body, zindle::ByteView file,
                                          zindle::MediaType type, const zindle::UploadResponse& upload) {
  mimesniff::Input in;
  // The min keeps first() within a short file: 200 bytes give a 200-byte header.
  in.header = file.first(std::min(file.size(), kSniffBytes));
  std::string mimetype = mimesniff::Compute(in);

  zindle::proto::Message msg;
  if (type == zindle::MediaImage) {
    auto* m = msg.mutable_imagemessage();
    m->set_caption(std::string(body));
    setUploaded(*m, std::move(mimetype), file.size(), upload);
  } else if (type == zindle::MediaVideo) {
    auto* m = msg.mutable_videomessage();
    m->set_caption(std::string(body));
    setUploaded(*m, std::move(mimetype), file.size(), upload);
  } else if (type == zindle::MediaAudio) {
    // An audio message gets no caption, so `body` is not used in this branch.
    setUploaded(*msg.mutable_audiomessage(), std::move(mimetype), file.size(), upload);
  } else {
    // Also takes any type not matched above.
    auto* m = msg.mutable_documentmessage();
    m->set_caption(std::string(body));
    m->set_filename(std::string(body));
    setUploaded(*m, std::move(mimetype), file.size(), upload);
  }
  return msg;
}

zindle::SendResult SendWhatsapp(std::string_view type, std::string_view recipient, std::string_view body,
                                std::string_view fileName, std::string_view id) {
  std::vector<zindle::SendRequestExtra> extra;
  if (!id.empty()) {
    extra.emplace_back();
    extra.back().ID = std::string(id);
  }
  std::string mime = GetMimeType(fileName);
  auto to = GetWhatsappContact(type, recipient);
  if (!to) return failed(to.error());

  // The MIME type from GetMimeType, not `fileName` itself, decides between text and file.
  if (mime.empty()) {
    auto cli = linkedClient();
    if (!cli) return failed(cli.error());
    zindle::proto::Message msg;
    msg.set_conversation(std::string(body));
    return (*cli)->SendMessage(*to, msg, extra);
  }

  std::string path(fileName);
  // The callback supplies the error for a file over the limit; the shift turns bytes into MiB,
  // here 100.
  auto data = ReadAttachment(path, kMaxWhatsappAttachmentBytes, [](std::optional<std::uint64_t>) {
    // NB: the page shows this after "Tidak dapat membuka <file>, error: ".
    return Error(fmt::format("ukuran file melebihi batas lampiran WhatsApp ({} MiB)",
                             kMaxWhatsappAttachmentBytes >> 20));
  });
  if (!data) {
    return failed(
        Error::WithCause("Tidak dapat membuka " + path + ", error: " + data.error().Message(), data.error()));
  }
  // Checked after the file is read, so an unreadable file is reported ahead of a missing link.
  auto cli = linkedClient();
  if (!cli) return failed(cli.error());
  // This kind comes from the file name, while the message's MIME type is sniffed from the content.
  // Upload and GetWhatsappMessage must get the same value, as it selects both the encryption label
  // and the sub-message.
  zindle::MediaType mediaType = WhatsappMediaType(MediaKindOf(mime));
  auto uploaded = (*cli)->Upload(*data, mediaType);
  if (!uploaded) return failed(uploaded.error());

  // For a document the row's `body` is not sent: the file's name serves as both caption and file
  // name.
  std::string_view caption = mediaType == zindle::MediaDocument ? LastElement(fileName) : body;
  return (*cli)->SendMessage(*to, GetWhatsappMessage(caption, *data, mediaType, *uploaded), extra);
}

}  // namespace quillmate
