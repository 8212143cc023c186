/*
 * Encrypts and decrypts whole buffers with AES-256-CBC and block padding through OpenSSL's EVP
 * interface. Both directions check the sizes, take the calling thread's context, run init, update
 * and final in that order, then trim the output to the bytes written.
 */
#include "zindle/util/cbcutil/cbc.h"

#include <openssl/evp.h>

#include <memory>

namespace zindle::cbcutil {

namespace {

// One context per thread, re-keyed per call: messages are small and frequent, so the context's
// allocation would otherwise cost as much as the cipher itself.
EVP_CIPHER_CTX* threadContext() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  // Threads never share a context, so no lock is needed; the holder frees it when its thread ends.
  thread_local Holder holder;
  return holder.ctx;
}

const EVP_CIPHER* aes256cbc() {
  // Fetched once and shared by all threads; a failed fetch is remembered too, and callers then
  // report the cipher as unavailable.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

Status checkSizes(ByteView key, ByteView iv) {
  if (key.size() != 32) return Error("aes-cbc: key must be 32 bytes");
  if (iv.size() != 16) return Error("aes-cbc: iv must be 16 bytes");
  return Ok();
}

}  // namespace

Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  ZTRY_STATUS(checkSizes(key, iv));
  EVP_CIPHER_CTX* ctx = threadContext();
  if (ctx == nullptr || aes256cbc() == nullptr) return Error("aes-cbc: cipher unavailable");
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes become 32, and 32 become
  // 48.
  Bytes out(plaintext.size() + 16);
  int n1 = 0;
  int n2 = 0;
  if (EVP_EncryptInit_ex2(ctx, aes256cbc(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n1, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) != 1) {
    return Error("aes-cbc: encryption failed");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  ZTRY_STATUS(checkSizes(key, iv));
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
    return Error("aes-cbc: ciphertext length is not a positive multiple of 16");
  }
  EVP_CIPHER_CTX* ctx = threadContext();
  if (ctx == nullptr || aes256cbc() == nullptr) return Error("aes-cbc: cipher unavailable");
  Bytes out(ciphertext.size() + 16);
  int n1 = 0;
  int n2 = 0;
  if (EVP_DecryptInit_ex2(ctx, aes256cbc(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &n1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return Error("aes-cbc: decryption failed");
  }
  // Update holds back the last block until its padding is checked here: for 32 bytes hiding 20,
  // update writes 16 and this call 4.
  if (EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) != 1) return Error("aes-cbc: bad padding");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace zindle::cbcutil
