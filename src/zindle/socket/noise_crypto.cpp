/*
 * Wraps OpenSSL's EVP calls for AES-256-GCM, SHA-256 and X25519, and takes 64 bytes of HKDF output
 * from hkdfutil. An AesGcm holds one cipher context for each direction, keyed once in New, so a
 * Seal or Open only has to set its nonce. Both Open overloads check sizes with openable and then
 * share gcmOpen. Calls change these contexts, so two seals or two opens on one object must not
 * overlap. Failures come back as a Result, except in Sha256, which throws.
 */
#include "zindle/socket/noise_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

#include "zindle/util/hkdfutil/hkdf.h"

namespace zindle::socket {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

}  // namespace

// Owns both contexts. Freeing null is allowed, so New can return early when only one of them was
// allocated.
struct AesGcm::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesGcm::AesGcm(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Ctx.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  // EVP gets only a pointer to the key and reads 32 bytes for this cipher, so a shorter key would
  // be read past its end.
  if (key.size() != 32) {
    return wrap(Error("crypto/aes: invalid key size " + std::to_string(key.size())),
                "failed to initialize AES cipher");
  }
  auto ctx = std::make_unique<Ctx>();
  ctx->enc = EVP_CIPHER_CTX_new();
  ctx->dec = EVP_CIPHER_CTX_new();
  if (ctx->enc == nullptr || ctx->dec == nullptr ||
      EVP_EncryptInit_ex(ctx->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return wrap(Error("OpenSSL refused the key"), "failed to initialize GCM");
  }
  return AesGcm(std::move(ctx));
}

// Returns the ciphertext with the tag appended. The caller must never repeat a nonce under the
// same key, since GCM loses its protection then.
Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView ad) {
  // The upper bound keeps the length within the int that EVP takes, with room for the tag.
  if (nonce.size() != 12 || plaintext.size() > INT_MAX - TagSize) return Error("invalid AES-GCM input size");
  EVP_CIPHER_CTX* c = ctx_->enc;
  Bytes out(plaintext.size() + TagSize);
  int len = 0;
  // Null cipher and key keep those set in New; only the nonce changes.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return Error("AES-GCM seal failed");
  // A null output marks the bytes as associated data, which must go in before any plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Error("AES-GCM seal failed");
  }
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag goes right
  // behind it. The tag can be read only after the final call.
  if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, TagSize, out.data() + plaintext.size()) != 1) {
    return Error("AES-GCM seal failed");
  }
  return out;
}

namespace {

// GCM may write the plaintext over the ciphertext it reads, so `out` may equal `in`.
bool gcmOpen(EVP_CIPHER_CTX* c, ByteView nonce, ByteView in, ByteView ad, std::uint8_t* out) {
  // Relies on openable having run: input shorter than a tag would wrap this subtraction.
  std::size_t n = in.size() - AesGcm::TagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // EVP wants a writable tag buffer, and an in-place open overwrites nothing past n anyway.
  std::array<std::uint8_t, AesGcm::TagSize> tag;
  std::copy(in.end() - AesGcm::TagSize, in.end(), tag.begin());
  // The final call compares the tag, after the plaintext has already been written, so `out` must
  // not be used when this returns false.
  return EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, AesGcm::TagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c, out + len, &len) == 1;
}

bool openable(ByteView nonce, ByteView ciphertext) {
  return nonce.size() == 12 && ciphertext.size() >= AesGcm::TagSize && ciphertext.size() <= INT_MAX;
}

}  // namespace

Result<Bytes> AesGcm::Open(ByteView nonce, ByteView ciphertext, ByteView ad) {
  if (!openable(nonce, ciphertext)) return ErrMessageAuthentication;
  Bytes out(ciphertext.size() - TagSize);
  if (!gcmOpen(ctx_->dec, nonce, ciphertext, ad, out.data())) return ErrMessageAuthentication;
  return out;
}

// Decrypts in the caller's buffer and hands that buffer back, sparing an allocation. After a tag
// mismatch the ciphertext is already overwritten, so it cannot be tried again; a size error leaves
// it untouched.
Result<Bytes> AesGcm::Open(ByteView nonce, Bytes&& ciphertext, ByteView ad) {
  if (!openable(nonce, ciphertext)) return ErrMessageAuthentication;
  if (!gcmOpen(ctx_->dec, nonce, ciphertext, ad, ciphertext.data())) return ErrMessageAuthentication;
  ciphertext.resize(ciphertext.size() - TagSize);
  return std::move(ciphertext);
}

// Big-endian counter in the last 4 bytes, zeros before it: 258 gives iv[10] = 1 and iv[11] = 2.
// Past 2^32 - 1 the counter would start over and repeat nonces.
std::array<std::uint8_t, 12> NoiseNonce(std::uint32_t counter) {
  std::array<std::uint8_t, 12> iv{};
  iv[8] = static_cast<std::uint8_t>(counter >> 24);
  iv[9] = static_cast<std::uint8_t>(counter >> 16);
  iv[10] = static_cast<std::uint8_t>(counter >> 8);
  iv[11] = static_cast<std::uint8_t>(counter);
  return iv;
}

// Hashes a followed by b as one message with no boundary between them, so "ab" with "c" gives the
// same digest as "a" with "bc".
std::array<std::uint8_t, 32> Sha256(ByteView a, ByteView b) {
  std::array<std::uint8_t, 32> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    throw std::bad_alloc();  // only an allocation failure can make SHA-256 fail
  }
  return out;
}

Result<std::array<std::uint8_t, 64>> Hkdf64(ByteView ikm, ByteView salt) {
  std::array<std::uint8_t, 64> out{};
  ZTRY_STATUS(hkdfutil::SHA256Into(ikm, salt, {}, out));
  return out;
}

Result<std::array<std::uint8_t, 32>> X25519(ByteView privateKey, ByteView publicKey) {
  if (privateKey.size() != 32 || publicKey.size() != 32) return Error("bad input point: wrong length");
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
  if (!priv || !pub) return Error("bad input point: invalid key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    // OpenSSL refuses a low-order peer key, whose shared secret would be all zeros.
    return Error("bad input point: low order point");
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> X25519Public(ByteView privateKey) {
  if (privateKey.size() != 32) return Error("bad private key length");
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1) {
    return Error("failed to derive X25519 public key");
  }
  return out;
}

}  // namespace zindle::socket
