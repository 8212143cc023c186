#pragma once

#include "zindle/base/bytes.h"

namespace zindle::gcmutil {

// AES-GCM with a 16-byte tag appended to the ciphertext. The key is 16, 24 or 32 bytes; the IV
// 1 to 128 bytes (OpenSSL's limit; 12 is the usual length).
Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData);
// Fails when the input is shorter than the tag or the tag does not match.
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additionalData);

}  // namespace zindle::gcmutil
