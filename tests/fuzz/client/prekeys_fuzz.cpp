#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zindle/binary/codec.h"
#include "zindle/client/pairing/prekeys.h"

// The parsing of a prekey fetch answer: every "user" of the answer's list through the bundle
// parser, and every element found through the prekey parser. Whatever they accept must survive
// being written back in the wire form and read again unchanged.
//
// Input: a first byte of 0xFF builds a "user" element from the rest (lengths and contents of its
// fields chosen by the input, so that the accepting path is reached often); anything else is a
// device number byte followed by one encoded node.
namespace {

using namespace zindle;
using binary::Node;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  Bytes take(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = byte();
    return out;
  }
};

// A field of a length near the expected one (or of any length up to 80).
Node field(Reader& r, std::string tag, std::size_t want) {
  const std::uint8_t choice = r.byte();
  std::size_t len = want;
  if (choice & 0x80) len = choice & 0x7F;
  if (choice == 0x7F) return Node(std::move(tag), {}, std::string("text"));
  if (choice == 0x7E) return Node(std::move(tag));
  return Node(std::move(tag), {}, binary::SharedBytes(r.take(std::min<std::size_t>(len, 80))));
}

Node structuredUser(Reader& r) {
  const std::uint8_t flags = r.byte();
  std::vector<Node> material;
  if (!(flags & 0x01)) material.push_back(field(r, "identity", 32));
  if (!(flags & 0x02)) {
    material.push_back(Node("key", {}, std::vector<Node>{field(r, "id", 3), field(r, "value", 32)}));
  }
  if (!(flags & 0x04)) {
    std::vector<Node> s{field(r, "id", 3), field(r, "value", 32)};
    if (!(flags & 0x08)) s.push_back(field(r, "signature", 64));
    material.push_back(Node(flags & 0x40 ? "key" : "skey", {}, std::move(s)));
  }
  std::vector<Node> children{field(r, "registration", 4)};
  if (flags & 0x10) {
    children.push_back(Node("keys", {}, std::move(material)));
  } else {
    for (auto& m : material) children.push_back(std::move(m));
  }
  if (flags & 0x20) children.push_back(Node("error", {{"code", "404"}}));
  return Node("user", {}, std::move(children));
}

void checkPreKey(const Node& n) {
  auto k = nodeToPreKey(n);
  if (!k) return;
  if (k->KeyID > 0xFFFFFF) std::abort();
  if (n.Tag == "skey" && !k->Signature) std::abort();
  if (n.Tag != "skey" && k->Signature) std::abort();
  auto again = nodeToPreKey(preKeyToNode(*k));
  if (!again || again->KeyID != k->KeyID || again->Pub() != k->Pub() || again->Signature != k->Signature) {
    std::abort();
  }
}

void checkUser(std::uint32_t device, const Node& user) {
  auto b = nodeToPreKeyBundle(device, user);
  if (!b) return;
  if (b->DeviceID != device || !b->PreKeyID || !b->PreKeyPublic) std::abort();
  keys::PreKey oneTime;
  oneTime.KeyID = *b->PreKeyID;
  oneTime.KeyPair.Pub = *b->PreKeyPublic;
  keys::PreKey signedKey;
  signedKey.KeyID = b->SignedPreKeyID;
  signedKey.KeyPair.Pub = b->SignedPreKeyPublic;
  signedKey.Signature = b->SignedPreKeySignature;
  const std::uint32_t reg = b->RegistrationID;
  const std::uint8_t regBytes[4] = {static_cast<std::uint8_t>(reg >> 24),
                                    static_cast<std::uint8_t>(reg >> 16), static_cast<std::uint8_t>(reg >> 8),
                                    static_cast<std::uint8_t>(reg)};
  Node rebuilt("user", {},
               std::vector<Node>{
                   Node("registration", {}, binary::SharedBytes::Copy(regBytes)),
                   Node("keys", {},
                        std::vector<Node>{Node("identity", {}, binary::SharedBytes::Copy(b->IdentityKey)),
                                          preKeyToNode(oneTime), preKeyToNode(signedKey)})});
  auto again = nodeToPreKeyBundle(device, rebuilt);
  if (!again || again->RegistrationID != b->RegistrationID || again->PreKeyID != b->PreKeyID ||
      again->PreKeyPublic != b->PreKeyPublic || again->SignedPreKeyID != b->SignedPreKeyID ||
      again->SignedPreKeyPublic != b->SignedPreKeyPublic ||
      again->SignedPreKeySignature != b->SignedPreKeySignature || again->IdentityKey != b->IdentityKey) {
    std::abort();
  }
}

// Every element below `n`, to a bounded depth (the decoder already bounds nesting).
void walk(const Node& n, int depth) {
  checkPreKey(n);
  if (depth == 0) return;
  for (const auto& c : n.GetChildren()) walk(c, depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xFF) {
    Reader r{data + 1, size - 1};
    const auto device = r.byte();
    auto user = structuredUser(r);
    checkUser(device, user);
    walk(user, 3);
    return 0;
  }
  auto node = binary::Unmarshal(Bytes(data + 1, data + size));
  if (!node) return 0;
  const std::uint32_t device = data[0];
  // An answer holds its users in a list; a bare user or list is fed as well.
  auto [list, found] = node->GetOptionalChildByTag("list");
  const Node& holder = found ? list : *node;
  for (const auto& c : holder.GetChildren()) {
    if (c.Tag == "user") checkUser(device, c);
  }
  if (node->Tag == "user") checkUser(device, *node);
  walk(*node, 4);
  return 0;
}
