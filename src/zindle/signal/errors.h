#pragma once

#include "zindle/base/error.h"

namespace zindle::signal {

// The identity store refused the peer's identity key.
inline const Error ErrUntrustedIdentity{"untrusted identity key"};
// A group message arrived for a sender whose key we do not hold.
inline const Error ErrNoSenderKey{"no sender key"};
// Decrypting a normal message without a session.
inline const Error ErrNoSession{"no session"};
// Truncated or malformed message bytes.
inline const Error ErrInvalidMessage{"invalid message"};
// The version byte names a protocol version we do not speak.
inline const Error ErrUnknownVersion{"unknown message version"};
inline const Error ErrInvalidMAC{"message authentication failed"};
inline const Error ErrInvalidSignature{"invalid signature"};
// A public key that is not 33 bytes starting with 0x05, or gives no shared secret.
inline const Error ErrInvalidKey{"invalid key"};
// The message names a prekey or signed prekey we do not hold.
inline const Error ErrInvalidKeyID{"no such prekey"};
// The message key for this counter was already used (a replay or duplicate).
inline const Error ErrDuplicateMessage{"duplicate message"};
// The counter jumps beyond the number of keys we are willing to skip.
inline const Error ErrTooFarInFuture{"message counter too far in the future"};
// Stored record bytes that do not parse.
inline const Error ErrCorruptRecord{"corrupt record"};
// The padding or block structure of the decrypted body is wrong.
inline const Error ErrDecryptionFailed{"decryption failed"};

}  // namespace zindle::signal
