// Media keys, file encryption and the upload to a media host.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "zindle/client/media/media.h"
#include "zindle/util/hkdfutil/hkdf.h"

namespace zindle {

namespace {

// Small enough that a chunk of ciphertext is still in cache when it is hashed twice right after
// being written: the file is read from memory once and the blob written once.
constexpr std::size_t chunkSize = 64 * 1024;
// From this size on, a second thread computes the blob's MAC and hash beside the encryption; below
// it, starting the thread costs more than it saves.
constexpr std::size_t parallelFrom = 1 << 20;

struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};
struct MacCtx {
  EVP_MAC_CTX* p;
  explicit MacCtx(EVP_MAC* mac) : p(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr) {}
  ~MacCtx() { EVP_MAC_CTX_free(p); }
};
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Fetched once: a fetch per call costs a lookup in the provider tables under a lock.
const EVP_MD* sha256Digest() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* aes256cbc() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

bool initHMAC(EVP_MAC_CTX* ctx, ByteView key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
}

// A host name as the service sends them ("mmg.whatsapp.net", "127.0.0.1:443", "[::1]:443"):
// anything else would let the answer reshape the address the blob goes to.
bool validHostname(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A query value as forms encode it: letters, digits and "-_.~" stay, a blank is "+".
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0x0F];
    }
  }
  return out;
}

Result<UploadResponse> parseUploadResponse(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Error("invalid JSON");
  if (!json.is_object()) return Error(fmt::format("expected a JSON object, got {}", json.type_name()));
  UploadResponse resp;
  for (auto [key, field] : {std::pair{"url", &resp.URL}, std::pair{"direct_path", &resp.DirectPath}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(fmt::format("\"{}\" is a {}, not a string", key, it->type_name()));
    *field = it->get<std::string>();
  }
  return resp;
}

}  // namespace

Result<MediaKeys> getMediaKeys(ByteView mediaKey, MediaType type) {
  std::array<std::uint8_t, 112> expanded{};
  ZTRY_STATUS(hkdfutil::SHA256Into(mediaKey, {}, AsBytes(type.Label()), expanded));
  MediaKeys keys;
  auto at = expanded.begin();
  std::copy_n(at, 16, keys.IV.begin());
  std::copy_n(at + 16, 32, keys.CipherKey.begin());
  std::copy_n(at + 48, 32, keys.MACKey.begin());
  std::copy_n(at + 80, 32, keys.RefKey.begin());
  OPENSSL_cleanse(expanded.data(), expanded.size());
  return keys;
}

Result<MediaHashes> encryptMediaInto(ByteView plaintext, ByteView mediaKey, MediaType type,
                                     std::span<std::uint8_t> out) {
  if (out.size() != encryptedMediaSize(plaintext.size())) {
    return Error(fmt::format("output buffer holds {} bytes, the blob needs {}", out.size(),
                             encryptedMediaSize(plaintext.size())));
  }
  ZTRY(auto keys, getMediaKeys(mediaKey, type));
  MdCtx plainHash, blobHash;
  MacCtx mac(hmacAlgorithm());
  CipherCtx cipher;
  if (plainHash.p == nullptr || blobHash.p == nullptr || cipher.p == nullptr || sha256Digest() == nullptr ||
      aes256cbc() == nullptr || EVP_DigestInit_ex2(plainHash.p, sha256Digest(), nullptr) != 1 ||
      EVP_DigestInit_ex2(blobHash.p, sha256Digest(), nullptr) != 1 || !initHMAC(mac.p, keys.MACKey) ||
      EVP_MAC_update(mac.p, keys.IV.data(), keys.IV.size()) != 1 ||
      EVP_EncryptInit_ex2(cipher.p, aes256cbc(), keys.CipherKey.data(), keys.IV.data(), nullptr) != 1) {
    return Error("crypto setup failed");
  }
  const std::size_t cipherLength = out.size() - mediaMACLength;
  // The MAC and the blob's hash take about as long as the encryption and the file's hash: for a
  // large file a second thread follows the encryption chunk by chunk with them. `ready` is how
  // many bytes of ciphertext are written, with kEnd set once no more will come.
  constexpr std::uint64_t kEnd = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> ready{0};
  bool absorbed = true;
  auto absorb = [&](std::size_t from, std::size_t to) {
    absorbed = absorbed && EVP_MAC_update(mac.p, out.data() + from, to - from) == 1 &&
               EVP_DigestUpdate(blobHash.p, out.data() + from, to - from) == 1;
  };
  struct Follower {
    std::atomic<std::uint64_t>& ready;
    std::optional<std::thread> thread;
    void End(std::uint64_t written) {
      if (!thread) return;
      ready.store(written | kEnd, std::memory_order_release);
      ready.notify_one();
      thread->join();
      thread.reset();
    }
    ~Follower() { End(0); }
  } follower{ready, std::nullopt};
  if (plaintext.size() >= parallelFrom) {
    follower.thread.emplace([&] {
      std::size_t done = 0;
      for (;;) {
        const auto r = ready.load(std::memory_order_acquire);
        const auto upto = static_cast<std::size_t>(r & ~kEnd);
        if (upto > done) {
          absorb(done, upto);
          done = upto;
        } else if ((r & kEnd) != 0) {
          return;
        } else {
          ready.wait(r, std::memory_order_acquire);
        }
      }
    });
  }
  std::size_t written = 0;
  auto publish = [&](std::size_t n) {
    if (follower.thread) {
      ready.store(written + n, std::memory_order_release);
      ready.notify_one();
    } else {
      absorb(written, written + n);
    }
    written += n;
  };
  for (std::size_t at = 0; at < plaintext.size(); at += chunkSize) {
    const std::size_t n = std::min(chunkSize, plaintext.size() - at);
    int produced = 0;
    if (EVP_DigestUpdate(plainHash.p, plaintext.data() + at, n) != 1 ||
        EVP_EncryptUpdate(cipher.p, out.data() + written, &produced, plaintext.data() + at,
                          static_cast<int>(n)) != 1) {
      return Error("encryption failed");
    }
    publish(static_cast<std::size_t>(produced));
  }
  int last = 0;
  if (EVP_EncryptFinal_ex(cipher.p, out.data() + written, &last) != 1) return Error("encryption failed");
  publish(static_cast<std::size_t>(last));
  follower.End(written);
  if (!absorbed || written != cipherLength) return Error("encryption failed");
  std::array<std::uint8_t, 32> fullMAC{};
  std::size_t macLength = 0;
  MediaHashes hashes;
  if (EVP_MAC_final(mac.p, fullMAC.data(), &macLength, fullMAC.size()) != 1 || macLength != fullMAC.size()) {
    return Error("encryption failed: mac");
  }
  std::copy_n(fullMAC.begin(), mediaMACLength, out.begin() + static_cast<std::ptrdiff_t>(cipherLength));
  if (EVP_DigestUpdate(blobHash.p, out.data() + cipherLength, mediaMACLength) != 1 ||
      EVP_DigestFinal_ex(blobHash.p, hashes.FileEncSHA256.data(), nullptr) != 1 ||
      EVP_DigestFinal_ex(plainHash.p, hashes.FileSHA256.data(), nullptr) != 1) {
    return Error("encryption failed: hash");
  }
  OPENSSL_cleanse(&keys, sizeof keys);
  return hashes;
}

Result<EncryptedMedia> encryptMedia(ByteView plaintext, ByteView mediaKey, MediaType type) {
  EncryptedMedia out;
  std::optional<Result<MediaHashes>> hashes;
  const std::size_t size = encryptedMediaSize(plaintext.size());
  // The blob goes straight into the request body: no file-sized buffer is zeroed or copied.
  // NB: g++ 12's library hands the callback the new capacity rather than the size asked for.
  auto fill = [&](char* p, std::size_t) {
    hashes = encryptMediaInto(plaintext, mediaKey, type, {reinterpret_cast<std::uint8_t*>(p), size});
    return size;
  };
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.Blob.resize_and_overwrite(size, fill);
#else
  out.Blob.resize(size);
  fill(out.Blob.data(), size);
#endif
  if (!*hashes) return std::move(*hashes).error();
  out.Hashes = **hashes;
  return out;
}

Result<UploadResponse> uploadMedia(const http::HttpClient& http, ByteView data, MediaType type,
                                   const MediaConnSource& connSource) {
  const auto mmsType = type.MMSType();
  if (mmsType.empty()) {
    return Error::WithCause(fmt::format("{} '{}'", ErrUnknownMediaType.Message(), type.Label()),
                            ErrUnknownMediaType);
  }
  Bytes mediaKey(32);
  if (RAND_bytes(mediaKey.data(), static_cast<int>(mediaKey.size())) != 1) {
    return Error("failed to read a random media key");
  }

  ZTRY_WRAP(auto encrypted, encryptMedia(data, mediaKey, type), "failed to encrypt file");

  auto conn = connSource();
  if (!conn) return wrap(conn.error(), "failed to refresh media connections");
  if (conn->Hosts.empty()) return Error("failed to prepare request: the media connection lists no hosts");
  const auto& host = conn->Hosts.front().Hostname;
  if (!validHostname(host)) {
    return Error(fmt::format("failed to prepare request: invalid media host name \"{}\"", host));
  }

  const auto& hashes = encrypted.Hashes;
  const auto token = Base64URLEncode(hashes.FileEncSHA256, /*padding=*/true);
  http::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("https://{}/mms/{}/{}?auth={}&token={}", host, mmsType, token,
                        queryEscape(conn->Auth), queryEscape(token));
  req.headers = {{"Origin", std::string(WebOrigin)}, {"Referer", fmt::format("{}/", WebOrigin)}};
  req.body = std::move(encrypted.Blob);
  auto answer = http.Do(req);
  if (!answer) return wrap(answer.error(), "failed to execute request");
  if (answer->status != 200) return Error(fmt::format("upload failed with status code {}", answer->status));
  ZTRY_WRAP(auto resp, parseUploadResponse(answer->body), "failed to parse upload response");
  resp.MediaKey = std::move(mediaKey);
  resp.FileSHA256.assign(hashes.FileSHA256.begin(), hashes.FileSHA256.end());
  resp.FileEncSHA256.assign(hashes.FileEncSHA256.begin(), hashes.FileEncSHA256.end());
  resp.FileLength = data.size();
  return resp;
}

}  // namespace zindle
