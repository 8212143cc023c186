#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zindle/base/error.h"
#include "zindle/binary/node.h"

// The client's error values and the error types whose matching rules callers rely on.
namespace zindle {

// Pairing failed on a protocol message that did not parse or serialize; unwraps to the cause.
class PairProtoError final : public ErrorDetail {
 public:
  std::string Message;
};
Error MakePairProtoError(std::string message, Error cause);

// Pairing failed on the device store; unwraps to the cause.
class PairDatabaseError final : public ErrorDetail {
 public:
  std::string Message;
};
Error MakePairDatabaseError(std::string message, Error cause);

// An info query answered with an error, or with something that is not an answer. Two IQErrors
// match when both codes are non-zero and code and text agree; otherwise only when both carry an
// error node and the two render the same.
class IQError final : public ErrorDetail {
 public:
  int Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  std::string Message() const;
  bool Matches(const Error& target) const override;
  Error ToError() const;
};
Error MakeIQError(int code, std::string text);

// A wait for a response that ended because the connection went away.
class DisconnectedError final : public ErrorDetail {
 public:
  std::string Action;
  binary::Node Node;

  bool Matches(const Error& target) const override;
};
Error MakeDisconnectedError(std::string action, binary::Node node);

// An answer that lacks a child the caller needs.
class ElementMissingError final : public ErrorDetail {
 public:
  std::string Tag, In;
};
Error MakeElementMissingError(std::string tag, std::string in);

// A message the server acknowledged with an error code instead of taking it (429: too many
// messages for now). It travels on an error that matches ErrServerReturnedError.
class AckError final : public ErrorDetail {
 public:
  explicit AckError(int code) : Code(code) {}
  int Code;
};
Error MakeAckError(int code);

// A caller-facing error (`human`) for an info-query error: matches whatever `human` matches and
// unwraps to the query's error.
Error wrapIQError(const Error& human, const Error& iqError);

// The info-query error carried by `err` (through wrappings), if any.
const IQError* AsIQError(const Error& err);

inline const Error ErrIQTimedOut{"info query timed out"};
inline const Error ErrIQDisconnected = MakeDisconnectedError("info query", binary::Node());
inline const Error ErrIQForbidden = MakeIQError(403, "forbidden");
inline const Error ErrIQNotFound = MakeIQError(404, "item-not-found");
inline const Error ErrNotConnected{"websocket not connected"};
inline const Error ErrNotLoggedIn{"the store doesn't contain a device JID"};
inline const Error ErrAlreadyConnected{"websocket is already connected"};
inline const Error ErrMessageTimedOut{"timed out waiting for message send response"};
inline const Error ErrNoSession{"can't encrypt message for device: no signal session established"};
inline const Error ErrQRAlreadyConnected{"GetQRChannel must be called before connecting"};
inline const Error ErrQRStoreContainsID{
    "GetQRChannel can only be called when there's no user ID in the client's Store"};
inline const Error ErrNoPushName{"can't send presence without PushName set"};
inline const Error ErrNoPrivacyToken{"no privacy token stored"};
inline const Error ErrAppStateUpdate{"server returned error updating app state"};
inline const Error ErrPairInvalidDeviceIdentityHMAC{"invalid device identity HMAC in pair success message"};
inline const Error ErrPairInvalidDeviceSignature{"invalid device signature in pair success message"};
inline const Error ErrPairRejectedLocally{"local PrePairCallback rejected pairing"};
inline const Error ErrProfilePictureUnauthorized{"the user has hidden their profile picture from you"};
inline const Error ErrProfilePictureNotSet{"that user or group does not have a profile picture"};
inline const Error ErrGroupInviteLinkUnauthorized{
    "you don't have the permission to get the group's invite link"};
inline const Error ErrNotInGroup{"you're not participating in that group"};
inline const Error ErrGroupNotFound{"that group does not exist"};
inline const Error ErrInviteLinkInvalid{"that group invite link is not valid"};
inline const Error ErrInviteLinkRevoked{"that group invite link has been revoked"};
inline const Error ErrBusinessMessageLinkNotFound{
    "that business message link does not exist or has been revoked"};
inline const Error ErrContactQRLinkNotFound{"that contact QR link does not exist or has been revoked"};
inline const Error ErrInvalidImageFormat{"the given data is not a valid image"};
inline const Error ErrMediaNotAvailableOnPhone{"media no longer available on phone"};
inline const Error ErrUnknownMediaRetryError{"unknown media retry error"};
inline const Error ErrInvalidDisappearingTimer{"invalid disappearing timer provided"};
inline const Error ErrBroadcastListUnsupported{"sending to non-status broadcast lists is not yet supported"};
inline const Error ErrUnknownServer{"can't send message to unknown server"};
inline const Error ErrRecipientADJID{"message recipient must be normal (non-AD) JID"};
inline const Error ErrRecipientNotOnWhatsApp{"the recipient is not registered on WhatsApp"};
inline const Error ErrServerReturnedError{"server returned error"};
inline const Error ErrMediaDownloadFailedWith403{"download failed with status code 403"};
inline const Error ErrMediaDownloadFailedWith404{"download failed with status code 404"};
inline const Error ErrMediaDownloadFailedWith410{"download failed with status code 410"};
inline const Error ErrNoURLPresent{"no url present"};
inline const Error ErrFileLengthMismatch{"file length does not match"};
inline const Error ErrTooShortFile{"file too short"};
inline const Error ErrInvalidMediaHMAC{"invalid media hmac"};
inline const Error ErrInvalidMediaEncSHA256{"hash of media ciphertext doesn't match"};
inline const Error ErrInvalidMediaSHA256{"hash of media plaintext doesn't match"};
inline const Error ErrUnknownMediaType{"unknown media type"};
inline const Error ErrNothingDownloadableFound{"didn't find any attachments in message"};
inline const Error ErrOriginalMessageSecretNotFound{"original message secret key not found"};
inline const Error ErrNotEncryptedReactionMessage{"given message isn't an encrypted reaction message"};
inline const Error ErrNotPollUpdateMessage{"given message isn't a poll update message"};

}  // namespace zindle
