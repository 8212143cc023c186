#include "app/whatsapp/send.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/mime/attachment.h"
#include "app/mime/mimesniff.h"
#include "app/start.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"

namespace quillmate {
namespace {

using zindle::Error;
using zindle::Result;
using zindle::types::JID;

// The sniffer looks no further than this into a file.
constexpr std::size_t kSniffBytes = 512;

zindle::SendResult failed(Error err) { return zindle::SendResult{{}, std::move(err)}; }

template <class Media>
void setUploaded(Media& m, std::string mimetype, std::size_t length, const zindle::UploadResponse& up) {
  m.set_url(up.URL);
  m.set_directpath(up.DirectPath);
  m.set_mediakey(up.MediaKey.data(), up.MediaKey.size());
  m.set_mimetype(std::move(mimetype));
  m.set_fileencsha256(up.FileEncSHA256.data(), up.FileEncSHA256.size());
  m.set_filesha256(up.FileSHA256.data(), up.FileSHA256.size());
  m.set_filelength(length);
}

}  // namespace

Result<JID> GetWhatsappContact(std::string_view type, std::string_view recipient) {
  if (recipient.empty() || recipient == "+") return ErrEmptyRecipient;
  if (type == "whatsapp.group") return zindle::types::ParseJID(recipient);

  std::string text(recipient.starts_with('+') ? recipient.substr(1) : recipient);
  if (text.starts_with('0')) text.replace(0, 1, "62");
  if (text.find('@') == std::string::npos)
    return zindle::types::NewJID(std::move(text), zindle::types::DefaultUserServer);

  auto jid = zindle::types::ParseJID(text);
  if (!jid) return Error::WithCause("Invalid recipient " + text + " : " + jid.error().Message(), jid.error());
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
    setUploaded(*msg.mutable_audiomessage(), std::move(mimetype), file.size(), upload);
  } else {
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

  if (mime.empty()) {
    zindle::Client* cli = WhatsApp();
    if (!cli) return failed(Error("no WhatsApp client"));
    zindle::proto::Message msg;
    msg.set_conversation(std::string(body));
    return cli->SendMessage(*to, msg, extra);
  }

  std::string path(fileName);
  auto data = ReadAttachment(path, kMaxWhatsappAttachmentBytes, [](std::optional<std::uint64_t>) {
    // NB: the page shows this after "Tidak dapat membuka <file>, error: ".
    return Error(fmt::format("ukuran file melebihi batas lampiran WhatsApp ({} MiB)",
                             kMaxWhatsappAttachmentBytes >> 20));
  });
  if (!data) {
    return failed(
        Error::WithCause("Tidak dapat membuka " + path + ", error: " + data.error().Message(), data.error()));
  }
  zindle::Client* cli = WhatsApp();
  if (!cli) return failed(Error("no WhatsApp client"));
  zindle::MediaType mediaType = WhatsappMediaType(MediaKindOf(mime));
  auto uploaded = cli->Upload(*data, mediaType);
  if (!uploaded) return failed(uploaded.error());

  std::string_view caption = mediaType == zindle::MediaDocument ? LastElement(fileName) : body;
  return cli->SendMessage(*to, GetWhatsappMessage(caption, *data, mediaType, *uploaded), extra);
}

}  // namespace quillmate
