/*
 * Tests the Signal callbacks of Device, first against stores that fail on demand and then between
 * two complete devices. In the first part a callback goes from Device to FlakyStores, which counts
 * it and then either fails or passes it on to a MemoryStore; tests reach past it through inner to
 * prepare or inspect data. One table of callbacks drives the retry, logging and missing-store
 * tests, so these cover the same set. In the second part devices saved in one MemoryContainer
 * exchange real encrypted messages, and their stores are checked between the steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "capture_log.h"
#include "memory_store.h"
#include "zindle/signal/errors.h"
#include "zindle/signal/session.h"
#include "zindle/store/address.h"
#include "zindle/store/device.h"

namespace zindle::store {
namespace {

using testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A named constant, so the retry test can recognise this very error with is() after it has passed
// through Device.
const Error ErrDiskFull{"disk full"};

// The four stores the Signal callbacks use, failing the next `failures` calls before passing
// them on to an in-memory store.
class FlakyStores final : public IdentityStore,
                          public SessionStore,
                          public PreKeyStore,
                          public SenderKeyStore {
 public:
  // With 0, calls go straight through. It counts down by one per failed call, so a value of 2
  // makes the third call succeed.
  int failures = 0;
  // Counts failed calls too, which lets a test read the number of tries from it.
  int calls = 0;
  // Calls made directly on inner neither count nor fail, so setup and checks do not disturb the
  // two counters.
  memory::MemoryStore inner;

  Status DeleteAllIdentities(std::string_view p) override {
    return pass([&] { return inner.DeleteAllIdentities(p); });
  }
  Status DeleteIdentity(std::string_view a) override {
    return pass([&] { return inner.DeleteIdentity(a); });
  }
  Result<bool> IsTrustedIdentity(std::string_view a, IdentityKeyView k) override {
    return pass([&] { return inner.IsTrustedIdentity(a, k); });
  }
  Status PutIdentity(std::string_view a, IdentityKeyView k) override {
    return pass([&] { return inner.PutIdentity(a, k); });
  }
  Status DeleteAllSessions(std::string_view p) override {
    return pass([&] { return inner.DeleteAllSessions(p); });
  }
  Status DeleteSession(std::string_view a) override {
    return pass([&] { return inner.DeleteSession(a); });
  }
  Result<std::optional<Bytes>> GetSession(std::string_view a) override {
    return pass([&] { return inner.GetSession(a); });
  }
  Result<bool> HasSession(std::string_view a) override {
    return pass([&] { return inner.HasSession(a); });
  }
  Status PutSession(std::string_view a, ByteView s) override {
    return pass([&] { return inner.PutSession(a, s); });
  }
  Result<keys::PreKey> GenOnePreKey() override {
    return pass([&] { return inner.GenOnePreKey(); });
  }
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(std::uint32_t n) override {
    return pass([&] { return inner.GetOrGenPreKeys(n); });
  }
  Result<std::optional<keys::PreKey>> GetPreKey(std::uint32_t id) override {
    return pass([&] { return inner.GetPreKey(id); });
  }
  Status MarkPreKeysAsUploaded(std::uint32_t id) override {
    return pass([&] { return inner.MarkPreKeysAsUploaded(id); });
  }
  Status RemovePreKey(std::uint32_t id) override {
    return pass([&] { return inner.RemovePreKey(id); });
  }
  Result<int> UploadedPreKeyCount() override {
    return pass([&] { return inner.UploadedPreKeyCount(); });
  }
  Result<std::optional<Bytes>> GetSenderKey(std::string_view g, std::string_view u) override {
    return pass([&] { return inner.GetSenderKey(g, u); });
  }
  Status PutSenderKey(std::string_view g, std::string_view u, ByteView r) override {
    return pass([&] { return inner.PutSenderKey(g, u, r); });
  }

 private:
  // Every override goes through here. The return type is that of the wrapped call, so one helper
  // serves Status and the various Result types; the error converts to each of them.
  template <class F>
  auto pass(F&& f) -> decltype(f()) {
    ++calls;
    if (failures > 0) {
      // Returns without running f, so a failed call leaves the inner store unchanged.
      --failures;
      return ErrDiskFull;
    }
    return f();
  }
};

class SignalStoreTest : public ::testing::Test {
 protected:
  // One FlakyStores object fills four store pointers, so a single pair of counters covers
  // whichever store a callback uses. The signed prekey gets number 1, on which
  // SignedPreKeyOnlyUnderItsOwnNumber relies.
  void SetUp() override {
    d = std::make_shared<Device>();
    d->IdentityKey = keys::NewKeyPair();
    d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
    d->RegistrationID = 4242;
    d->Log = log;
    d->Identities = flaky;
    d->Sessions = flaky;
    d->PreKeys = flaky;
    d->SenderKeys = flaky;
  }

  // The field values are arbitrary; what matters is that the record is not empty, so a round trip
  // has something to lose.
  static signal::SessionRecord someSession() {
    signal::SessionRecord rec;
    signal::SessionState st;
    st.RemoteIdentity.fill(0x22);
    st.RootKey.fill(0x33);
    st.RemoteRegistrationID = 77;
    rec.Promote(st);
    return rec;
  }
  // Like someSession, this gives a non-empty record with recognisable fields for the round trip.
  static signal::SenderKeyRecord someSenderKey() {
    signal::SenderKeyRecord rec;
    signal::SenderKeyState st;
    st.KeyID = 9;
    st.Chain.Index = 3;
    st.SigningPub.fill(0x44);
    rec.AddState(st);
    return rec;
  }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<FlakyStores> flaky = std::make_shared<FlakyStores>();
  std::shared_ptr<Device> d;
  // Its text form is "6281:3", the key the tests use when they look into the inner store.
  const signal::ProtocolAddress bob{"6281", 3};
  const signal::SenderKeyName group{"120363@g.us", {"6282", 1}};
};

TEST_F(SignalStoreTest, OwnIdentityAndRegistration) {
  EXPECT_EQ(d->GetIdentityKeyPair(), d->IdentityKey);
  EXPECT_EQ(d->GetLocalRegistrationId(), 4242u);
}

// The inner store answers these calls with success and no value, which Device must tell apart from
// an error.
TEST_F(SignalStoreTest, MissingRecordsGiveNewEmptyOnes) {
  EXPECT_TRUE(d->LoadSession(bob).IsEmpty());
  EXPECT_TRUE(d->LoadSenderKey(group).IsEmpty());
  EXPECT_FALSE(d->ContainsSession(bob));
  EXPECT_EQ(d->LoadPreKey(5), std::nullopt);
  EXPECT_THAT(log->Lines(), IsEmpty()) << "a missing record is not a failure";
}

TEST_F(SignalStoreTest, RecordsRoundTripUnderAddressTexts) {
  const auto session = someSession();
  d->StoreSession(bob, session);
  // Looks in the store under the literal text. A wrong address format used for both storing and
  // loading would still pass the round trip below, but not this.
  EXPECT_TRUE(*flaky->inner.HasSession("6281:3"));
  EXPECT_TRUE(d->ContainsSession(bob));
  EXPECT_EQ(d->LoadSession(bob).Serialize(), session.Serialize());

  const auto sk = someSenderKey();
  d->StoreSenderKey(group, sk);
  EXPECT_TRUE(flaky->inner.GetSenderKey("120363@g.us", "6282:1")->has_value());
  EXPECT_EQ(d->LoadSenderKey(group).Serialize(), sk.Serialize());
}

// Writes two malformed records past the callbacks, then expects empty records in their place and
// one error line per load.
TEST_F(SignalStoreTest, UnreadableRecordsAreLoggedAndReplaced) {
  ASSERT_TRUE(flaky->inner.PutSession("6281:3", Bytes{0xFF, 0x01}).has_value());
  ASSERT_TRUE(flaky->inner.PutSenderKey("120363@g.us", "6282:1", Bytes{0xFF, 0x01}).has_value());
  EXPECT_TRUE(d->LoadSession(bob).IsEmpty());
  EXPECT_TRUE(d->LoadSenderKey(group).IsEmpty());
  auto lines = log->Lines();
  // An ASSERT, because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, log::Level::Error);
  // Compares just the start, since the reason after the colon comes from the parser and is not
  // part of this check.
  EXPECT_THAT(lines[0].second, ::testing::StartsWith("Failed to deserialize session with 6281:3: "));
  EXPECT_THAT(lines[1].second,
              ::testing::StartsWith("Failed to deserialize sender key from 6282:1 for 120363@g.us: "));
}

// An address without a saved key trusts whatever key is offered, and after SaveIdentity only the
// saved one. The record belongs to a full address, so saving for 6281:3 decides nothing for
// 6281:4.
TEST_F(SignalStoreTest, TrustRule) {
  signal::PublicKey a, b;
  a.fill(0xA);
  b.fill(0xB);
  EXPECT_TRUE(d->IsTrustedIdentity(bob, a)) << "first contact";
  d->SaveIdentity(bob, a);
  EXPECT_TRUE(d->IsTrustedIdentity(bob, a));
  EXPECT_FALSE(d->IsTrustedIdentity(bob, b));
  EXPECT_TRUE(d->IsTrustedIdentity({"6281", 4}, b)) << "another device of the same user";
}

TEST_F(SignalStoreTest, PreKeysFromTheStore) {
  // The store is new, so the generated IDs are 1 and 2, and stored[1] is the key with ID 2.
  auto stored = *flaky->inner.GetOrGenPreKeys(2);
  auto got = d->LoadPreKey(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 2u);
  EXPECT_EQ(got->KeyPair, stored[1].KeyPair);
  d->RemovePreKey(2);
  EXPECT_EQ(d->LoadPreKey(2), std::nullopt);
  EXPECT_TRUE(d->LoadPreKey(1).has_value());
}

TEST_F(SignalStoreTest, SignedPreKeyOnlyUnderItsOwnNumber) {
  // 0x1000001 is 2^24 + 1, whose low 24 bits are 1. An implementation that cut IDs to 24 bits
  // would wrongly find the key under it.
  for (std::uint32_t id : {0u, 2u, 0x1000001u}) EXPECT_EQ(d->LoadSignedPreKey(id), std::nullopt) << id;
  auto got = d->LoadSignedPreKey(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 1u);
  EXPECT_EQ(got->KeyPair, d->SignedPreKey.KeyPair);
  EXPECT_EQ(got->Signature, *d->SignedPreKey.Signature);
  EXPECT_EQ(got->Timestamp, 0u);
}

// Every callback that reaches a store: its action text, and what it answers when it gives up.
struct Callback {
  const char* name;
  // Turns answers of different types into text so that one table can hold them; callbacks without
  // an answer give "-".
  std::function<std::string(Device&)> call;  // a short rendering of the answer
  // Used twice: as the action passed to the error hook, and after "Failed to " in the log line.
  const char* action;
  // For the two Load callbacks that return records, "true" means the record is empty, not that
  // loading worked.
  const char* fallback;
};

std::string yesNo(bool b) { return b ? "true" : "false"; }

// Arguments are fixed here because the action texts contain them: ID 7, 6281:3 and 6282:1. A new
// callback needs a matching action and fallback, and the tests that loop over the table then cover
// it.
const Callback kCallbacks[] = {
    {"SaveIdentity",
     [](Device& d) {
       d.SaveIdentity({"6281", 3}, signal::PublicKey{});
       return std::string("-");
     },
     "save identity of 6281:3", "-"},
    {"IsTrustedIdentity",
     [](Device& d) {
       return yesNo(d.IsTrustedIdentity({"6281", 3}, signal::PublicKey{}));
     },
     "check if 6281:3's identity is trusted", "false"},
    {"LoadPreKey", [](Device& d) { return yesNo(d.LoadPreKey(7).has_value()); }, "load prekey 7", "false"},
    {"RemovePreKey",
     [](Device& d) {
       d.RemovePreKey(7);
       return std::string("-");
     },
     "remove prekey 7", "-"},
    {"LoadSession",
     [](Device& d) {
       return yesNo(d.LoadSession({"6281", 3}).IsEmpty());
     },
     "load session with 6281:3", "true"},
    {"StoreSession",
     [](Device& d) {
       d.StoreSession({"6281", 3}, {});
       return std::string("-");
     },
     "store session with 6281:3", "-"},
    {"ContainsSession",
     [](Device& d) {
       return yesNo(d.ContainsSession({"6281", 3}));
     },
     "store has session for 6281:3", "false"},
    {"StoreSenderKey",
     [](Device& d) {
       d.StoreSenderKey({"g@g.us", {"6282", 1}}, {});
       return std::string("-");
     },
     "store sender key from 6282:1", "-"},
    {"LoadSenderKey",
     [](Device& d) {
       return yesNo(d.LoadSenderKey({"g@g.us", {"6282", 1}}).IsEmpty());
     },
     "load sender key from 6282:1 for g@g.us", "true"},
};

// With a hook installed, the hook decides about retries and nothing is logged, even when the
// callback gives up.
TEST_F(SignalStoreTest, StoreErrorsRetriedThroughTheHookThenGivenUp) {
  std::vector<std::pair<std::string, int>> asked;
  d->DatabaseErrorHandler = [&](Device& dev, std::string_view action, int attempt, const Error& err) {
    EXPECT_EQ(&dev, d.get());
    EXPECT_TRUE(is(err, ErrDiskFull));
    asked.emplace_back(std::string(action), attempt);
    // Attempts count from 0: 0 and 1 ask for another try and 2 ends it, which makes three store
    // calls.
    return attempt < 2;  // three tries in all
  };
  for (const auto& cb : kCallbacks) {
    SCOPED_TRACE(cb.name);
    // Two failures: the third try goes through.
    asked.clear();
    // Both counters are set again for each round, because the failing round below leaves 997 of
    // its 1000 failures unused.
    flaky->calls = 0;
    flaky->failures = 2;
    cb.call(*d);
    EXPECT_EQ(flaky->calls, 3);
    // Asked just twice, after the two failures; the successful third try does not reach the hook.
    EXPECT_THAT(asked, ElementsAre(Pair(cb.action, 0), Pair(cb.action, 1)));

    // Failing for good: asked three times, then the fallback.
    asked.clear();
    flaky->calls = 0;
    // Any number above the three tries would do; it stands for a store that does not recover.
    flaky->failures = 1000;
    EXPECT_EQ(cb.call(*d), cb.fallback);
    EXPECT_EQ(flaky->calls, 3);
    EXPECT_THAT(asked, ElementsAre(Pair(cb.action, 0), Pair(cb.action, 1), Pair(cb.action, 2)));
  }
  EXPECT_THAT(log->Lines(), IsEmpty());
}

// No hook means no retry: one store call, one error line, then the fallback. For the first table
// entry the line reads "Failed to save identity of 6281:3: disk full".
TEST_F(SignalStoreTest, WithoutHookOneFailureIsLoggedAndGivenUp) {
  for (const auto& cb : kCallbacks) {
    SCOPED_TRACE(cb.name);
    flaky->calls = 0;
    flaky->failures = 1000;
    // The log keeps growing over the loop, so each callback is measured against the size before it
    // ran.
    const auto before = log->Lines().size();
    EXPECT_EQ(cb.call(*d), cb.fallback);
    EXPECT_EQ(flaky->calls, 1);
    auto lines = log->Lines();
    // Also makes sure there is a line for back() to return.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(),
              std::make_pair(log::Level::Error, std::string("Failed to ") + cb.action + ": disk full"));
  }
}

// The bare device skips what SetUp does for d, so its store pointers are unset. Callbacks must
// then give the same fallbacks as with a failing store.
TEST_F(SignalStoreTest, DeviceWithoutStoresGivesUpInsteadOfCrashing) {
  auto bare = std::make_shared<Device>();
  bare->Log = log;
  for (const auto& cb : kCallbacks) {
    SCOPED_TRACE(cb.name);
    EXPECT_EQ(cb.call(*bare), cb.fallback);
  }
  // One line per callback, nine for the present table. The fixture's log starts empty, and d is
  // not used in this test.
  EXPECT_EQ(log->Lines().size(), std::size(kCallbacks));
}

// These callbacks must throw instead of giving a fallback, even though the stores behind d are
// working.
TEST_F(SignalStoreTest, UnsupportedCallbacksAreProgrammingErrors) {
  const std::function<void()> calls[] = {
      [&] { d->StorePreKey(1, {}); },           [&] { d->ContainsPreKey(1); },
      [&] { d->GetSubDeviceSessions("6281"); }, [&] { d->DeleteSession(bob); },
      [&] { d->DeleteAllSessions("6281"); },    [&] { d->LoadSignedPreKeys(); },
      [&] { d->StoreSignedPreKey(1, {}); },     [&] { d->ContainsSignedPreKey(1); },
      [&] { d->RemoveSignedPreKey(1); },
  };
  for (const auto& c : calls) EXPECT_THROW(c(), std::logic_error);
}

// The device number follows the colon, with 0 when the JID has none. A non-zero second argument to
// NewADJID is added after an underscore, so ("6281", 1, 2) becomes "6281_1:2".
TEST(AddressTextTest, FromJIDs) {
  struct Case {
    types::JID jid;
    const char* text;
  };
  const Case cases[] = {
      {types::NewADJID("6281", 0, 0), "6281:0"},
      {types::NewADJID("6281", 0, 12), "6281:12"},
      {types::NewADJID("6281", 1, 2), "6281_1:2"},
      {types::NewJID("6281", types::DefaultUserServer), "6281:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressText(c.jid), c.text) << c.jid;

  // The group keeps its server in the name, while the sender is reduced to the short address text.
  auto name = SenderKeyNameOf(types::NewJID("120363", types::GroupServer), types::NewADJID("6282", 0, 4));
  EXPECT_EQ(name.GroupID, "120363@g.us");
  EXPECT_EQ(name.Sender.String(), "6282:4");
}

}  // namespace
}  // namespace zindle::store

namespace zindle::store {
namespace {

// Two linked devices whose Signal sessions live in their stores, end to end through the library.
class DeviceSessionTest : public ::testing::Test {
 protected:
  // Builds a device with fresh keys and saves it in the shared container. The registration ID is
  // the numeric user part, so 111 for aliceID.
  std::shared_ptr<Device> makeDevice(const types::JID& id) {
    auto d = std::make_shared<Device>();
    d->IdentityKey = keys::NewKeyPair();
    d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
    d->RegistrationID = static_cast<std::uint32_t>(id.UserInt());
    // Container and ID have to be set before Save: the container refuses a device without an ID,
    // and the save is what attaches the stores the tests use.
    d->Container = container;
    d->SetID(id);
    // An EXPECT, since ASSERT macros need a function that returns void.
    EXPECT_TRUE(d->Save().has_value());
    return d;
  }
  // Gathers what another device needs to open a session with d. The one-time prekey is not marked
  // as uploaded, so a second call for the same device offers the same key again as long as it has
  // not been removed.
  static signal::PreKeyBundle bundleOf(Device& d) {
    auto pk = (*d.PreKeys->GetOrGenPreKeys(1))[0];
    signal::PreKeyBundle b;
    b.RegistrationID = d.RegistrationID;
    b.DeviceID = d.ID()->Device;
    b.PreKeyID = pk.KeyID;
    b.PreKeyPublic = pk.Pub();
    b.SignedPreKeyID = d.SignedPreKey.KeyID;
    b.SignedPreKeyPublic = d.SignedPreKey.Pub();
    b.SignedPreKeySignature = *d.SignedPreKey.Signature;
    b.IdentityKey = d.IdentityKey.Pub;
    return b;
  }

  // Shared by the devices of a test, and keeps a separate store for each device ID.
  std::shared_ptr<memory::MemoryContainer> container = std::make_shared<memory::MemoryContainer>();
  const types::JID aliceID = types::NewADJID("111", 0, 1);
  const types::JID bobID = types::NewADJID("222", 0, 2);
};

// Follows one session through both stores: Alice builds it from Bob's bundle, Bob builds his side
// from her first message, and his reply travels back over it.
TEST_F(DeviceSessionTest, SessionLivesInTheStores) {
  auto alice = makeDevice(aliceID), bob = makeDevice(bobID);
  // Kept in a variable because its prekey ID is needed again after decryption.
  const auto bundle = bundleOf(*bob);
  ASSERT_TRUE(
      signal::SessionBuilder(alice->SignalStores(), SignalAddress(bobID)).ProcessBundle(bundle).has_value());
  EXPECT_TRUE(*alice->Sessions->HasSession("222:2"));
  // An address with no saved identity would trust any key, so refusing a random one shows that
  // Alice stored Bob's.
  EXPECT_FALSE(*alice->Identities->IsTrustedIdentity("222:2", keys::NewKeyPair().Pub)) << "identity saved";

  signal::SessionCipher toBob(alice->SignalStores(), SignalAddress(bobID));
  auto first = toBob.Encrypt(ToBytes("hello"));
  ASSERT_TRUE(first.has_value());
  // The first message has to carry the prekey data, because Bob has no session with Alice yet.
  EXPECT_EQ(first->EncType(), "pkmsg");

  signal::SessionCipher toAlice(bob->SignalStores(), SignalAddress(aliceID));
  // Creates Bob's session as a side effect, which the checks on his stores below look for.
  auto plain = toAlice.DecryptPreKey(first->Serialized);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(AsChars(*plain), "hello");
  EXPECT_EQ(*bob->PreKeys->GetPreKey(*bundle.PreKeyID), std::nullopt) << "the one-time prekey is used up";
  EXPECT_TRUE(*bob->Sessions->HasSession("111:1"));

  auto reply = toAlice.Encrypt(ToBytes("hi"));
  ASSERT_TRUE(reply.has_value());
  // Bob's session came out of Alice's message, so his reply is an ordinary message without prekey
  // data.
  EXPECT_EQ(reply->EncType(), "msg");
  auto back = toBob.Decrypt(reply->Serialized);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(AsChars(*back), "hi");
}

// The same address comes back with another identity key. Alice must refuse the new bundle, keep
// what she has, and accept it once she has deleted the old identity and session.
TEST_F(DeviceSessionTest, ChangedIdentityIsRefusedUntilForgotten) {
  auto alice = makeDevice(aliceID), bob = makeDevice(bobID);
  ASSERT_TRUE(signal::SessionBuilder(alice->SignalStores(), SignalAddress(bobID))
                  .ProcessBundle(bundleOf(*bob))
                  .has_value());

  // Bob re-registers the same device number with a new identity.
  ASSERT_TRUE(bob->Delete().has_value());
  auto newBob = makeDevice(bobID);
  auto st =
      signal::SessionBuilder(alice->SignalStores(), SignalAddress(bobID)).ProcessBundle(bundleOf(*newBob));
  // Must be an ASSERT, because st.error() below is valid only if the call failed.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), signal::ErrUntrustedIdentity));
  // Reads the key from the old Device object, which stays alive through its shared pointer after
  // Delete.
  EXPECT_TRUE(*alice->Identities->IsTrustedIdentity("222:2", bob->IdentityKey.Pub)) << "old identity kept";

  // What the sender does on that error: forget identity and session, then build anew.
  ASSERT_TRUE(alice->Identities->DeleteIdentity("222:2").has_value());
  ASSERT_TRUE(alice->Sessions->DeleteSession("222:2").has_value());
  // Uses newBob's bundle a second time. The refused attempt worked on Alice's stores and not on
  // his, so his prekey is still there and is offered again.
  EXPECT_TRUE(signal::SessionBuilder(alice->SignalStores(), SignalAddress(bobID))
                  .ProcessBundle(bundleOf(*newBob))
                  .has_value());
  EXPECT_TRUE(*alice->Identities->IsTrustedIdentity("222:2", newBob->IdentityKey.Pub));
}

}  // namespace
}  // namespace zindle::store
