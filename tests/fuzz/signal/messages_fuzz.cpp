/*
 * Sends one input through the session and group message parsers, then through Bob's decryptors,
 * aborting when a check fails. The stores and their completed exchange are built on the first run
 * and shared by later ones, so the checks for unchanged records also keep runs independent of each
 * other.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "signal/memory_store.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"

// Outside bytes through every message parser and decryptor. A rejected message must leave the
// stored session and sender key exactly as they were.
namespace {

using namespace zindle;
using namespace zindle::signal;

struct World {
  testing::MemoryStore alice{1}, bob{2};
  const ProtocolAddress toBob{"bob", 1}, toAlice{"alice", 1};
  const SenderKeyName group{"g", ProtocolAddress{"alice", 1}};
  // Runs a whole exchange so that Bob holds both a session with Alice and her sender key; the at()
  // and begin() lookups below need those entries.
  World() {
    auto spk = bob.AddSignedPreKey(1);
    PreKeyBundle b{
        2, 1, 9, bob.AddPreKey(9).KeyPair.Pub, 1, spk.KeyPair.Pub, spk.Signature, bob.Identity().Pub};
    if (!SessionBuilder(alice.Stores(), toBob).ProcessBundle(b)) std::abort();
    auto m = SessionCipher(alice.Stores(), toBob).Encrypt(ToBytes("hello")).value();
    if (!SessionCipher(bob.Stores(), toAlice).DecryptPreKey(m.Serialized)) std::abort();
    auto d = GroupSessionBuilder(alice).Create(group).value();
    if (!GroupSessionBuilder(bob).Process(group, d)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  ByteView in(data, size);

  // Fields are compared, not bytes, so an input encoded differently from Serialize's output can
  // still pass.
  if (auto m = SenderKeyDistributionMessage::Parse(in)) {
    auto again = SenderKeyDistributionMessage::Parse(m->Serialize());
    if (!again || again->ID != m->ID || again->ChainKey != m->ChainKey ||
        again->SigningKey != m->SigningKey) {
      std::abort();
    }
  }
  (void)SignalMessage::Parse(in);
  (void)PreKeySignalMessage::Parse(in);
  (void)SenderKeyMessage::Parse(in);

  // Copied rather than referenced, because the comparison below needs the bytes as they stood
  // before decrypting.
  const Bytes session = w.bob.RawSessions().at(w.toAlice.String());
  SessionCipher bob(w.bob.Stores(), w.toAlice);
  if (bob.Decrypt(in).has_value() || bob.DecryptPreKey(in).has_value()) std::abort();  // no forgeries
  if (w.bob.RawSessions().at(w.toAlice.String()) != session) std::abort();

  const Bytes senderKey = w.bob.RawSenderKeys().begin()->second;
  if (GroupCipher(w.bob, w.group).Decrypt(in).has_value()) std::abort();
  if (w.bob.RawSenderKeys().begin()->second != senderKey) std::abort();
  return 0;
}
