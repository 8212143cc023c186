#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/types/call.h"
#include "zindle/types/group.h"
#include "zindle/types/jid.h"
#include "zindle/types/message.h"

// The client's event records, delivered to the registered event handlers.
namespace zindle::proto {
class Message;
class HistorySync;
class SyncActionValue;
class MuteAction;
class PinAction;
class ArchiveChatAction;
class ContactAction;
class ClearChatAction;
class DeleteChatAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class StarAction;
class DeleteMessageForMeAction;
class PushNameSetting;
class UnarchiveChatsSetting;
}  // namespace zindle::proto

namespace zindle {

// Why the server refused a login. Codes without a known text are kept as they came.
struct ConnectFailureReason {
  int Code = 0;
  // "401: logged out from another device"; "unknown error" for a code without text.
  std::string String() const;
  // 401, 403 and 406: the device's session is gone for good.
  bool IsLoggedOut() const;
  friend bool operator==(ConnectFailureReason, ConnectFailureReason) = default;
};
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureServiceUnavailable{503};

struct TempBanReason {
  int Code = 0;
  std::string String() const;
  friend bool operator==(TempBanReason, TempBanReason) = default;
};
inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

namespace events {

// Handlers receive every event as this base and pick the kinds they care about with As<T>().
struct Event {
  virtual ~Event() = default;
  // The record's name in log lines ("events.Connected").
  virtual std::string_view TypeName() const = 0;
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(this);
  }
};

#define ZINDLE_EVENT_NAME(T) \
  std::string_view TypeName() const override { return "events." #T; }

struct Connected final : Event {
  ZINDLE_EVENT_NAME(Connected)
};
struct Disconnected final : Event {
  ZINDLE_EVENT_NAME(Disconnected)
};
struct LoggedOut final : Event {
  ZINDLE_EVENT_NAME(LoggedOut)
  bool OnConnect = false;
  ConnectFailureReason Reason;
};
struct StreamReplaced final : Event {
  ZINDLE_EVENT_NAME(StreamReplaced)
};
struct TemporaryBan final : Event {
  ZINDLE_EVENT_NAME(TemporaryBan)
  TempBanReason Code;
  std::chrono::seconds Expire{0};
  std::string String() const;
};
struct ClientOutdated final : Event {
  ZINDLE_EVENT_NAME(ClientOutdated)
};
struct ConnectFailure final : Event {
  ZINDLE_EVENT_NAME(ConnectFailure)
  ConnectFailureReason Reason;
  binary::Node Raw;
};
struct StreamError final : Event {
  ZINDLE_EVENT_NAME(StreamError)
  std::string Code;
  binary::Node Raw;
};
struct OfflineSyncPreview final : Event {
  ZINDLE_EVENT_NAME(OfflineSyncPreview)
  std::int64_t Total = 0, AppDataChanges = 0, Messages = 0, Notifications = 0, Receipts = 0;
};
struct OfflineSyncCompleted final : Event {
  ZINDLE_EVENT_NAME(OfflineSyncCompleted)
  std::int64_t Count = 0;
};
struct QRScannedWithoutMultidevice final : Event {
  ZINDLE_EVENT_NAME(QRScannedWithoutMultidevice)
};
// The service asked for pairing: one QR code text per reference it sent, in its order.
struct QR final : Event {
  ZINDLE_EVENT_NAME(QR)
  std::vector<std::string> Codes;
};
struct PairSuccess final : Event {
  ZINDLE_EVENT_NAME(PairSuccess)
  types::JID ID;
  std::string BusinessName;
  std::string Platform;
};
struct PairError final : Event {
  ZINDLE_EVENT_NAME(PairError)
  types::JID ID;
  std::string BusinessName;
  std::string Platform;
  zindle::Error Error{"pairing failed"};
};
struct KeepAliveTimeout final : Event {
  ZINDLE_EVENT_NAME(KeepAliveTimeout)
  int ErrorCount = 0;
  // Zero when no keep-alive has succeeded on this connection yet.
  std::chrono::system_clock::time_point LastSuccess{};
};
struct KeepAliveRestored final : Event {
  ZINDLE_EVENT_NAME(KeepAliveRestored)
};
// The phone's answer to a request to upload a media file again: the encrypted retry payload,
// or the error the phone gave instead.
struct MediaRetryError {
  int Code = 0;
};
struct MediaRetry final : Event {
  ZINDLE_EVENT_NAME(MediaRetry)
  Bytes Ciphertext;
  Bytes IV;
  std::optional<MediaRetryError> Error;
  types::Time Timestamp{};
  types::MessageID MessageID;
  types::JID ChatID;
  types::JID SenderID;
  bool FromMe = false;
};
// A peer device's identity key changed, or (Implicit) we dropped one we could not trust.
struct IdentityChange final : Event {
  ZINDLE_EVENT_NAME(IdentityChange)
  types::JID JID;
  types::Time Timestamp = types::ZeroTime;
  bool Implicit = false;
};

// A receipt for messages we sent (or, from another own device, ones it read): delivered,
// read, played, or "retry" when the receiving device could not decrypt it.
struct Receipt final : Event, types::MessageSource {
  ZINDLE_EVENT_NAME(Receipt)
  std::vector<types::MessageID> MessageIDs;
  types::Time Timestamp = types::ZeroTime;
  // As received: empty for a plain delivery receipt.
  std::string Type;
};
// One decrypted part of an incoming message.
struct Message final : Event {
  ZINDLE_EVENT_NAME(Message)
  types::MessageInfo Info;
  // The content with the wrappers below taken off; shares ownership with RawMessage.
  std::shared_ptr<const proto::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsDocumentWithCaption = false;
  bool IsEdit = false;
  // As decrypted.
  std::shared_ptr<const proto::Message> RawMessage;
  // Fills Message, the flags and Info.DeviceSentMeta from RawMessage.
  void UnwrapRaw();
};
// A message (or one part of it) that could not be decrypted, or whose content the server held
// back (IsUnavailable).
struct UndecryptableMessage final : Event {
  ZINDLE_EVENT_NAME(UndecryptableMessage)
  types::MessageInfo Info;
  bool IsUnavailable = false;
};
struct PushName final : Event {
  ZINDLE_EVENT_NAME(PushName)
  types::JID JID;
  types::MessageInfo Message;
  std::string OldPushName, NewPushName;
};
struct BusinessName final : Event {
  ZINDLE_EVENT_NAME(BusinessName)
  types::JID JID;
  types::MessageInfo Message;
  std::string OldBusinessName, NewBusinessName;
};
// A history blob the phone announced, downloaded and parsed.
struct HistorySync final : Event {
  ZINDLE_EVENT_NAME(HistorySync)
  std::shared_ptr<const proto::HistorySync> Data;
};

// --- server notifications ---

// A profile picture was set, changed or removed.
struct Picture final : Event {
  ZINDLE_EVENT_NAME(Picture)
  types::JID JID;
  types::JID Author;  // empty when not given
  types::Time Timestamp = types::ZeroTime;
  bool Remove = false;
  std::string PictureID;
};
// A change to a group the account is in; only member joins and departures are read.
struct GroupInfo final : Event {
  ZINDLE_EVENT_NAME(GroupInfo)
  types::JID JID;
  types::JID Sender;  // who made the change; empty when not given
  types::Time Timestamp = types::ZeroTime;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
};
// The account was added to a group (or created one).
struct JoinedGroup final : Event {
  ZINDLE_EVENT_NAME(JoinedGroup)
  std::string Reason;  // the "create" element's "reason"; empty when not given
  std::string Type;    // its "type"
  types::GroupInfo Info;
};
// The account's privacy settings changed; the flags tell which.
struct PrivacySettings final : Event {
  ZINDLE_EVENT_NAME(PrivacySettings)
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
};

// --- presence, chat state and calls ---

struct Presence final : Event {
  ZINDLE_EVENT_NAME(Presence)
  types::JID From;
  bool Unavailable = false;
  types::Time LastSeen = types::ZeroTime;
};
// A contact is typing ("composing", with Media "audio" when recording) or stopped ("paused").
struct ChatPresence final : Event, types::MessageSource {
  ZINDLE_EVENT_NAME(ChatPresence)
  std::string State;
  std::string Media;
};
struct CallOffer final : Event {
  ZINDLE_EVENT_NAME(CallOffer)
  types::BasicCallMeta Meta;
  types::CallRemoteMeta Remote;
  binary::Node Data;
};
struct CallAccept final : Event {
  ZINDLE_EVENT_NAME(CallAccept)
  types::BasicCallMeta Meta;
  types::CallRemoteMeta Remote;
  binary::Node Data;
};
struct CallTerminate final : Event {
  ZINDLE_EVENT_NAME(CallTerminate)
  types::BasicCallMeta Meta;
  std::string Reason;
  binary::Node Data;
};
struct CallOfferNotice final : Event {
  ZINDLE_EVENT_NAME(CallOfferNotice)
  types::BasicCallMeta Meta;
  std::string Media;
  std::string Type;
  binary::Node Data;
};
struct CallRelayLatency final : Event {
  ZINDLE_EVENT_NAME(CallRelayLatency)
  types::BasicCallMeta Meta;
  binary::Node Data;
};
struct UnknownCallEvent final : Event {
  ZINDLE_EVENT_NAME(UnknownCallEvent)
  binary::Node Node;
};

// --- app state ---

// App-state actions carry milliseconds since the Unix epoch; zero when the action has none.
using ActionTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Any app-state change, before the event of its kind (if it has one).
struct AppState final : Event {
  ZINDLE_EVENT_NAME(AppState)
  std::vector<std::string> Index;
  std::shared_ptr<const proto::SyncActionValue> SyncActionValue;
};
// A change to one chat's settings made on another device.
template <class A>
struct ChatAction : Event {
  types::JID JID;
  ActionTime Timestamp{};
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
struct Mute final : ChatAction<proto::MuteAction> {
  ZINDLE_EVENT_NAME(Mute)
};
struct Pin final : ChatAction<proto::PinAction> {
  ZINDLE_EVENT_NAME(Pin)
};
struct Archive final : ChatAction<proto::ArchiveChatAction> {
  ZINDLE_EVENT_NAME(Archive)
};
struct Contact final : ChatAction<proto::ContactAction> {
  ZINDLE_EVENT_NAME(Contact)
};
struct ClearChat final : ChatAction<proto::ClearChatAction> {
  ZINDLE_EVENT_NAME(ClearChat)
};
struct DeleteChat final : ChatAction<proto::DeleteChatAction> {
  ZINDLE_EVENT_NAME(DeleteChat)
};
struct MarkChatAsRead final : ChatAction<proto::MarkChatAsReadAction> {
  ZINDLE_EVENT_NAME(MarkChatAsRead)
};
struct UserStatusMute final : ChatAction<proto::UserStatusMuteAction> {
  ZINDLE_EVENT_NAME(UserStatusMute)
};
// A change to one message made on another device.
template <class A>
struct MessageAction : Event {
  types::JID ChatJID;
  types::JID SenderJID;  // empty when the index names none
  bool IsFromMe = false;
  types::MessageID MessageID;
  ActionTime Timestamp{};
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
struct Star final : MessageAction<proto::StarAction> {
  ZINDLE_EVENT_NAME(Star)
};
struct DeleteForMe final : MessageAction<proto::DeleteMessageForMeAction> {
  ZINDLE_EVENT_NAME(DeleteForMe)
};
// An account setting changed on another device.
template <class A>
struct SettingAction : Event {
  ActionTime Timestamp{};
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
struct PushNameSetting final : SettingAction<proto::PushNameSetting> {
  ZINDLE_EVENT_NAME(PushNameSetting)
};
struct UnarchiveChatsSetting final : SettingAction<proto::UnarchiveChatsSetting> {
  ZINDLE_EVENT_NAME(UnarchiveChatsSetting)
};
// A full sync of one collection finished.
struct AppStateSyncComplete final : Event {
  ZINDLE_EVENT_NAME(AppStateSyncComplete)
  std::string Name;
};

#undef ZINDLE_EVENT_NAME

}  // namespace events
}  // namespace zindle
