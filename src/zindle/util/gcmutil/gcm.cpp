/*
 * Encrypts and decrypts whole messages with AES-GCM through OpenSSL's EVP interface. Both
 * directions take the same path: the key length picks the cipher, a new context receives the IV
 * length, key and IV, then the additional data goes in ahead of the body. The final step produces
 * the tag when encrypting and checks it when decrypting. Each call owns its context, so no cipher
 * state carries over between messages.
 */
#include "zindle/util/gcmutil/gcm.h"

#include <openssl/evp.h>

#include <memory>

namespace zindle::gcmutil {

namespace {

constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<const EVP_CIPHER*> cipherFor(ByteView key, ByteView iv) {
  if (iv.empty()) return Error("aes-gcm: iv must not be empty");
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Error("aes-gcm: key must be 16, 24 or 32 bytes");
  }
}

Result<std::unique_ptr<EVP_CIPHER_CTX, CtxFree>> initContext(ByteView key, ByteView iv, bool encrypt) {
  ZTRY(const EVP_CIPHER* cipher, cipherFor(key, iv));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("aes-gcm: failed to create context");
  int enc = encrypt ? 1 : 0;
  // The first init binds only the cipher, because the IV length can be set only once a cipher is
  // known. The key and IV follow in a second init, which then reads iv.size() bytes instead of
  // GCM's default 12.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1) {
    return Error("aes-gcm: failed to set key and iv");
  }
  return ctx;
}

bool addAAD(EVP_CIPHER_CTX* ctx, ByteView ad) {
  if (ad.empty()) return true;
  int n = 0;
  // A null output pointer tells OpenSSL that the input is additional data: it is authenticated but
  // yields no output. It must go in before any of the body.
  return EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
}

}  // namespace

Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData) {
  ZTRY(auto ctx, initContext(key, iv, true));
  if (!addAAD(ctx.get(), additionalData)) return Error("aes-gcm: failed to add additional data");
  // GCM does not pad, so 20 bytes of plaintext need exactly 20 + 16 = 36 bytes here.
  Bytes out(plaintext.size() + kTagSize);
  int n1 = 0;
  int n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + n1 + n2) != 1) {
    return Error("aes-gcm: encryption failed");
  }
  out.resize(static_cast<std::size_t>(n1 + n2) + kTagSize);
  return out;
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additionalData) {
  // Must precede the subtraction below, which would wrap around for an input under 16 bytes.
  if (ciphertext.size() < kTagSize) return Error("aes-gcm: ciphertext shorter than the tag");
  ZTRY(auto ctx, initContext(key, iv, false));
  if (!addAAD(ctx.get(), additionalData)) return Error("aes-gcm: failed to add additional data");
  const std::size_t bodyLen = ciphertext.size() - kTagSize;
  Bytes out(bodyLen + 16);
  int n1 = 0;
  int n2 = 0;
  Bytes tag(ciphertext.end() - kTagSize, ciphertext.end());
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, ciphertext.data(), static_cast<int>(bodyLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return Error("aes-gcm: decryption failed");
  }
  // This is where the tag is compared. The plaintext already in the buffer is unauthenticated
  // until this succeeds, so it is not returned on failure.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return Error("aes-gcm: message authentication failed");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace zindle::gcmutil
