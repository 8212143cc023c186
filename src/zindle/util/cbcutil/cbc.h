#pragma once

#include "zindle/base/bytes.h"

namespace zindle::cbcutil {

// AES-256-CBC with PKCS#7 padding. The key is 32 bytes, the IV 16.
Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Fails on a wrong key or IV size, a length that is not a multiple of 16, or bad padding.
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext);

}  // namespace zindle::cbcutil
