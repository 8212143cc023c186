/*
 * Derives key material with HKDF over SHA-256 using OpenSSL's EVP_PKEY interface. SHA256Into does
 * the derivation in a buffer the caller owns, and SHA256 allocates a buffer of the wanted length
 * and passes it on.
 */
#include "zindle/util/hkdfutil/hkdf.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace zindle::hkdfutil {

namespace {

// HKDF numbers its output blocks with a single byte starting at 1, so it can produce at most 255
// SHA-256 blocks of 32 bytes, 8160 in all.
constexpr std::size_t kMaxOutput = 255 * 32;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

Status SHA256Into(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kMaxOutput) return Error("hkdf: requested output is longer than 8160 bytes");
  if (out.empty()) return Ok();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx) return Error("hkdf: failed to create context");
  static const std::uint8_t zero = 0;
  // NB: OpenSSL refuses a null pointer for an empty key or info; point at a valid byte instead.
  const std::uint8_t* keyPtr = key.empty() ? &zero : key.data();
  const std::uint8_t* infoPtr = info.empty() ? &zero : info.data();
  // In and out: the call reads the wanted length from it and writes back the length produced,
  // which must match.
  std::size_t outLen = out.size();
  // The init must come first, since the setters act on the operation it starts. OpenSSL reports
  // failure here as zero or a negative number, hence the <= 0 tests.
  if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), keyPtr, static_cast<int>(key.size())) <= 0 ||
      (!salt.empty() &&
       EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0) ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), infoPtr, static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &outLen) <= 0 || outLen != out.size()) {
    return Error("hkdf: derivation failed");
  }
  return Ok();
}

Result<Bytes> SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  // Checked here as well so that an oversized request fails before the buffer is allocated.
  if (length > kMaxOutput) return Error("hkdf: requested output is longer than 8160 bytes");
  Bytes out(length);
  ZTRY_STATUS(SHA256Into(key, salt, info, out));
  return out;
}

}  // namespace zindle::hkdfutil
