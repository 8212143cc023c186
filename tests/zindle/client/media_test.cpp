// Media: key expansion and blob layout against an independent implementation, the checks of a
// downloaded blob, the media connection and its cache, uploads and downloads through the fake
// media hosts (HTTPS with a run-time CA) and the media-retry notification.
#include "zindle/client/media/media.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <random>

#include "logged_in.h"
#include "socket/test_support.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using socket::testing::CaptureLog;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. On bad hex
// the helper records the failure and hands back an empty buffer, so the caller's own comparison
// fails too instead of reading an empty optional.
Bytes hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// Hashes straight through OpenSSL, so expected digests do not depend on the hashing inside the
// media code under test. The output must have room for the 32 bytes that EVP_Digest writes.
Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The C++ standard fixes the mt19937 sequence, so a given seed yields the same bytes on any
// platform and a failure can be reproduced. One 32-bit draw is spent per byte, keeping its low 8
// bits.
Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Bytes 00, 01, up to 1f. The expected strings in the key and blob tables below belong to this
// key, so changing it invalidates those tables.
const Bytes kMediaKey = [] {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

// --- Kinds ---------------------------------------------------------------------------------------

TEST(MediaType, LabelsMMSTypesAndMessageKinds) {
  struct Case {
    MediaType type;
    std::string_view label, mms;
  };
  // The last row builds a type from a label that has no constant. It keeps its label and reports
  // an empty MMS type, which is the state the upload path later turns into ErrUnknownMediaType.
  for (const auto& c :
       {Case{MediaImage, "WhatsApp Image Keys", "image"}, Case{MediaVideo, "WhatsApp Video Keys", "video"},
        Case{MediaAudio, "WhatsApp Audio Keys", "audio"},
        Case{MediaDocument, "WhatsApp Document Keys", "document"},
        Case{MediaHistory, "WhatsApp History Keys", "md-msg-hist"},
        Case{MediaAppState, "WhatsApp App State Keys", "md-app-state"},
        Case{MediaLinkThumbnail, "WhatsApp Link Thumbnail Keys", "thumbnail-link"},
        Case{MediaType("WhatsApp Sticker Keys"), "WhatsApp Sticker Keys", ""}}) {
    EXPECT_EQ(c.type.Label(), c.label);
    EXPECT_EQ(c.type.MMSType(), c.mms) << c.label;
  }
  // Equal labels are the same type, wherever the text lives.
  const std::string copy = "WhatsApp Image Keys";
  // The string object holds its text at another address than the constant's literal, so a
  // comparison by pointer would fail here.
  EXPECT_EQ(MediaType(copy), MediaImage);

  struct Kind {
    std::string_view name;
    std::optional<MediaType> type;
  };
  // Several message names may share one type: the sticker names map to MediaImage. Lookup is exact
  // and case-sensitive, so "imagemessage" and the empty name give nullopt, not a default.
  for (const auto& k :
       {Kind{"ImageMessage", MediaImage}, Kind{"StickerMessage", MediaImage},
        Kind{"StickerMetadata", MediaImage}, Kind{"AudioMessage", MediaAudio},
        Kind{"VideoMessage", MediaVideo}, Kind{"DocumentMessage", MediaDocument},
        Kind{"HistorySyncNotification", MediaHistory}, Kind{"ExternalBlobReference", MediaAppState},
        Kind{"ContactMessage", std::nullopt}, Kind{"imagemessage", std::nullopt}, Kind{"", std::nullopt}}) {
    EXPECT_EQ(MediaTypeOfMessage(k.name), k.type) << k.name;
  }
}

// --- Keys and blobs against python3-cryptography (media_vectors.py) --------------------------------

TEST(MediaKeys, ExpansionMatchesAnIndependentHKDF) {
  // `expanded` is the hex of the whole HKDF output, 112 bytes: 16 of IV, then 32 each of cipher
  // key, MAC key and reference key.
  struct Case {
    MediaType type;
    std::string_view expanded;
  };
  const Case cases[] = {
      {MediaImage,
       "aa6a127218397cbd2383e4ccf7176a79008c9aea9b7c5d81eb56b3f530f87d42dcc92d27b11ad6b5bd66f0560d0d8c4691d09"
       "ffec1"
       "08833c1699574c52657923fb6e3e161d9698bc6b3a05fbc508a5154d4981725e9eb39838fcff2130508f1360cbb319f99cef1"
       "63d57"
       "ab7c050a667e"},
      {MediaVideo,
       "f1dee5782cc4e2e7b07233b1e25de59b8564567ee06fa7006edab56a13c2b0a1431beb8efe698efad0f258e65feb5395259ad"
       "46118"
       "adcf3cd134ae881831c6865db31a8fa0bbce7bc3bcb9fcf369fcda9a63d5eb49eb03827d842400a27dbfb62efc9ebeb6f62b4"
       "5df45"
       "75de4a871856"},
      {MediaAudio,
       "13f8935709c20e2e8b0680f81b0dd5fba61016c0347747b75bb8a8f6d7bcdb863ac5eb702662755054fe77db27b7c1c09ec93"
       "58094"
       "4b6656b0babacf55026028ff6c68bb134a4fd082c12b5463a3bb79bc7558b5a1ef874ee6a5155a282db3560dc25fcf6b91076"
       "2a2d7"
       "5fcbe6b13749"},
      {MediaDocument,
       "25e9d370804de0bb33ea5db79453db66b75c2bed8e162ad63dd02b6b9fbda46b8ad2692e99ed0f877d0ab48a86fff79094a39"
       "3dafd"
       "ca1265c99e197425de98f15f7d87d34714ea901f7eefc29c99e5acf826177ac4aaf590f67e927133b8a7f102a9fa5c2a88d62"
       "58769"
       "9f581b2e9b76"},
      {MediaHistory,
       "1bbd91064f1502e1ad57057640fd66a29dc9501b504a210bf20cf49eaa9d76f4ae29094d358c7178de23d4c4702a1eef9e466"
       "52ede"
       "b6d05209b09762f8ad479d416bd00e4998e65be81ecc5580861b2fc895440e4abc770a15ba3e77ffb36d7f65b2f1afec8c51a"
       "8e2b9"
       "baa511e6a99a"},
      {MediaAppState,
       "c9c77ad8c829a4b405fdd16b4bcbd36bd7570410fb6eb14c54a665d7cab9e9329e6b116e21197ce60e20d106b2a1ce14d7e9c"
       "16612"
       "94927c19e760e82c4ab1702e01dcff5d2b7a8a7c94899efb3e47cd091299974b1d3951af08f460cae2db1b7f90f87fcbc7c04"
       "7264c"
       "20e05bca06d7"},
      {MediaLinkThumbnail,
       "760c15df75946aad364036ed626ebaf8ae1678eb1ac461a13cd5f3f63a841f92e88052b4307683e49bcfdd6262a333b1fe127"
       "195f2"
       "4f776f878e77e9d781ce237265353c8d2cd37b0a4f67dcdd3f039f10af3f1cae7c5cc0871c60062bf10a73a6966e604610d38"
       "1a226"
       "ec7aaa94f85d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.Label());
    auto keys = getMediaKeys(kMediaKey, c.type);
    ASSERT_TRUE(keys) << keys.error().Message();
    auto want = hex(c.expanded);
    // Checks the table, not the code: a digit lost from one of the split literals shows up here as
    // a wrong length rather than as a puzzling key mismatch.
    ASSERT_EQ(want.size(), 112u);
    // Joining the four parts in derivation order checks their boundaries as well as their bytes.
    // Two swapped keys, or a split one byte off, would make the joined text differ.
    auto got = Concat(keys->IV, keys->CipherKey, keys->MACKey, keys->RefKey);
    EXPECT_EQ(HexEncode(got), HexEncode(want));
  }
}

// `plain`, `blob` and both hashes are hex. The blob is the ciphertext followed by 10 MAC bytes.
// `fileSHA256` covers the plain text, `fileEncSHA256` the entire blob with its MAC.
struct BlobVector {
  MediaType type;
  std::string_view plain, blob, fileSHA256, fileEncSHA256;
};
// DownloadedBlobChecks picks entry 2 by index and relies on it being a 47-byte document, so add
// new vectors at the end.
const BlobVector kBlobVectors[] = {
    // Nothing but one block of padding and the MAC.
    {MediaImage, "", "d86dbcfed371684274c26215fc53dc72cb480389e6f95d2b38d9",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "4823dd6041674bbff6e76b84d1547fdc05fbddbdfd2e97c864ef245926afa92c"},
    // A whole block gets a whole block of padding.
    {MediaImage, "000102030405060708090a0b0c0d0e0f",
     "10de6b61747820d2b6b933c2d40c04208121e03fd6772ee85b94d13ce19ac5931a00f240c6cf17d3e57f",
     "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991",
     "00347e2d31c0ccc190e5618dfb0d52ddfc1674a31f4c099962c2060cc6760221"},
    {MediaDocument,
     "5175696c6c4d617465206d6564696120766563746f723a203437206279746573206f6620706c61696e20746578742e",
     "18ce2fe8a3160ef5d1b49521bd37f258dc4f0a6eb33f580fcfe8e8f91ace45dec44d2e9f2048f333ed51f61bdc73aec8745d966"
     "95a"
     "7c8e4625cb",
     "25168c9d4e0b74a16fa3dbf922df97c946e7e3ddc5ecc85ef14d266eac5d5194",
     "b2fcb1172e539a207f8a790e739a2fe9fb991834f426ab63edba17d9d07e5b08"},
    // One byte of padding.
    {MediaHistory, "000102030405060708090a0b0c0d0e", "25435c4c0977a7ce3100063638dc3268458abd74d433f31bd1b8",
     "7071fc3188fde7e7e500d4768f1784bede1a22e991648dcab9dc3219acff1d4c",
     "bbcb9d0bda9394e58584fc6e2c10fb20f7bf12cf90ab079e4cd132339d0a2f9b"},
};

TEST(MediaBlob, EncryptionMatchesAnIndependentImplementationAndDecryptsBack) {
  for (const auto& v : kBlobVectors) {
    SCOPED_TRACE(fmt::format("{} / {}", v.type.Label(), v.plain));
    auto plain = hex(v.plain);
    auto want = hex(v.blob);
    // Fatal on purpose: the output buffer is sized from this function next, and encryptMediaInto
    // takes no other size than the one it needs.
    ASSERT_EQ(encryptedMediaSize(plain.size()), want.size());
    Bytes out(encryptedMediaSize(plain.size()));
    auto hashes = encryptMediaInto(plain, kMediaKey, v.type, out);
    ASSERT_TRUE(hashes) << hashes.error().Message();
    EXPECT_EQ(HexEncode(out), v.blob);
    EXPECT_EQ(HexEncode(hashes->FileSHA256), v.fileSHA256);
    EXPECT_EQ(HexEncode(hashes->FileEncSHA256), v.fileEncSHA256);
    // The second entry point allocates the blob itself and returns it along with the hashes. It
    // has to agree with the variant that writes into the caller's buffer.
    auto body = encryptMedia(plain, kMediaKey, v.type);
    ASSERT_TRUE(body);
    EXPECT_EQ(HexEncode(AsBytes(body->Blob)), v.blob);
    EXPECT_EQ(body->Hashes.FileEncSHA256, hashes->FileEncSHA256);

    // Decrypts the vector's blob instead of the one just produced, so an error made the same way
    // in both directions cannot cancel itself out.
    auto back =
        decryptMedia(want, kMediaKey, v.type, static_cast<std::int64_t>(plain.size()), hex(v.fileSHA256));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // Size is the plain text rounded up to the next multiple of 16, with a full extra block when it
  // is already a multiple, plus 10 MAC bytes. So 0 gives 16 + 10 = 26, 16 gives 32 + 10 = 42, and
  // 17 also gives 32 + 10 = 42.
  EXPECT_EQ(encryptedMediaSize(0), 26u);
  EXPECT_EQ(encryptedMediaSize(16), 42u);
  EXPECT_EQ(encryptedMediaSize(17), 42u);
}

TEST(MediaBlob, LargeFileRoundTripsAcrossChunkBoundaries) {
  // Past several of the encryptor's chunks, not a multiple of the block size, and on either side of
  // the size from which a second thread computes the MAC and the blob's hash.
  for (std::size_t n : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}, std::size_t{300 * 1024 + 7},
                        std::size_t{(1 << 20) - 1}, std::size_t{1 << 20}, std::size_t{(3 << 20) + 5}}) {
    // The length doubles as the seed, so sizes one byte apart are filled from different sequences
    // and are not prefixes of one another.
    auto plain = randomBytes(n, static_cast<unsigned>(n));
    Bytes out(encryptedMediaSize(n));
    auto hashes = encryptMediaInto(plain, kMediaKey, MediaVideo, out);
    ASSERT_TRUE(hashes);
    // The first digest is over the plain text and the second over the finished blob, MAC included.
    // Both are computed while encrypting in chunks and compared here with a hash over the complete
    // buffer.
    EXPECT_EQ(Bytes(hashes->FileSHA256.begin(), hashes->FileSHA256.end()), sha256(plain));
    EXPECT_EQ(Bytes(hashes->FileEncSHA256.begin(), hashes->FileEncSHA256.end()), sha256(out));
    // The same bytes as one call of OpenSSL's whole-buffer CBC.
    auto keys = getMediaKeys(kMediaKey, MediaVideo);
    ASSERT_TRUE(keys);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CBC with padding adds between 1 and 16 bytes, so 16 spare bytes cover the worst case.
    Bytes whole(n + 16);
    int a = 0, b = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys->CipherKey.data(), keys->IV.data()),
              1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, whole.data(), &a, plain.data(), static_cast<int>(n)), 1);
    // The update call writes `a` bytes and the final call appends the padded last block behind
    // them. For 65536 input bytes that is 65536 + 16, and for 65537 it is again 65536 + 16, as the
    // odd byte waits for the final block.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, whole.data() + a, &b), 1);
    EVP_CIPHER_CTX_free(ctx);
    whole.resize(static_cast<std::size_t>(a + b));
    // `out` is 10 bytes longer than `whole`, so the comparison runs over the length of `whole` and
    // leaves the MAC aside. The MAC is exercised by decryptMedia just below, which refuses a blob
    // whose MAC is wrong.
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out.begin())) << n;
    auto back = decryptMedia(out, kMediaKey, MediaVideo, static_cast<std::int64_t>(n), sha256(plain));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // Five plain bytes pad to 16, and the MAC brings that to 26. A buffer of another size is refused
  // with an error that names both numbers, so callers must size it with encryptedMediaSize.
  Bytes wrongSize(20);
  auto r = encryptMediaInto(Bytes(5), kMediaKey, MediaImage, wrongSize);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "output buffer holds 20 bytes, the blob needs 26");
}

// Ciphertext and MAC made by OpenSSL directly from chosen decrypted blocks, so the padding and
// length rules can be reached with a valid MAC.
Bytes sealRaw(ByteView decryptedBlocks, MediaType type, bool encrypt = true) {
  auto keys = getMediaKeys(kMediaKey, type);
  EXPECT_TRUE(keys);
  // Starting as a copy gives `ct` its final size. With `encrypt` false the copy itself serves as
  // the ciphertext, which allows lengths such as 5 or 20 that a block cipher could never produce.
  Bytes ct(decryptedBlocks.begin(), decryptedBlocks.end());
  if (encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys->CipherKey.data(), keys->IV.data());
    // The caller supplies the padding bytes as part of the blocks. With whole blocks and no
    // padding, a single update call yields exactly as many bytes as it takes in, so `ct` has the
    // right size and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, ct.data(), &n, decryptedBlocks.data(), static_cast<int>(decryptedBlocks.size()));
    EVP_CIPHER_CTX_free(ctx);
  }
  unsigned char mac[32];
  unsigned int macLen = 0;
  // The MAC is computed over the IV followed by the ciphertext, although the IV is not part of the
  // blob: the receiver derives it again from the media key.
  auto signedPart = Concat(keys->IV, ct);
  HMAC(EVP_sha256(), keys->MACKey.data(), 32, signedPart.data(), signedPart.size(), mac, &macLen);
  // HMAC-SHA256 produces 32 bytes, of which the blob carries the first 10.
  return Concat(ct, ByteView(mac, 10));
}

TEST(MediaBlob, DownloadedBlobChecks) {
  // 47 bytes pad to 48, so with the MAC this blob is 58 bytes long: offsets 0 to 47 are
  // ciphertext, 48 to 57 are the MAC.
  const auto good = hex(kBlobVectors[2].blob);  // 47 bytes of plain text
  const auto plain = hex(kBlobVectors[2].plain);
  const auto plainHash = hex(kBlobVectors[2].fileSHA256);
  // Works on a copy so that `good` stays intact for the other cases. Changing a single bit is
  // enough, since both the MAC and the hash cover the complete ciphertext.
  auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  // The last byte is the padding count. A value of 3 leaves 16 - 3 = 13 bytes of 0xAA, and the
  // case expects them back: the count is honoured without comparing the two other padding bytes.
  Bytes block(16, 0xAA);
  block[15] = 3;  // the other padding bytes are not what PKCS#7 would write
  // A count of 17 in a 16-byte text would make the result's length negative, so it must end in an
  // error.
  Bytes overlong(16, 0x00);
  overlong[15] = 17;

  // `expectedLength` of -1 asks for no length check. `fileSHA256` is compared only when it is 32
  // bytes long, so an empty one asks for no hash check. A null `sentinel` means that the message
  // alone identifies the error.
  struct Case {
    std::string name;
    Bytes blob;
    std::int64_t expectedLength = -1;
    Bytes fileSHA256;
    std::string error;  // empty: decrypts
    const Error* sentinel = nullptr;
    Bytes plain{};  // on success, or handed over beside a length or hash error
  };
  // The rows also pin the order of the checks. Ten bytes are refused as too short before a MAC is
  // looked at, and a blob with a 20-byte ciphertext and a wrong MAC reports the MAC, not the
  // length. The cases built by sealRaw carry a valid MAC, which is what lets them reach the later
  // checks.
  const std::vector<Case> cases{
      {"Good", good, 47, plainHash, "", nullptr, plain},
      {"NoChecksAsked", good, -1, {}, "", nullptr, plain},
      {"HashOfWrongSizeIsNotChecked", good, -1, Bytes(31, 0), "", nullptr, plain},
      // A MAC byte, a ciphertext byte: caught by the MAC before anything is decrypted.
      {"MACByte", flipped(good.size() - 1), -1, {}, "invalid media hmac", &ErrInvalidMediaHMAC},
      {"CiphertextByte", flipped(3), -1, {}, "invalid media hmac", &ErrInvalidMediaHMAC},
      // A wrong MAC over a ciphertext that could not even be decrypted still fails on the MAC.
      {"MACOverBrokenLength",
       Concat(Bytes(20, 1), Bytes(10, 2)),
       -1,
       {},
       "invalid media hmac",
       &ErrInvalidMediaHMAC},
      {"TooShort", Bytes(10, 0), -1, {}, "file too short", &ErrTooShortFile},
      {"ShorterThanBlock",
       sealRaw(Bytes(5, 1), MediaDocument, false),
       -1,
       {},
       "failed to decrypt file: ciphertext is shorter then block size: 5 / 16"},
      {"NotWholeBlocks",
       sealRaw(Bytes(20, 1), MediaDocument, false),
       -1,
       {},
       "failed to decrypt file: ciphertext is not a multiple of the block size: 20 / 16"},
      {"PaddingLongerThanData",
       sealRaw(overlong, MediaDocument),
       -1,
       {},
       "failed to decrypt file: padding is greater then the length: 17 / 16"},
      {"PaddingBytesUnchecked", sealRaw(block, MediaDocument), -1, {}, "", nullptr, Bytes(13, 0xAA)},
      {"LengthMismatch",
       good,
       46,
       {},
       "file length does not match: expected 46, got 47",
       &ErrFileLengthMismatch,
       plain},
      {"PlaintextHashMismatch", good, 47, Bytes(32, 0), "hash of media plaintext doesn't match",
       &ErrInvalidMediaSHA256, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decryptMedia(c.blob, kMediaKey, MediaDocument, c.expectedLength, c.fileSHA256);
    // An empty `error` marks a success case. Its result is compared and the loop moves on, because
    // r.error() below may be used on failures only.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.plain);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(is(r.error(), *c.sentinel));
    }
    // After a length or hash mismatch the blob has passed its MAC and been decrypted, so the error
    // carries the plain text and the caller may decide to use it. Failures before that point have
    // nothing to offer, and the lookup gives a null pointer.
    auto data = DownloadedData(r.error());
    if (c.plain.empty()) {
      EXPECT_EQ(data, nullptr);
    } else {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(*data, c.plain);
    }
  }
}

// --- The media connection answer ---------------------------------------------------------------------

Node mediaConn(binary::AttrMap attrs, std::vector<Node> children) {
  return Node("iq", {{"type", "result"}},
              std::vector<Node>{Node("media_conn", std::move(attrs), std::move(children))});
}
Node host(std::string name) { return Node("host", {{"hostname", std::move(name)}}); }
// A complete set of required attributes. Test cases take one away or replace one, so a parse error
// can be traced to that single change.
const binary::AttrMap kConnAttrs{
    {"auth", "tok=="}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}};

TEST(MediaConnAnswer, ParsesAndRefusesWithTheirTexts) {
  // A fixed, non-zero start time makes the expected expiry a plain sum: 1000 s + 300 s = 1300 s.
  // It also leaves room to notice an expiry that falls before the fetch.
  const auto now = Clock::TimePoint(1000s);
  struct Case {
    std::string name;
    Node resp;
    std::string error;  // empty: parses
    std::vector<std::string> hosts{};
    std::size_t warnings = 0;
  };
  // The key must be present in kConnAttrs, since erasing the end iterator is undefined behaviour.
  auto without = [](std::string_view key) {
    binary::AttrMap a = kConnAttrs;
    a.erase(a.find(key));
    return a;
  };
  auto with = [](std::string key, std::string value) {
    binary::AttrMap a = kConnAttrs;
    a.insert_or_assign(std::move(key), std::move(value));
    return a;
  };
  // Missing attributes are collected, not reported one at a time: with none given, the error lists
  // four of them in a fixed order. An unknown child is tolerated with a warning, while a host
  // without a name fails the entire answer.
  const std::vector<Case> cases{
      {"TwoHosts",
       mediaConn(kConnAttrs, {host("a.example"), host("b.example")}),
       "",
       {"a.example", "b.example"}},
      {"NoHosts", mediaConn(kConnAttrs, {}), "", {}},
      {"ExtraChildSkippedWithOneWarning",
       mediaConn(kConnAttrs, {host("a.example"), Node("download_buckets", {{"n", "3"}}), host("b.example")}),
       "",
       {"a.example", "b.example"},
       1},
      {"NoChild", Node("iq"), "failed to query media connections: unexpected child tag"},
      {"OtherFirstChild", Node("iq", {}, std::vector<Node>{Node("other"), Node("media_conn", kConnAttrs)}),
       "failed to query media connections: unexpected child tag"},
      {"NoAuth", mediaConn(without("auth"), {}),
       "failed to parse media connections: [didn't find required attribute 'auth']"},
      {"EverythingMissing", mediaConn({}, {}),
       "failed to parse media connections: [didn't find required attribute 'auth' didn't find required "
       "attribute "
       "'ttl' didn't find required attribute 'auth_ttl' didn't find required attribute 'max_buckets']"},
      {"TTLNotANumber", mediaConn(with("ttl", "soon"), {}),
       "failed to parse media connections: [failed to parse int in attribute 'ttl': "},
      {"HostWithoutName", mediaConn(kConnAttrs, {host("a.example"), Node("host")}),
       "failed to parse media connection host: [didn't find required attribute 'hostname']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log per case keeps the warning count from adding up across cases.
    CaptureLog log;
    auto r = parseMediaConn(c.resp, now, log);
    // Checked ahead of the error branch, so a refused answer is also held to its expected count,
    // which is zero in these rows.
    EXPECT_EQ(log.Count(log::Level::Warn), c.warnings);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // A prefix match, because the text after "failed to parse int" comes from the number parser
      // and is left open in the table.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Auth, "tok==");
    EXPECT_EQ(r->TTL, 300);
    EXPECT_EQ(r->AuthTTL, 21600);
    EXPECT_EQ(r->MaxBuckets, 12);
    EXPECT_EQ(r->FetchedAt, now);
    EXPECT_EQ(r->Expiry(), now + 300s);
    // Host order matters as well as content: uploads go to the first host, and downloads try them
    // from first to last.
    std::vector<std::string> hosts;
    for (const auto& h : r->Hosts) hosts.push_back(h.Hostname);
    EXPECT_EQ(hosts, c.hosts);
  }
  CaptureLog log;
  auto r = parseMediaConn(mediaConn(kConnAttrs, {Node("download_buckets", {{"n", "3"}})}), now, log);
  ASSERT_TRUE(r);
  EXPECT_TRUE(
      log.Has(log::Level::Warn, "Unexpected child in media_conn element: <download_buckets n=\"3\"/>"));
  // A hostile TTL neither overflows nor makes the answer live in the past.
  for (auto ttl : {"9223372036854775807", "-9223372036854775808", "-5"}) {
    // With `now` at 1000 s, a TTL of -5 taken literally would expire at 995 s, and the largest
    // 64-bit value would wrap around when added. The answer is still accepted in both cases, with
    // an expiry no earlier than the fetch.
    auto hostile = parseMediaConn(mediaConn(with("ttl", ttl), {}), now, log);
    ASSERT_TRUE(hostile) << ttl;
    EXPECT_GE(hostile->Expiry(), now) << ttl;
  }
}

// --- The media-retry notification --------------------------------------------------------------------

const types::JID kChat = types::NewJID("111", types::DefaultUserServer);
const types::JID kSender = types::NewJID("222", types::DefaultUserServer);

// Sets the type itself and overwrites one passed in, so the tables list just the attributes that
// differ.
Node retryNotification(binary::AttrMap attrs, std::vector<Node> children) {
  attrs.insert_or_assign("type", "mediaretry");
  return Node("notification", std::move(attrs), std::move(children));
}
Node rmr(binary::AttrMap attrs) { return Node("rmr", std::move(attrs)); }
Node encrypt(std::vector<Node> children) { return Node("encrypt", {}, std::move(children)); }
// Carries its content as bytes, not text. The distinction matters to the parser: an enc_p holding
// a string is treated as if the element were missing.
Node bytesNode(std::string tag, Bytes b) {
  return Node(std::move(tag), {}, binary::SharedBytes(std::move(b)));
}

TEST(MediaRetryNotification, ParseTable) {
  const binary::AttrMap top{{"id", "MSG1"}, {"t", "1700000000"}};
  // JIDs are stored as JID values, not as text, which is why a missing one is reported as a
  // "required JID attribute".
  const binary::AttrMap rmrAttrs{{"jid", kChat}, {"from_me", "true"}, {"participant", kSender}};
  const auto payload = encrypt({bytesNode("enc_p", Bytes{1, 2, 3}), bytesNode("enc_iv", Bytes(12, 9))});
  struct Case {
    std::string name;
    Node node;
    std::string error;  // empty: parses
  };
  // A notification carries either the encrypted payload or an error element from the phone. With
  // the error present, the encrypt element is not required, as PhoneError shows. Without it, both
  // enc_p and enc_iv must be there, and the message ID is added to the error text.
  const std::vector<Case> cases{
      {"Payload", retryNotification(top, {rmr(rmrAttrs), payload}), ""},
      {"PhoneError", retryNotification(top, {rmr(rmrAttrs), Node("error", {{"code", "2"}})}), ""},
      {"NoID", retryNotification({{"t", "1700000000"}}, {rmr(rmrAttrs), payload}),
       "[didn't find required attribute 'id']"},
      {"BadTime", retryNotification({{"id", "MSG1"}, {"t", "noon"}}, {rmr(rmrAttrs), payload}),
       "[failed to parse int in attribute 't': "},
      {"NoRMR", retryNotification(top, {payload}), "missing <rmr> element in retry notification"},
      {"RMRWithoutJID", retryNotification(top, {rmr({{"from_me", "false"}}), payload}),
       "missing attributes in <rmr> tag: [didn't find required JID attribute 'jid']"},
      {"RMRFromMeNotABool", retryNotification(top, {rmr({{"jid", kChat}, {"from_me", "maybe"}}), payload}),
       "missing attributes in <rmr> tag: [failed to parse bool in attribute 'from_me': parsing \"maybe\""},
      {"NoEncrypt", retryNotification(top, {rmr(rmrAttrs)}),
       "missing <enc_p> element in retry notification MSG1"},
      {"NoIV", retryNotification(top, {rmr(rmrAttrs), encrypt({bytesNode("enc_p", Bytes{1})})}),
       "missing <enc_iv> element in retry notification MSG1"},
      {"CiphertextAsText",
       retryNotification(top, {rmr(rmrAttrs), encrypt({Node("enc_p", {}, std::string("x")),
                                                       bytesNode("enc_iv", Bytes(12, 9))})}),
       "missing <enc_p> element in retry notification MSG1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseMediaRetryNotification(c.node);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The success cases share `top` and `rmrAttrs`, so these expectations hold for each of them. A
    // new success row with other attributes would need its own values here.
    EXPECT_EQ(r->MessageID, "MSG1");
    EXPECT_EQ(r->Timestamp, types::Time(1700000000s));
    EXPECT_EQ(r->ChatID, kChat);
    EXPECT_EQ(r->SenderID, kSender);
    EXPECT_TRUE(r->FromMe);
    // The branch goes by the case's name, so renaming that row sends it into the payload checks.
    if (c.name == "PhoneError") {
      ASSERT_TRUE(r->Error);
      EXPECT_EQ(r->Error->Code, 2);
      EXPECT_TRUE(r->Ciphertext.empty());
      EXPECT_TRUE(r->IV.empty());
    } else {
      EXPECT_FALSE(r->Error);
      EXPECT_EQ(r->Ciphertext, (Bytes{1, 2, 3}));
      EXPECT_EQ(r->IV, Bytes(12, 9));
    }
  }
  // The missing element keeps its details for callers that look at them.
  auto r = parseMediaRetryNotification(retryNotification(top, {payload}));
  ASSERT_FALSE(r);
  // The error keeps its concrete type, so code can ask which tag was missing without taking the
  // message text apart.
  const auto* missing = r.error().As<ElementMissingError>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Tag, "rmr");
  // No participant: an empty sender.
  auto own =
      parseMediaRetryNotification(retryNotification(top, {rmr({{"jid", kChat}, {"from_me", "0"}}), payload}));
  // "0" is read as false, just as "true" was read as true in the table: the boolean parser takes
  // digits and words, but not "maybe".
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->SenderID.IsEmpty());
  EXPECT_FALSE(own->FromMe);
}

// --- Through the fake service and media hosts ----------------------------------------------------------

// A paired device logged in to the fake service, which answers media connection queries for
// `hosts` HTTPS media hosts; the client trusts the test CA and runs on a manual clock.
class MediaClientTest : public testing::LoggedInTest {
 public:
  // With a single host, its failure is at once the failure of the last host. That is why the fault
  // tests built on this fixture expect the "last host" text after one request.
  void SetUp() override { Start(1); }

  // The order counts. The answer to media connection queries and the HTTP client have to be in
  // place before LogIn, and the event handler is added to `cli` once LogIn has run. MediaHostsTest
  // calls this with 3 instead of 1.
  void Start(std::size_t hosts) {
    fakewa::MediaHost::Options mo;
    mo.hosts = hosts;
    media = std::make_unique<fakewa::MediaHost>(mo);
    media->Install(*svc);
    http::HttpOptions ho;
    ho.extraCaPem = fakewa::TestCA::Shared().CertPem();
    options.http = std::make_shared<const http::HttpClient>(ho);
    LogIn();
    cli->AddEventHandler([this](const events::Event& e) {
      const auto* mr = e.As<events::MediaRetry>();
      // Other kinds of events reach this handler as well and are ignored.
      if (mr == nullptr) return;
      // The event may arrive on another thread than the test's, so `retries` is changed under
      // `mu`, and `cv` wakes a test that waits for it.
      std::lock_guard lock(mu);
      retries.push_back(*mr);
      cv.notify_all();
    });
  }

  // Resets explicitly because C++ destroys a derived class's members before those of its base:
  // left alone, `media` would go while the inherited client and service still existed. The client
  // goes first as it talks to both others, then the service, which holds the answers that `media`
  // installed. Problems() must be read while `media` is still there.
  void TearDown() override {
    EXPECT_EQ(media->Problems(), std::vector<std::string>{});
    cli.reset();
    svc.reset();
    media.reset();
  }

  // Calls the internal refresh directly, which no public call used here exposes. The coroutine
  // runs on the client's own executor while the test thread blocks for up to 30 s. `force` asks
  // the service even when the cached answer is still fresh.
  Result<MediaConn> Refresh(bool force) {
    auto part = ClientInternals::Of(*cli).media;
    return cli->Io().RunAndWait<MediaConn>(
        [part, force]() -> Task<Result<MediaConn>> { co_return co_await part->refreshMediaConn(force); },
        30s);
  }

  // The message a receiver gets for an upload, as its download view.
  static DownloadableMessage messageFor(const UploadResponse& up, MediaType type) {
    // A generic lambda, since the message classes share these setters but no common base that
    // offers them. The history and app state messages are filled by hand below: they get no URL,
    // and the app state one calls its length filesizebytes.
    auto fill = [&](auto& m) {
      m.set_url(up.URL);
      m.set_directpath(up.DirectPath);
      m.set_mediakey(std::string(AsChars(up.MediaKey)));
      m.set_filesha256(std::string(AsChars(up.FileSHA256)));
      m.set_fileencsha256(std::string(AsChars(up.FileEncSHA256)));
    };
    if (type == MediaDocument) {
      proto::DocumentMessage m;
      fill(m);
      m.set_filelength(up.FileLength);
      return Downloadable(m);
    }
    if (type == MediaVideo) {
      proto::VideoMessage m;
      fill(m);
      m.set_filelength(up.FileLength);
      return Downloadable(m);
    }
    if (type == MediaHistory) {
      proto::HistorySyncNotification m;
      m.set_directpath(up.DirectPath);
      m.set_mediakey(std::string(AsChars(up.MediaKey)));
      m.set_filesha256(std::string(AsChars(up.FileSHA256)));
      m.set_fileencsha256(std::string(AsChars(up.FileEncSHA256)));
      m.set_filelength(up.FileLength);
      return Downloadable(m);
    }
    if (type == MediaAppState) {
      proto::ExternalBlobReference m;
      m.set_directpath(up.DirectPath);
      m.set_mediakey(std::string(AsChars(up.MediaKey)));
      m.set_filesha256(std::string(AsChars(up.FileSHA256)));
      m.set_fileencsha256(std::string(AsChars(up.FileEncSHA256)));
      m.set_filesizebytes(up.FileLength);
      return Downloadable(m);
    }
    // Types without a branch above end up here, MediaAudio among them. A test that downloads audio
    // needs a branch of its own first, or the keys would be derived for images.
    proto::ImageMessage m;
    fill(m);
    m.set_filelength(up.FileLength);
    return Downloadable(m);
  }

  // Uploads `data` and returns what a receiver's message would carry, the direct path of the
  // web client's form (so that downloads go through the hosts).
  DownloadableMessage UploadForDownload(const Bytes& data, MediaType type = MediaImage) {
    auto up = cli->Upload(data, type);
    EXPECT_TRUE(up) << up.error().Message();
    // The failure is already recorded, and a fatal assertion is not possible in a function that
    // returns a value. The empty message makes the caller's download fail as well.
    if (!up) return {};
    auto msg = messageFor(*up, type);
    msg.URL = std::string(WebMediaPrefix) + "/o1/v/t62/fake";
    return msg;
  }

  std::unique_ptr<fakewa::MediaHost> media;
  // Guarded by `mu`. The event handler appends, tests read.
  std::vector<events::MediaRetry> retries;
};

TEST_F(MediaClientTest, UploadThenDownloadRoundTripsForEachKind) {
  struct Case {
    MediaType type;
    std::size_t size;
    std::string_view mms;
  };
  // Sizes are chosen around the padding: 0 gives a 26-byte blob that is padding and MAC alone, 16
  // gets an additional whole block, 1 and 1000 end inside a block, and 200 KiB + 3 spans several
  // chunks.
  for (const auto& c : {Case{MediaImage, 0, "image"}, Case{MediaDocument, 16, "document"},
                        Case{MediaVideo, 200 * 1024 + 3, "video"}, Case{MediaHistory, 1, "md-msg-hist"},
                        Case{MediaAppState, 1000, "md-app-state"}}) {
    SCOPED_TRACE(c.type.Label());
    const auto data = randomBytes(c.size, static_cast<unsigned>(c.size));
    // The host's list grows across the loop, so the count is compared with its value before this
    // upload.
    const auto before = media->Uploads().size();
    auto up = cli->Upload(data, c.type);
    ASSERT_TRUE(up) << up.error().Message();
    auto uploads = media->Uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const auto& seen = uploads.back();
    EXPECT_EQ(seen.mmsType, c.mms);
    EXPECT_EQ(seen.blob.size(), encryptedMediaSize(c.size));
    EXPECT_EQ(up->FileLength, c.size);
    EXPECT_EQ(up->MediaKey.size(), 32u);
    EXPECT_EQ(up->FileSHA256, sha256(data));
    EXPECT_EQ(up->FileEncSHA256, sha256(seen.blob));
    EXPECT_EQ(up->DirectPath, seen.directPath);
    EXPECT_EQ(up->URL, seen.url);
    // What the host stored opens with the returned key, independently of the download path.
    auto opened =
        decryptMedia(seen.blob, up->MediaKey, c.type, static_cast<std::int64_t>(c.size), sha256(data));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, data);

    auto msg = messageFor(*up, c.type);
    msg.URL = std::string(WebMediaPrefix) + "/o1/v/t62/fake";
    auto got = cli->Download(msg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, data);
    auto req = media->Requests().back();
    EXPECT_EQ(req.method, "GET");
    // The extra parameters are appended with "&", so the direct path is expected to bring its own
    // "?". The hash here is the URL-safe base64 with its "=" left as it is, unlike the upload's
    // token parameter, where it is escaped.
    EXPECT_EQ(req.target, fmt::format("{}&hash={}&mms-type={}&__wa-mms=", up->DirectPath,
                                      Base64URLEncode(up->FileEncSHA256, true), c.mms));
  }
  // Five uploads and five downloads share a single query, as the clock never moves and the first
  // answer stays fresh.
  EXPECT_EQ(media->MediaConnQueries(), 1u);
}

TEST_F(MediaClientTest, SameFileTwiceGetsNewKeysBlobsAndTokens) {
  const auto data = randomBytes(100, 1);
  auto a = cli->Upload(data, MediaImage);
  auto b = cli->Upload(data, MediaImage);
  ASSERT_TRUE(a && b);
  // A new media key per upload changes the ciphertext and its hash, while the hash of the plain
  // text stays the same. Nothing may therefore identify a file by FileEncSHA256 across uploads.
  EXPECT_NE(a->MediaKey, b->MediaKey);
  EXPECT_NE(a->FileEncSHA256, b->FileEncSHA256);
  EXPECT_EQ(a->FileSHA256, b->FileSHA256);
  auto uploads = media->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].blob, uploads[1].blob);
  EXPECT_NE(uploads[0].token, uploads[1].token);
  // The token is the blob's hash in URL-safe base64 with padding, in the path and the query.
  EXPECT_EQ(uploads[0].token, Base64URLEncode(a->FileEncSHA256, true));
  auto post = media->Requests().front();
  EXPECT_EQ(post.method, "POST");
  // A 32-byte hash makes 44 base64 characters, the last one being "=". The path keeps that
  // character, while the query needs it escaped, hence 43 characters plus "%3D". The auth text
  // ends in two of them for the same reason.
  EXPECT_EQ(post.target, fmt::format("/mms/image/{0}?auth=fake-media-auth%3D%3D&token={1}", uploads[0].token,
                                     uploads[0].token.substr(0, 43) + "%3D"));
  EXPECT_EQ(post.headers["origin"], "https://web.whatsapp.com");
  EXPECT_EQ(post.headers["referer"], "https://web.whatsapp.com/");
}

TEST_F(MediaClientTest, ConnectionIsReusedUntilItsTTLThenQueriedAgain) {
  const auto data = randomBytes(10, 2);
  ASSERT_TRUE(cli->Upload(data, MediaImage));
  EXPECT_EQ(media->MediaConnQueries(), 1u);
  // The fake's TTL is 300 s, and the comparison with the expiry is inclusive: the connection is
  // still used at 300 s and queried again at 301 s.
  clock->Advance(300s);  // exactly FetchedAt + TTL: still fresh
  ASSERT_TRUE(cli->Upload(data, MediaImage));
  EXPECT_EQ(media->MediaConnQueries(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(cli->Upload(data, MediaImage));
  EXPECT_EQ(media->MediaConnQueries(), 2u);
  // Downloads share the cache.
  auto msg = UploadForDownload(data);
  // The new upload and this download both run on the answer fetched at 301 s, so the count stays
  // at 2.
  ASSERT_TRUE(cli->Download(msg));
  EXPECT_EQ(media->MediaConnQueries(), 2u);
  auto forced = Refresh(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(media->MediaConnQueries(), 3u);
  EXPECT_EQ(forced->Hosts.size(), 1u);
  EXPECT_EQ(forced->Hosts[0].Hostname, media->Hostnames()[0]);
  EXPECT_EQ(forced->Auth, "fake-media-auth==");
  EXPECT_EQ(forced->TTL, 300);
}

TEST_F(MediaClientTest, FailedQueryEmptiesTheCache) {
  // Fills the cache, so that the failure arranged next meets a client that already has a usable
  // connection.
  ASSERT_TRUE(Refresh(false));
  svc->SetIQ("w:m", fakewa::IQAnswer::Error(500, "internal-server-error"));
  auto up = cli->Upload(randomBytes(5, 3), MediaImage);
  ASSERT_TRUE(up) << "a fresh cached connection needs no query";
  auto failed = Refresh(true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to query media connections: "))
      << failed.error().Message();
  ASSERT_NE(AsIQError(failed.error()), nullptr);
  // The IQ error stays reachable through the text wrapped around it, so callers can act on the
  // code, not on the message.
  EXPECT_EQ(AsIQError(failed.error())->Code, 500);
  // The clock has not moved since the first refresh, so the old connection would still be fresh.
  // This upload fails because the failed forced refresh dropped it, and its message gains one more
  // prefix from the upload's side.
  up = cli->Upload(randomBytes(5, 3), MediaImage);
  ASSERT_FALSE(up);
  EXPECT_TRUE(
      up.error().Message().starts_with("failed to refresh media connections: failed to query media "
                                       "connections: "))
      << up.error().Message();
  // The cache was emptied, so a non-forced call queries as soon as the service answers again.
  media->Install(*svc);
  const auto before = media->MediaConnQueries();
  // Measured against `before`, so the result does not depend on whether the failed queries were
  // counted.
  ASSERT_TRUE(cli->Upload(randomBytes(5, 3), MediaImage));
  EXPECT_EQ(media->MediaConnQueries(), before + 1);
}

TEST_F(MediaClientTest, ExtraChildInTheAnswerIsSkippedWithAWarning) {
  media->AddExtraChild(Node("download_buckets", {{"n", "3"}}));
  ASSERT_TRUE(cli->Upload(randomBytes(5, 4), MediaImage));
  EXPECT_TRUE(
      log->Has(log::Level::Warn, "Unexpected child in media_conn element: <download_buckets n=\"3\"/>"));
}

TEST_F(MediaClientTest, UploadFailuresGiveClearErrors) {
  struct Case {
    std::string name;
    // Prepares the fake host for one case. ClearFaults at the end of the loop undoes it, so a row
    // must not rely on what an earlier one set up.
    std::function<void(fakewa::MediaHost&)> arrange;
    std::string error;
  };
  // Three stages can fail: the HTTP status, the JSON syntax and the shape of the JSON. A field of
  // the wrong type is an error, unlike a field that is absent, which the check after the loop
  // accepts.
  const std::vector<Case> cases{
      {"ServerError", [](auto& m) { m.FailUploads(0, 500, "oops", 1); },
       "upload failed with status code 500"},
      {"Forbidden", [](auto& m) { m.FailUploads(0, 403, "", 1); }, "upload failed with status code 403"},
      {"NotJSON", [](auto& m) { m.SetUploadAnswerBody("<html>"); },
       "failed to parse upload response: invalid JSON"},
      {"NotAnObject", [](auto& m) { m.SetUploadAnswerBody("[1]"); },
       "failed to parse upload response: expected a JSON object, got array"},
      {"URLNotText", [](auto& m) { m.SetUploadAnswerBody(R"({"url":5,"direct_path":"/v"})"); },
       "failed to parse upload response: \"url\" is a number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*media);
    auto up = cli->Upload(randomBytes(64, 5), MediaDocument);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), c.error);
    media->ClearFaults();
  }
  // Fields the answer leaves out stay empty; the client's own four are still filled.
  media->SetUploadAnswerBody(R"({"direct_path":"/v/only"})");
  auto up = cli->Upload(randomBytes(64, 5), MediaDocument);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->URL, "");
  EXPECT_EQ(up->DirectPath, "/v/only");
  // Counts the 64 plain bytes, not the blob, which would be 64 + 16 + 10 = 90.
  EXPECT_EQ(up->FileLength, 64u);
  // An unknown kind has no upload address.
  auto unknown = cli->Upload(randomBytes(4, 5), MediaType("WhatsApp Sticker Keys"));
  ASSERT_FALSE(unknown);
  // The sentinel identifies the kind of error, and the message adds the label that was refused.
  EXPECT_TRUE(is(unknown.error(), ErrUnknownMediaType));
  EXPECT_EQ(unknown.error().Message(), "unknown media type 'WhatsApp Sticker Keys'");
}

TEST_F(MediaClientTest, ConnectionWithoutUsableHostsRefusesTheUpload) {
  struct Case {
    std::vector<Node> hosts;
    std::string error;
  };
  // The second name contains "/" and "?". Pasted into an address it would shift the rest of the
  // upload's path into a query, so a name that is not a plain host name is refused before a
  // request is built.
  for (const auto& c :
       {Case{{}, "failed to prepare request: the media connection lists no hosts"},
        Case{{host("evil.example/steal?x=")},
             "failed to prepare request: invalid media host name \"evil.example/steal?x=\""}}) {
    // The host list is copied into the callback, which stays installed in the service after the
    // loop has moved on.
    svc->SetIQ("w:m", fakewa::IQAnswer::With([hosts = c.hosts](const Node& req) -> std::optional<Node> {
                 return fakewa::nodes::IQResult(req,
                                                std::vector<Node>{Node("media_conn", kConnAttrs, hosts)});
               }));
    // Forced, since the first case's answer would otherwise still be fresh in the second. The
    // refresh itself succeeds both times: hosts are judged when a request is prepared, not when
    // the answer is parsed.
    ASSERT_TRUE(Refresh(true));
    auto up = cli->Upload(randomBytes(4, 6), MediaImage);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), c.error);
  }
  EXPECT_EQ(media->UploadRequests(0), 0u);
}

TEST_F(MediaClientTest, DownloadFaultsOfTheHost) {
  // 100 bytes pad to 112, plus 10 of MAC. The offsets in the fault table rest on this size: 121 is
  // the last MAC byte.
  const auto data = randomBytes(100, 7);  // a 122-byte blob
  auto msg = UploadForDownload(data);
  auto noEncHash = msg;
  // Without this hash the downloaded bytes are not compared as a whole, so a damaged blob gets as
  // far as the MAC check and reports that instead.
  noEncHash.FileEncSHA256.clear();
  struct Case {
    std::string name;
    fakewa::MediaHost::DownloadFault fault;
    // Points at one of the two messages above, which live longer than the table.
    const DownloadableMessage* message;
    std::string error;  // after "failed to download media from last host: "
    const Error* sentinel = nullptr;
  };
  using F = fakewa::MediaHost::DownloadFault;
  // The rows fix which check speaks first. Ten bytes are "too short" even though the message has a
  // hash they could not match. At 60 bytes the hash decides if there is one, otherwise the MAC
  // does.
  const std::vector<Case> cases{
      {"Forbidden", F{403}, &msg, "download failed with status code 403", &ErrMediaDownloadFailedWith403},
      {"NotFound", F{404}, &msg, "download failed with status code 404", &ErrMediaDownloadFailedWith404},
      {"Gone", F{410}, &msg, "download failed with status code 410", &ErrMediaDownloadFailedWith410},
      {"ServerError", F{500}, &msg, "download failed with status code 500"},
      {"TenBytes", F{200, 10}, &msg, "file too short", &ErrTooShortFile},
      {"Cut", F{200, 60}, &msg, "hash of media ciphertext doesn't match", &ErrInvalidMediaEncSHA256},
      {"FlippedWithHash", F{200, std::nullopt, std::nullopt, 5}, &msg,
       "hash of media ciphertext doesn't match", &ErrInvalidMediaEncSHA256},
      {"FlippedMACNoHash", F{200, std::nullopt, std::nullopt, 121}, &noEncHash, "invalid media hmac",
       &ErrInvalidMediaHMAC},
      {"CutWithoutHash", F{200, 60}, &noEncHash, "invalid media hmac", &ErrInvalidMediaHMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's fault, so nothing has to be cleared between cases.
    media->SetDownloadFault(0, c.fault);
    auto got = cli->Download(*c.message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to download media from last host: " + c.error);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(is(got.error(), *c.sentinel));
    }
  }
  // A connection that ends before the announced length is a transfer error, not a short file.
  media->SetDownloadFault(0, F{200, std::nullopt, 40});
  auto cut = cli->Download(msg);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("failed to download media from last host: GET https://"))
      << cut.error().Message();
  media->ClearFaults();
  // The same message downloads once the faults are gone, which shows that the failures above came
  // from the host and not from the message.
  auto ok = cli->Download(msg);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, data);
}

TEST_F(MediaClientTest, ChecksAfterDecryptionHandTheBytesOver) {
  const auto data = randomBytes(50, 8);
  auto msg = UploadForDownload(data, MediaDocument);
  auto wrongLength = msg;
  // One below the true 50, so the MAC and the padding pass and the length alone is wrong.
  wrongLength.FileLength = 49;
  auto got = cli->Download(wrongLength);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to download media from last host: file length does not match: expected "
            "49, got 50");
  EXPECT_TRUE(is(got.error(), ErrFileLengthMismatch));
  // The bytes remain reachable although the download has put its "last host" text around the
  // error.
  ASSERT_NE(DownloadedData(got.error()), nullptr);
  EXPECT_EQ(*DownloadedData(got.error()), data);

  auto wrongHash = msg;
  // A flipped bit keeps the hash at 32 bytes. Shortening it would switch the check off instead of
  // making it fail.
  wrongHash.FileSHA256[0] ^= 1;
  got = cli->Download(wrongHash);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrInvalidMediaSHA256));
  ASSERT_NE(DownloadedData(got.error()), nullptr);
  EXPECT_EQ(*DownloadedData(got.error()), data);

  // No length in the message: no length check.
  auto noLength = msg;
  // Absent is not the same as zero: resetting the optional asks for no check at all.
  noLength.FileLength.reset();
  got = cli->Download(noLength);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
}

TEST_F(MediaClientTest, WhereADownloadComesFrom) {
  const auto data = randomBytes(33, 9);
  auto up = cli->Upload(data, MediaImage);
  ASSERT_TRUE(up);
  const auto requestsBefore = media->Requests().size();

  // A URL of another address is fetched as it is, without the host list's query.
  auto direct = messageFor(*up, MediaImage);
  auto got = cli->Download(direct);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  auto requests = media->Requests();
  ASSERT_EQ(requests.size(), requestsBefore + 1);
  // The request's target is the rest of the uploaded URL, character for character. The hash and
  // mms-type parameters that a download through the host list adds are not appended here.
  EXPECT_EQ("https://" + media->Hostnames()[0] + requests.back().target, up->URL);

  struct Case {
    std::string name;
    DownloadableMessage msg;
    std::string error;
    const Error* sentinel;
    std::string warning;
  };
  // A URL with the web prefix is not fetched itself. It stands for a download by direct path
  // through the hosts, so without that path nothing is left to try, and a warning records the URL.
  auto webNoPath = direct;
  webNoPath.URL = std::string(WebMediaPrefix) + "/x";
  webNoPath.DirectPath.clear();
  auto nothing = direct;
  nothing.URL.clear();
  nothing.DirectPath.clear();
  // This message still has a working URL, so its refusal shows that the kind must be known before
  // a download starts: without a media type there is no way to derive the keys.
  auto unknown = direct;
  unknown.TypeName = "ContactMessage";
  const std::vector<Case> cases{
      {"WebURLWithoutPath", webNoPath, "no url present", &ErrNoURLPresent,
       "No direct path present in message containing web client media URL https://mmg.whatsapp.net/x"},
      {"Nothing", nothing, "no url present", &ErrNoURLPresent, ""},
      {"Sticker", Downloadable(proto::StickerMessage()), "no url present", &ErrNoURLPresent, ""},
      {"UnknownKind", unknown, "unknown media type 'ContactMessage'", &ErrUnknownMediaType, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cli->Download(c.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(is(r.error(), *c.sentinel));
    if (!c.warning.empty()) {
      EXPECT_TRUE(log->Has(log::Level::Warn, c.warning));
    }
  }
  // None of the four refusals sent a request: the count still includes just the direct download
  // made above.
  EXPECT_EQ(media->Requests().size(), requestsBefore + 1);
}

class MediaHostsTest : public MediaClientTest {
 public:
  void SetUp() override { Start(3); }
};

TEST_F(MediaHostsTest, NextHostAfterAFailureAndTheLastOnesErrorAtTheEnd) {
  const auto data = randomBytes(70, 10);
  auto msg = UploadForDownload(data);
  EXPECT_EQ(media->UploadRequests(0), 1u) << "only the first host takes uploads";
  EXPECT_EQ(media->UploadRequests(1) + media->UploadRequests(2), 0u);

  // Host 0 fails and host 1 answers, so host 2 must not be contacted. The failure is then visible
  // in the log alone, as the call itself succeeds.
  media->SetDownloadFault(0, {500});
  auto got = cli->Download(msg);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(media->DownloadRequests(0), 1u);
  EXPECT_EQ(media->DownloadRequests(1), 1u);
  EXPECT_EQ(media->DownloadRequests(2), 0u);
  EXPECT_TRUE(
      log->Has(log::Level::Warn,
               "Failed to download media: download failed with status code 500, trying with next host..."));

  // Host 0 still has its 500 from above, so now all three hosts fail, each with a different
  // status. That makes it possible to tell whose error is returned.
  media->SetDownloadFault(1, {404});
  media->SetDownloadFault(2, {410});
  got = cli->Download(msg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to download media from last host: download failed with status code 410");
  EXPECT_TRUE(is(got.error(), ErrMediaDownloadFailedWith410));
  // Errors from earlier hosts are logged and dropped, not chained. A caller that looks for a 404
  // finds it only if the last host said so.
  EXPECT_FALSE(is(got.error(), ErrMediaDownloadFailedWith404));
  // Counts run over both downloads: the first reached hosts 0 and 1, the second all three, giving
  // 2, 2 and 1.
  EXPECT_EQ(media->DownloadRequests(0), 2u);
  EXPECT_EQ(media->DownloadRequests(1), 2u);
  EXPECT_EQ(media->DownloadRequests(2), 1u);
}

TEST_F(MediaClientTest, NoHostsMeansNoBytesAndNoError) {
  svc->SetIQ("w:m", fakewa::IQAnswer::Result(std::vector<Node>{Node("media_conn", kConnAttrs)}));
  ASSERT_TRUE(Refresh(true));
  // Passes the values directly, with -1 for no length check. Neither 32-byte hash fits an empty
  // file, yet the call succeeds: with no host to ask, no blob is ever checked. Callers must be
  // ready for an empty result here, whereas an upload in the same state returns an error.
  auto got = cli->DownloadMediaWithPath("/v/x?a=1", Bytes(32, 1), Bytes(32, 2), kMediaKey, -1, MediaImage);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(MediaClientTest, RetryNotificationBecomesAnEventOrAWarning) {
  auto part = ClientInternals::Of(*cli).media;
  // An ASSERT inside this lambda leaves the lambda, not the test. Its gtest failure is still
  // recorded, and the checks that follow run regardless.
  auto handle = [&](Node n) {
    ASSERT_TRUE(cli->Io().RunAndWait(
        [part, n]() -> Task<Status> {
          // The handler returns no status, so its outcome has to be observed from outside, as an
          // event or as a log line.
          co_await part->handleMediaRetryNotification(n);
          co_return Ok();
        },
        10s));
  };
  handle(retryNotification({{"id", "M1"}, {"t", "1700000000"}},
                           {rmr({{"jid", kChat}, {"from_me", "1"}}), Node("error", {{"code", "2"}})}));
  {
    // The lock ends with this block. It must be free again before the next notification is
    // handled, because the event handler takes the same mutex.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !retries.empty(); }));
    EXPECT_EQ(retries[0].MessageID, "M1");
    ASSERT_TRUE(retries[0].Error);
    EXPECT_EQ(retries[0].Error->Code, 2);
  }
  handle(retryNotification({{"id", "M2"}, {"t", "1700000000"}}, {}));
  EXPECT_TRUE(
      log->WaitFor(log::Level::Warn,
                   "Failed to parse media retry notification: missing <rmr> element in retry notification"));
  std::lock_guard lock(mu);
  // The malformed notification left a warning and no second event, so the first one is still alone
  // in the list.
  EXPECT_EQ(retries.size(), 1u);
}

}  // namespace
}  // namespace zindle
