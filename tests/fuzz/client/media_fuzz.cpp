#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zindle/binary/codec.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/media/media.h"

// The outside bytes of the media side: the server's media connection answer, the media-retry
// notification and a downloaded blob. Input: a first byte choosing the reader, then
//   0: an encoded node, read as a media connection answer ("media_conn" itself is put inside an
//      answer, so its attributes and hosts are reached often);
//   1: an encoded node, read as a media-retry notification;
//   2: texts cut from the rest at each 0x00, put into a well-formed answer and notification
//      (ttl, auth, host names, ids, times, flags), so the attribute readers see hostile values;
//   3: a ciphertext, given its right MAC, to check and decrypt under a fixed key, with an expected
//      length from its first byte.
namespace {

using namespace zindle;
using binary::Node;

void check(bool ok) {
  if (!ok) std::abort();
}

void mediaConn(const Node& resp) {
  static auto log = log::Noop();
  const auto now = Clock::TimePoint(std::chrono::hours(1));
  auto r = parseMediaConn(resp, now, *log);
  if (!r) return;
  check(r->FetchedAt == now);
  // Whatever TTL came, the answer neither expires before it was fetched nor overflows.
  check(r->Expiry() >= now);
  check(resp.GetChildren().front().Tag == "media_conn");
}

void retry(const Node& n) {
  auto r = parseMediaRetryNotification(n);
  if (!r) return;
  check(!r->MessageID.empty() || n.Attrs.contains("id"));
  if (r->Error) check(r->Ciphertext.empty() && r->IV.empty());
}

std::vector<std::string> texts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode == 0 || mode == 1) {
    auto node = binary::Unmarshal(Bytes(data, data + size));
    if (!node) return 0;
    if (mode == 1) {
      retry(*node);
    } else if (node->Tag == "media_conn") {
      mediaConn(Node("iq", {}, std::vector<Node>{*node}));
    } else {
      mediaConn(*node);
    }
    return 0;
  }
  if (mode == 2) {
    auto t = texts(data, size);
    auto at = [&](std::size_t i) { return i < t.size() ? t[i] : std::string(); };
    std::vector<Node> hosts;
    for (std::size_t i = 4; i < t.size() && i < 8; ++i)
      hosts.emplace_back("host", binary::AttrMap{{"hostname", t[i]}});
    mediaConn(Node(
        "iq", {},
        std::vector<Node>{Node("media_conn",
                               {{"auth", at(0)}, {"ttl", at(1)}, {"auth_ttl", at(2)}, {"max_buckets", at(3)}},
                               std::move(hosts))}));
    std::vector<Node> children{
        Node("rmr", {{"jid", types::NewJID(at(2), types::DefaultUserServer)}, {"from_me", at(3)}})};
    if (at(4) == "e") {
      children.emplace_back("error", binary::AttrMap{{"code", at(5)}});
    } else {
      children.emplace_back("encrypt", binary::AttrMap{},
                            std::vector<Node>{Node("enc_p", {}, binary::SharedBytes(ToBytes(at(5)))),
                                              Node("enc_iv", {}, binary::SharedBytes(ToBytes(at(6))))});
    }
    retry(Node("notification", {{"id", at(0)}, {"t", at(1)}}, std::move(children)));
    return 0;
  }
  // The MAC is made right, so the length and padding rules behind it are reached.
  static const Bytes key(32, 7);
  static const auto keys = *getMediaKeys(key, MediaDocument);
  const std::int64_t expected = size > 0 && data[0] != 0xFF ? data[0] : -1;
  Bytes signedPart = Concat(keys.IV, ByteView(data, size));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), keys.MACKey.data(), static_cast<int>(keys.MACKey.size()), signedPart.data(),
       signedPart.size(), mac, &macLength);
  Bytes blob = Concat(ByteView(data, size), ByteView(mac, mediaMACLength));
  auto plain = decryptMedia(blob, key, MediaDocument, expected, {});
  if (plain) {
    check(size % 16 == 0 && plain->size() <= size);
    check(expected == -1 || plain->size() == static_cast<std::size_t>(expected));
  } else if (size > 0) {
    // The MAC made above is the one the client expects.
    check(!is(plain.error(), ErrInvalidMediaHMAC));
  }
  return 0;
}
