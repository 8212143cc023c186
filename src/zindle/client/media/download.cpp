// Fetching, checking and decrypting media blobs.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/media/media.h"

namespace zindle {

namespace {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) out.fill(0);
  return out;
}

// The answer of one media host: the ciphertext and its MAC, as views into `body`.
struct DownloadedBlob {
  std::string body;
  ByteView Ciphertext() const { return AsBytes(body).first(body.size() - mediaMACLength); }
  ByteView MAC() const { return AsBytes(body).last(mediaMACLength); }
};

// Three statuses get errors of their own so that callers can tell them apart; others are reported
// by number. The hash covers the whole body, MAC included, and is compared only when the message
// gave one of 32 bytes. With any other length the MAC check in decryptAndCheck still follows.
Result<DownloadedBlob> downloadEncryptedMedia(const http::HttpClient& client, const std::string& url,
                                              ByteView encFileHash) {
  http::HttpRequest req;
  req.url = url;
  req.headers = {{"Origin", std::string(WebOrigin)}, {"Referer", fmt::format("{}/", WebOrigin)}};
  auto answer = client.Do(req);
  if (!answer) return answer.error();
  switch (answer->status) {
    case 200:
      break;
    case 403:
      return ErrMediaDownloadFailedWith403;
    case 404:
      return ErrMediaDownloadFailedWith404;
    case 410:
      return ErrMediaDownloadFailedWith410;
    default:
      return Error(fmt::format("download failed with status code {}", answer->status));
  }
  // A body of just the MAC's length is refused too, as it would leave no ciphertext.
  if (answer->body.size() <= mediaMACLength) return ErrTooShortFile;
  if (encFileHash.size() == 32 && !ConstantTimeEqual(sha256(AsBytes(answer->body)), encFileHash)) {
    return ErrInvalidMediaEncSHA256;
  }
  return DownloadedBlob{std::move(answer->body)};
}

// CBC without the library's padding check: the padding is taken off by the value of the last
// byte alone, as the service's clients write it.
Result<Bytes> decryptCBC(const MediaKeys& keys, ByteView ciphertext) {
  // Also refuses empty input, which passes the multiple-of-16 test below and would leave
  // plain.back() without a byte to read.
  if (ciphertext.size() < 16) {
    return Error(fmt::format("ciphertext is shorter then block size: {} / {}", ciphertext.size(), 16));
  }
  if (ciphertext.size() % 16 != 0) {
    return Error(
        fmt::format("ciphertext is not a multiple of the block size: {} / {}", ciphertext.size(), 16));
  }
  // The destructor frees the context on every way out, including the early error returns.
  struct Ctx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(p); }
  } ctx;
  Bytes plain(ciphertext.size());
  int n = 0;
  if (ctx.p == nullptr ||
      EVP_DecryptInit_ex2(ctx.p, EVP_aes_256_cbc(), keys.CipherKey.data(), keys.IV.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.p, 0) != 1 ||
      EVP_DecryptUpdate(ctx.p, plain.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
          1 ||
      static_cast<std::size_t>(n) != plain.size()) {
    return Error("decryption failed");
  }
  // For 32 decrypted bytes, a last byte of 5 leaves 27, 0 removes nothing, 32 leaves an empty file
  // and 200 is an error.
  const std::size_t pad = plain.back();
  if (pad > plain.size()) {
    return Error(fmt::format("padding is greater then the length: {} / {}", pad, plain.size()));
  }
  plain.resize(plain.size() - pad);
  return plain;
}

// The order matters: the MAC is checked before anything is decrypted, then come length and file
// hash, which need the plaintext. An expected length of -1 means unknown and turns the length
// check off; a file hash that is not 32 bytes long is not compared. Length and hash errors carry
// the decrypted data, so a caller can still get at it.
Result<Bytes> decryptAndCheck(const MediaKeys& keys, ByteView ciphertext, ByteView mac,
                              std::int64_t expectedLength, ByteView fileSHA256) {
  ZTRY_STATUS(validateMedia(keys.IV, ciphertext, mac, keys.MACKey));
  ZTRY_WRAP(auto plain, decryptCBC(keys, ciphertext), "failed to decrypt file");
  if (expectedLength != -1 && std::cmp_not_equal(expectedLength, plain.size())) {
    // Taken before the move below, after which `plain` no longer holds the data.
    auto size = plain.size();
    return withDownloadedData(
        fmt::format("{}: expected {}, got {}", ErrFileLengthMismatch.Message(), expectedLength, size),
        ErrFileLengthMismatch, std::make_shared<const Bytes>(std::move(plain)));
  }
  if (fileSHA256.size() == 32 && !ConstantTimeEqual(sha256(plain), fileSHA256)) {
    return withDownloadedData(ErrInvalidMediaSHA256.Message(), ErrInvalidMediaSHA256,
                              std::make_shared<const Bytes>(std::move(plain)));
  }
  return plain;
}

Result<Bytes> downloadAndDecrypt(const http::HttpClient& client, const std::string& url, ByteView mediaKey,
                                 MediaType type, std::int64_t expectedLength, ByteView encFileHash,
                                 ByteView fileHash) {
  // Keys are derived before the request, so an unusable media key fails without any network
  // traffic.
  ZTRY(auto keys, getMediaKeys(mediaKey, type));
  ZTRY(auto media, downloadEncryptedMedia(client, url, encFileHash));
  // `media` must stay alive during this call, as both arguments are views into its body.
  auto plain = decryptAndCheck(keys, media.Ciphertext(), media.MAC(), expectedLength, fileHash);
  OPENSSL_cleanse(&keys, sizeof keys);
  return plain;
}

}  // namespace

// Computes HMAC-SHA256 over the IV followed by the ciphertext and compares only its first
// mediaMACLength bytes, because the MAC sent with the media is cut to that length. A failure to
// compute is a different error from a mismatch.
Status validateMedia(ByteView iv, ByteView ciphertext, ByteView mac, ByteView macKey) {
  std::array<std::uint8_t, 32> full{};
  std::size_t n = 0;
  // An array and not a literal, since the parameter constructor takes a non-const char pointer;
  // length 0 lets it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = alg != nullptr ? EVP_MAC_CTX_new(alg) : nullptr;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, macKey.data(), macKey.size(), params) == 1 &&
            EVP_MAC_update(ctx, iv.data(), iv.size()) == 1 &&
            EVP_MAC_update(ctx, ciphertext.data(), ciphertext.size()) == 1 &&
            EVP_MAC_final(ctx, full.data(), &n, full.size()) == 1 && n == full.size();
  // Freed before `ok` is looked at, so both outcomes release them. Both calls accept null, which
  // covers a failed fetch.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(alg);
  if (!ok) return Error("failed to compute media hmac");
  if (!ConstantTimeEqual(ByteView(full).first(mediaMACLength), mac)) return ErrInvalidMediaHMAC;
  return Ok();
}

// For media already in memory, laid out as a download is: ciphertext first, MAC at the end. No
// hash of the encrypted blob is checked on this path.
Result<Bytes> decryptMedia(ByteView blob, ByteView mediaKey, MediaType type, std::int64_t expectedLength,
                           ByteView fileSHA256) {
  if (blob.size() <= mediaMACLength) return ErrTooShortFile;
  ZTRY(auto keys, getMediaKeys(mediaKey, type));
  auto plain = decryptAndCheck(keys, blob.first(blob.size() - mediaMACLength), blob.last(mediaMACLength),
                               expectedLength, fileSHA256);
  // The result is held in a variable instead of being returned at once, so the keys are wiped
  // after a failed decryption too.
  OPENSSL_cleanse(&keys, sizeof keys);
  return plain;
}

// Picks the source in a fixed order: a URL outside the web client's prefix is fetched as it is,
// then the direct path is tried through the media hosts. A web client URL is not fetched, so a
// message with nothing else ends in a warning and ErrNoURLPresent.
Result<Bytes> downloadMedia(const http::HttpClient& http, const DownloadableMessage& msg,
                            const MediaConnSource& conn, const log::LoggerPtr& log) {
  auto type = MediaTypeOfMessage(msg.TypeName);
  if (!type) {
    return Error::WithCause(fmt::format("{} '{}'", ErrUnknownMediaType.Message(), msg.TypeName),
                            ErrUnknownMediaType);
  }
  // A length that is absent or does not fit a signed 64-bit number becomes -1, which
  // decryptAndCheck takes as unknown. A stated length of 0 stays 0 and demands an empty file.
  const std::int64_t expected = msg.FileLength && *msg.FileLength <= static_cast<std::uint64_t>(INT64_MAX)
                                    ? static_cast<std::int64_t>(*msg.FileLength)
                                    : -1;
  if (!msg.URL.empty() && !msg.URL.starts_with(WebMediaPrefix)) {
    return downloadAndDecrypt(http, msg.URL, msg.MediaKey, *type, expected, msg.FileEncSHA256,
                              msg.FileSHA256);
  }
  if (!msg.DirectPath.empty()) {
    return downloadMediaWithPath(http, msg.DirectPath, msg.FileEncSHA256, msg.FileSHA256, msg.MediaKey,
                                 expected, *type, type->MMSType(), conn, log);
  }
  if (!msg.URL.empty()) {
    log->Warnf("No direct path present in message containing web client media URL {}", msg.URL);
  }
  return ErrNoURLPresent;
}

Result<Bytes> downloadMediaWithPath(const http::HttpClient& http, std::string_view directPath,
                                    ByteView encFileHash, ByteView fileHash, ByteView mediaKey,
                                    std::int64_t expectedLength, MediaType type, std::string_view mmsType,
                                    const MediaConnSource& connSource, const log::LoggerPtr& log) {
  auto conn = connSource();
  if (!conn) return wrap(conn.error(), "failed to refresh media connections");
  return downloadFromHosts(http, conn->Hosts, directPath, encFileHash, fileHash, mediaKey, expectedLength,
                           type, mmsType, log);
}

// Tries the hosts in order until one gives a file that passes all checks. Any failure moves on to
// the next host, a wrong hash or MAC as much as a bad status. With three hosts, the first two
// failures are logged and the third is returned.
Result<Bytes> downloadFromHosts(const http::HttpClient& client, std::span<const MediaConnHost> hosts,
                                std::string_view directPath, ByteView encFileHash, ByteView fileHash,
                                ByteView mediaKey, std::int64_t expectedLength, MediaType type,
                                std::string_view mmsType, const log::LoggerPtr& log) {
  if (mmsType.empty()) mmsType = type.MMSType();
  const auto hash = Base64URLEncode(encFileHash, /*padding=*/true);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The parameters are appended with "&", so `directPath` has to start with a slash and bring
    // its own "?" part.
    auto url = fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=", hosts[i].Hostname, directPath, hash,
                           mmsType);
    auto data = downloadAndDecrypt(client, url, mediaKey, type, expectedLength, encFileHash, fileHash);
    if (data) return data;
    if (i + 1 == hosts.size()) return wrap(data.error(), "failed to download media from last host");
    log->Warnf("Failed to download media: {}, trying with next host...", data.error());
  }
  return Bytes{};
}

// Unlike downloadMedia, this uses only the direct path and ignores a plain URL. Type and path are
// checked before the connection is refreshed, so a message that cannot be fetched costs no query.
// Only the blocking download and decryption go to the pool; the coroutine awaits their result.
Task<Result<Bytes>> Media::downloadOffThread(DownloadableMessage msg) {
  auto self = shared_from_this();
  auto type = MediaTypeOfMessage(msg.TypeName);
  if (!type) {
    co_return Error::WithCause(fmt::format("{} '{}'", ErrUnknownMediaType.Message(), msg.TypeName),
                               ErrUnknownMediaType);
  }
  if (msg.DirectPath.empty()) co_return ErrNoURLPresent;
  auto conn = co_await refreshMediaConn(false);
  if (!conn) co_return wrap(conn.error(), "failed to refresh media connections");
  // Worked out here because `msg` is moved into the lambda below and must not be read afterwards.
  const std::int64_t expected = msg.FileLength && *msg.FileLength <= static_cast<std::uint64_t>(INT64_MAX)
                                    ? static_cast<std::int64_t>(*msg.FileLength)
                                    : -1;
  // The pool's thread must never hold the core: the core's destructor joins the pool.
  auto fetch = [http = http_, hosts = conn->Hosts, msg = std::move(msg), t = *type, expected,
                log = log_]() -> Result<Bytes> {
    return downloadFromHosts(*http, hosts, msg.DirectPath, msg.FileEncSHA256, msg.FileSHA256, msg.MediaKey,
                             expected, t, t.MMSType(), log);
  };
  co_return co_await Offload(workPool(), std::move(fetch));
}

}  // namespace zindle
