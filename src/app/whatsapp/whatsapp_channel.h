#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/channel/channel.h"
#include "zindle/types/jid.h"

namespace zindle {
class Client;
}
namespace zindle::events {
struct Event;
}

// WhatsApp rows (to a person, "chat" alike, or to a group), sent through the one linked client.
namespace quillmate {

// The service refuses images, videos and audio larger than this; documents go up to
// kMaxWhatsappAttachmentBytes.
inline constexpr std::uint64_t kWhatsappMediaLimitBytes = 16u << 20;
// The most users one device lookup of the check asks for. The client sets no cap; a group send
// asks for all of a group's members (up to 1,024) in one query, so queries of this size are ones
// the service answers every day. Larger sheets take one query per this many distinct numbers.
inline constexpr std::size_t kPreflightLookupChunk = 1000;

// Whether the WhatsApp device can be used now.
enum class WhatsappLink {
  NotLinked,  // no client, or no device linked to an account
  Offline,    // linked, but not connected and logged in right now
  Ready,
};

// The device JIDs of `users` (user JIDs on the default server), as Client::GetUserDevices answers:
// users without a device contribute none.
using DeviceLookup =
    std::function<zindle::Result<std::vector<zindle::types::JID>>(std::span<const zindle::types::JID> users)>;

// What the channel reaches the client through, each replaceable in tests.
struct WhatsappDeps {
  // One row; a non-empty `id` is the message's ID.
  std::function<zindle::Status(const RowMessage& row, const std::string& id)> send;
  // The linked account's own number (the user part of its JID); empty when none is linked.
  std::function<std::string()> ownNumber;
  // Null: the check does not look numbers up (they are reported unchecked).
  DeviceLookup lookupDevices;
  // Null: not linked.
  std::function<WhatsappLink()> link;
  std::size_t lookupChunk = kPreflightLookupChunk;
  // Null: the client's own message IDs.
  std::function<std::string()> newID;
};

// A sender's error explained by the account's standing at the service (banned for a while,
// logged out), which the error itself cannot show: the send that follows a ban only finds the
// connection gone.
class ServiceTrouble : public zindle::ErrorDetail {
 public:
  ServiceTrouble(Trouble::Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Trouble::Kind Kind() const { return kind_; }
  const std::string& Reason() const { return reason_; }

 private:
  Trouble::Kind kind_;
  std::string reason_;
};

// What the WhatsApp client last said of the account: a temporary ban and a logout come as events,
// and are kept until the client connects again.
class WhatsappStanding {
 public:
  void Observe(const zindle::events::Event& e);
  // `err` carrying the standing as a ServiceTrouble when the account is in trouble; as it is
  // otherwise.
  zindle::Error Explain(zindle::Error err) const;

 private:
  mutable std::mutex mu_;
  std::optional<Trouble> trouble_;
};

class WhatsappChannel final : public Channel {
 public:
  explicit WhatsappChannel(WhatsappDeps deps);

  std::string_view Name() const override { return "whatsapp"; }
  std::string_view Label() const override { return "WhatsApp"; }
  std::span<const std::string_view> Types() const override;
  // A chat service reads a burst of messages as a flood.
  bool Paced() const override { return true; }
  std::int64_t DailyLimit(const Pacing& pacing) const override { return pacing.dailyLimitWhatsapp; }
  const std::optional<SendWindow>& Window(const Pacing& pacing) const override {
    return pacing.windowWhatsapp;
  }
  bool Receipts() const override { return true; }
  bool ManyRecipients(std::string_view type) const override;
  bool UncertainAfterInterruption() const override { return false; }

  std::string NewID() const override;
  zindle::Status Send(const RowMessage& row, const SendContext& session,
                      const std::string& sendID) const override;
  std::string Failure(const zindle::Error& err) const override;
  // The account's standing (ban, logout), and a 429 of the message's acknowledgement or of the
  // recipient's device list, which is asked for first.
  std::optional<Trouble> Classify(const zindle::Error& err) const override;
  zindle::Result<RowMessage> ToSelf(RowMessage row, const SendContext& session) const override;
  std::unique_ptr<ChannelCheck> NewCheck(const SendContext& session) const override;
  // The one file, sent as a photo, video, audio or document by its name.
  std::vector<AttachmentKind> Attachments(const RowMessage& row) const override;

 private:
  WhatsappDeps deps_;
};

// The device lookup through the client `client()` gives at each call (null: "no WhatsApp client").
DeviceLookup ClientDeviceLookup(std::function<zindle::Client*()> client);
// The link state of that client.
WhatsappLink ClientLinkState(zindle::Client* client);

// The channel on the program's one client (WhatsApp()), its errors explained by `standing`.
std::shared_ptr<WhatsappChannel> NewWhatsappChannel(const WhatsappStanding& standing);

}  // namespace quillmate
