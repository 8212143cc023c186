/*
 * Checks the behaviour expected of a store through parameterized tests on two stores, s and other,
 * that stand for separate devices. Most tests write through s, read the result back, then look
 * through other to show that data is kept per device. Calls go through must(), which turns an
 * error into a test failure and an exception; only the test of MACs without a version row inspects
 * a raw result. Inside a test the calls build on one another, so their order matters. The last
 * test replaces hand-picked cases with random steps compared against plain maps.
 */
#include "store_suite.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "zindle/types/jid.h"
#include "zindle/util/keys/keys.h"

namespace zindle::store::testing {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Optional;
using types::JID;

// All 32 bytes get the same value, so keys with different fills always differ and a test can refer
// to a key by one number.
std::array<std::uint8_t, 32> key32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return k;
}
Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }
Bytes mac(std::uint8_t fill) { return Bytes(32, fill); }
JID user(std::string u) { return types::NewJID(std::move(u), types::DefaultUserServer); }

// Takes the value out of a Result. The expectation alone would record the failure and carry on to
// read a missing value, so the throw is what stops the test. An ASSERT macro won't do here, since
// it needs a function that returns void.
template <class T>
T must(Result<T> r) {
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // Result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) throw std::runtime_error("store call failed");
  return std::move(*r);
}
void must(Status st) {
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  if (!st) throw std::runtime_error("store call failed");
}

// Keeps the input order, so comparing with range() checks the order of the store's answer as well
// as its numbers.
std::vector<std::uint32_t> ids(const std::vector<keys::PreKey>& pks) {
  std::vector<std::uint32_t> out;
  for (const auto& pk : pks) out.push_back(pk.KeyID);
  return out;
}
// Both ends are included: range(6, 35) gives 30 numbers. The upper end must be below the largest
// uint32, as i <= to would otherwise always hold.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// The trust rule: unknown is trusted, the stored key is trusted, any other key is not.
TEST_P(StoreSuite, IdentityTrust) {
  const auto a = key32(0xA1), b = key32(0xB2);
  EXPECT_TRUE(must(s->IsTrustedIdentity("111:1", a)));
  must(s->PutIdentity("111:1", a));
  EXPECT_TRUE(must(s->IsTrustedIdentity("111:1", a)));
  EXPECT_FALSE(must(s->IsTrustedIdentity("111:1", b)));
  // Key b was just refused for s. It is trusted here only because the second device has nothing
  // stored for this address.
  EXPECT_TRUE(must(other->IsTrustedIdentity("111:1", b))) << "identity leaked to another device";

  must(s->PutIdentity("111:1", b));  // replaces
  EXPECT_TRUE(must(s->IsTrustedIdentity("111:1", b)));
  EXPECT_FALSE(must(s->IsTrustedIdentity("111:1", a)));

  must(s->DeleteIdentity("111:1"));
  // Key a was refused a moment ago, so trusting it again shows that the delete brought the address
  // back to unknown.
  EXPECT_TRUE(must(s->IsTrustedIdentity("111:1", a)));
}

// A missing session reads as nullopt, not as an error. A second put overwrites the first, and
// HasSession must agree with GetSession throughout.
TEST_P(StoreSuite, SessionsRoundTrip) {
  EXPECT_EQ(must(s->GetSession("222:3")), std::nullopt);
  EXPECT_FALSE(must(s->HasSession("222:3")));
  must(s->PutSession("222:3", bytes({1, 2, 3})));
  EXPECT_THAT(must(s->GetSession("222:3")), Optional(bytes({1, 2, 3})));
  EXPECT_TRUE(must(s->HasSession("222:3")));
  EXPECT_FALSE(must(other->HasSession("222:3"))) << "session leaked to another device";

  must(s->PutSession("222:3", bytes({9})));
  EXPECT_THAT(must(s->GetSession("222:3")), Optional(bytes({9})));
  must(s->DeleteSession("222:3"));
  EXPECT_FALSE(must(s->HasSession("222:3")));
}

// Deleting "all of a phone" removes exactly the addresses "<phone>:<n>".
TEST_P(StoreSuite, DeleteAllByPhone) {
  struct Case {
    const char* address;
    bool removed;
  };
  // The addresses that stay each rule out a loose match: "5551:0" a prefix without its colon,
  // "55:0" a shorter phone, "555_1:0" other text before the colon, "1555:0" a match in the middle,
  // and "555" an address with no colon at all.
  const Case cases[] = {
      {"555:0", true},    {"555:12", true},  {"5551:0", false}, {"55:0", false},
      {"555_1:0", false}, {"1555:0", false}, {"555", false},
  };
  for (const auto& c : cases) {
    must(s->PutIdentity(c.address, key32(1)));
    must(s->PutSession(c.address, bytes({1})));
  }
  // The same address on the second device must survive the deletes made through s.
  must(other->PutIdentity("555:0", key32(1)));
  must(other->PutSession("555:0", bytes({1})));

  must(s->DeleteAllIdentities("555"));
  must(s->DeleteAllSessions("555"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A removed identity no longer blocks another key.
    EXPECT_EQ(must(s->IsTrustedIdentity(c.address, key32(2))), c.removed);
    EXPECT_EQ(must(s->HasSession(c.address)), !c.removed);
  }
  // key32(1) must still be stored here, so a different key is refused.
  EXPECT_FALSE(must(other->IsTrustedIdentity("555:0", key32(2))));
  EXPECT_TRUE(must(other->HasSession("555:0")));
}

TEST_P(StoreSuite, PreKeysNumberedAndMarkedUploaded) {
  auto first = must(s->GetOrGenPreKeys(50));
  EXPECT_EQ(ids(first), range(1, 50));
  EXPECT_EQ(must(s->UploadedPreKeyCount()), 0);
  // Asking again gives the same keys, not new ones.
  auto again = must(s->GetOrGenPreKeys(50));
  ASSERT_EQ(ids(again), range(1, 50));
  // Index 17 holds key 18. Equal private halves show that the stored key came back, not a new one
  // under the same number.
  EXPECT_EQ(again[17].Priv(), first[17].Priv());

  must(s->MarkPreKeysAsUploaded(50));
  EXPECT_EQ(must(s->UploadedPreKeyCount()), 50);
  // Uploaded keys are no longer offered. With 1 to 50 marked, nothing is pending, so 50 new keys
  // are made from 51 on.
  EXPECT_EQ(ids(must(s->GetOrGenPreKeys(50))), range(51, 100));
  EXPECT_EQ(must(other->UploadedPreKeyCount()), 0);
  EXPECT_EQ(ids(must(other->GetOrGenPreKeys(2))), range(1, 2)) << "numbering is per device";
}

// Twenty keys with five uploaded leave 15 pending. A request for 30 returns those 15 and makes 15
// more, numbered 21 to 35.
TEST_P(StoreSuite, PreKeysTopUpAfterExistingOnes) {
  auto existing = must(s->GetOrGenPreKeys(20));
  must(s->MarkPreKeysAsUploaded(5));
  // 6..20 are still pending; the rest continue after the highest number, uploaded or not.
  auto got = must(s->GetOrGenPreKeys(30));
  EXPECT_EQ(ids(got), range(6, 35));
  // got[0] is key 6, which sat at index 5 of the first batch.
  EXPECT_EQ(got[0].Priv(), existing[5].Priv());
}

TEST_P(StoreSuite, PreKeyLookupAndRemoval) {
  auto pks = must(s->GetOrGenPreKeys(3));
  auto one = must(s->GenOnePreKey());
  // The single key is numbered after the three pending ones. It alone counts as uploaded, because
  // keys 1 to 3 were never marked.
  EXPECT_EQ(one.KeyID, 4u);
  EXPECT_EQ(must(s->UploadedPreKeyCount()), 1) << "GenOnePreKey stores the key as uploaded";

  auto got = must(s->GetPreKey(2));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->KeyID, 2u);
  EXPECT_EQ(got->Priv(), pks[1].Priv());
  EXPECT_EQ(got->Pub(), pks[1].Pub());
  // Deriving the public half again from the loaded private half shows that the two belong
  // together.
  EXPECT_EQ(got->Pub(), keys::NewKeyPairFromPrivateKey(got->Priv()).Pub);

  must(s->RemovePreKey(2));
  EXPECT_EQ(must(s->GetPreKey(2)), std::nullopt);
  EXPECT_EQ(must(s->GetPreKey(99)), std::nullopt);
  // Key 1 still exists for s, so finding nothing here shows that lookup is per device too.
  EXPECT_EQ(must(other->GetPreKey(1)), std::nullopt);
}

TEST_P(StoreSuite, SenderKeysKeyedByGroupAndSender) {
  EXPECT_EQ(must(s->GetSenderKey("g1@g.us", "111:1")), std::nullopt);
  // The second and third puts each change one part of the group and sender pair, so they must make
  // entries of their own. The fourth repeats the first pair and may overwrite only that value.
  must(s->PutSenderKey("g1@g.us", "111:1", bytes({1})));
  must(s->PutSenderKey("g1@g.us", "111:2", bytes({2})));
  must(s->PutSenderKey("g2@g.us", "111:1", bytes({3})));
  must(s->PutSenderKey("g1@g.us", "111:1", bytes({4})));
  EXPECT_THAT(must(s->GetSenderKey("g1@g.us", "111:1")), Optional(bytes({4})));
  EXPECT_THAT(must(s->GetSenderKey("g1@g.us", "111:2")), Optional(bytes({2})));
  EXPECT_THAT(must(s->GetSenderKey("g2@g.us", "111:1")), Optional(bytes({3})));
  EXPECT_EQ(must(other->GetSenderKey("g1@g.us", "111:1")), std::nullopt);
}

TEST_P(StoreSuite, AppStateSyncKeysOnlyNewerReplace) {
  const Bytes id1 = bytes({0, 1}), id2 = bytes({0, 2});
  EXPECT_EQ(must(s->GetLatestAppStateSyncKeyID()), std::nullopt);
  EXPECT_EQ(must(s->GetAppStateSyncKey(id1)), std::nullopt);

  const AppStateSyncKey base{bytes({1}), bytes({0xF1}), 100};
  must(s->PutAppStateSyncKey(id1, base));
  struct Case {
    std::int64_t timestamp;
    bool replaces;
  };
  // The stored timestamp is 100. An older 99 and an equal 100 must leave base in place, and 101
  // replaces it. The replacing case has to come last, because the others expect base to be still
  // there.
  for (auto c : {Case{99, false}, Case{100, false}, Case{101, true}}) {
    SCOPED_TRACE(c.timestamp);
    const AppStateSyncKey next{bytes({2}), bytes({0xF2}), c.timestamp};
    must(s->PutAppStateSyncKey(id1, next));
    EXPECT_THAT(must(s->GetAppStateSyncKey(id1)), Optional(c.replaces ? next : base));
  }
  EXPECT_THAT(must(s->GetLatestAppStateSyncKeyID()), Optional(id1));
  // id1 now carries timestamp 101, so id2 with 500 is the newer key and becomes the latest.
  must(s->PutAppStateSyncKey(id2, {bytes({3}), bytes({0xF3}), 500}));
  EXPECT_THAT(must(s->GetLatestAppStateSyncKeyID()), Optional(id2));
  EXPECT_EQ(must(other->GetLatestAppStateSyncKeyID()), std::nullopt);
}

TEST_P(StoreSuite, AppStateVersionsAndMACs) {
  // A name without a stored version reads as the default value, not as an error.
  EXPECT_EQ(must(s->GetAppStateVersion("regular")), AppStateVersion{});
  AppStateHash h{};
  // Two marks far apart in the hash would reveal a value that was cut short or shifted.
  h[0] = 7;
  h[127] = 9;
  must(s->PutAppStateVersion("regular", 3, h));
  EXPECT_EQ(must(s->GetAppStateVersion("regular")), (AppStateVersion{3, h}));
  EXPECT_EQ(must(other->GetAppStateVersion("regular")), AppStateVersion{});

  const std::vector<AppStateMutationMAC> v3 = {{mac(1), mac(0x31)}, {mac(2), mac(0x32)}};
  must(s->PutAppStateMutationMACs("regular", 3, v3));
  // The version row is raised to 4 before the MACs of version 4 are written, since MACs are
  // refused without their version row. The MACs of version 3 must outlive this change.
  must(s->PutAppStateVersion("regular", 4, h));
  const std::vector<AppStateMutationMAC> v4 = {{mac(1), mac(0x41)}};
  must(s->PutAppStateMutationMACs("regular", 4, v4));
  // Version 5 has no row, yet an empty list must still succeed.
  must(s->PutAppStateMutationMACs("regular", 5, {}));  // nothing to write

  // The highest version's value wins.
  EXPECT_THAT(must(s->GetAppStateMutationMAC("regular", mac(1))), Optional(mac(0x41)));
  // mac(2) was not written again at version 4, so its value from version 3 is still the answer.
  EXPECT_THAT(must(s->GetAppStateMutationMAC("regular", mac(2))), Optional(mac(0x32)));
  EXPECT_EQ(must(s->GetAppStateMutationMAC("critical", mac(1))), std::nullopt);

  const std::vector<Bytes> gone = {mac(1)};
  // mac(1) has values at versions 3 and 4. If only the higher one were deleted, 0x31 would show up
  // again.
  must(s->DeleteAppStateMutationMACs("regular", gone));
  must(s->DeleteAppStateMutationMACs("regular", {}));
  EXPECT_EQ(must(s->GetAppStateMutationMAC("regular", mac(1))), std::nullopt) << "all versions go";
  EXPECT_THAT(must(s->GetAppStateMutationMAC("regular", mac(2))), Optional(mac(0x32)));

  must(s->DeleteAppStateVersion("regular"));
  EXPECT_EQ(must(s->GetAppStateVersion("regular")), AppStateVersion{});
  EXPECT_EQ(must(s->GetAppStateMutationMAC("regular", mac(2))), std::nullopt) << "MACs go with the version";
}

// The failure is expected, so the result is checked directly; must() would throw. The read
// afterwards shows that the refused MAC left nothing behind.
TEST_P(StoreSuite, AppStateMACsNeedTheirVersionRow) {
  const std::vector<AppStateMutationMAC> macs = {{mac(1), mac(2)}};
  EXPECT_FALSE(s->PutAppStateMutationMACs("regular", 1, macs).has_value());
  EXPECT_EQ(must(s->GetAppStateMutationMAC("regular", mac(1))), std::nullopt);
}

TEST_P(StoreSuite, NameSettersAnswerWhetherTheyChanged) {
  const JID alice = user("6281111");
  struct Step {
    const char* what;  // "push" or "business"
    const char* name;
    NameChange want;
  };
  // The steps run in order on one contact. The second part of the answer is the former name,
  // filled in only on a change: repeating "Alice" gives an empty string, while moving on to "Ali"
  // gives "Alice".
  const Step steps[] = {
      {"push", "", {false, ""}},          // equals the empty default: nothing written
      {"push", "Alice", {true, ""}},      //
      {"push", "Alice", {false, ""}},     // unchanged
      {"push", "Ali", {true, "Alice"}},   //
      {"business", "Shop", {true, ""}},   // the two names are independent
      {"business", "Shop", {false, ""}},  //
      {"business", "", {true, "Shop"}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.what) + " " + st.name);
    auto got = std::string(st.what) == "push" ? must(s->PutPushName(alice, st.name))
                                              : must(s->PutBusinessName(alice, st.name));
    EXPECT_EQ(got, st.want);
  }
  // The last step cleared the business name, and the push name "Ali" must be untouched by that.
  EXPECT_EQ(must(s->GetContact(alice)), (ContactInfo{true, "", "", "Ali", ""}));
  EXPECT_EQ(must(other->GetContact(alice)), ContactInfo{});
}

TEST_P(StoreSuite, ContactNames) {
  const JID bob = user("6282222"), carol = user("6283333"), dave = user("6284444");
  EXPECT_EQ(must(s->GetContact(bob)), ContactInfo{});
  must(s->PutPushName(bob, "bobby"));
  // Setting the contact names must leave the push name stored just before in place.
  must(s->PutContactName(bob, "Bob", "Bob Builder"));
  EXPECT_EQ(must(s->GetContact(bob)), (ContactInfo{true, "Bob", "Bob Builder", "bobby", ""}));

  const std::vector<ContactEntry> batch = {
      {carol, "Carol", "Carol One"},
      {types::JID{}, "Nobody", "No Server"},  // skipped
      {carol, "Carol2", "Carol Two"},         // the first of a JID counts
      {bob, "Robert", "Robert Builder"},      // updates names, keeps the push name
  };
  must(s->PutAllContactNames(batch));
  must(s->PutAllContactNames({}));

  auto all = must(s->GetAllContacts());
  // Only bob and carol count, as the entry without a server was skipped. The size is checked
  // before the lookups because indexing a map adds a missing key.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[carol], (ContactInfo{true, "Carol", "Carol One", "", ""}));
  EXPECT_EQ(all[bob], (ContactInfo{true, "Robert", "Robert Builder", "bobby", ""}));
  EXPECT_EQ(must(s->GetContact(carol)), all[carol]);
  // Nothing was written for dave, neither alone nor in the batch.
  EXPECT_EQ(must(s->GetContact(dave)).Found, false);
  EXPECT_TRUE(must(other->GetAllContacts()).empty());
}

TEST_P(StoreSuite, ChatSettingsEachFieldIndependent) {
  const JID chat = types::NewJID("120363000000000001", types::GroupServer);
  EXPECT_EQ(must(s->GetChatSettings(chat)), LocalChatSettings{});

  // The extra 750 ms show that the mute time is kept in whole seconds: it reads back as
  // 1'700'000'000 exactly.
  const TimePoint when = std::chrono::sys_seconds{seconds{1'700'000'000}} + std::chrono::milliseconds{750};
  must(s->PutPinned(chat, true));
  must(s->PutMutedUntil(chat, when));
  must(s->PutArchived(chat, true));
  auto got = must(s->GetChatSettings(chat));
  EXPECT_EQ(got, (LocalChatSettings{true, std::chrono::floor<seconds>(when), true, true}));

  must(s->PutPinned(chat, false));
  // A default TimePoint clears the mute and reads back as the same default. The chat stays found
  // and archived, since neither call touches those fields.
  must(s->PutMutedUntil(chat, TimePoint{}));
  got = must(s->GetChatSettings(chat));
  EXPECT_EQ(got, (LocalChatSettings{true, TimePoint{}, false, true}));
  EXPECT_FALSE(must(other->GetChatSettings(chat)).Found);
}

TEST_P(StoreSuite, MessageSecretsFirstOneKept) {
  const JID chat = user("6285555"), sender = user("6286666");
  const JID senderDevice = types::NewADJID("6286666", 0, 7);
  EXPECT_EQ(must(s->GetMessageSecret(chat, sender, "3EB0AA")), std::nullopt);
  // The device JID and the plain JID lead to the same entry, so the second put finds a secret
  // already there and must not replace it.
  must(s->PutMessageSecret(chat, senderDevice, "3EB0AA", bytes({1})));
  must(s->PutMessageSecret(chat, sender, "3EB0AA", bytes({2})));
  // Stored and found under the sender's non-device JID.
  EXPECT_THAT(must(s->GetMessageSecret(chat, sender, "3EB0AA")), Optional(bytes({1})));
  EXPECT_THAT(must(s->GetMessageSecret(chat, types::NewADJID("6286666", 0, 3), "3EB0AA")),
              Optional(bytes({1})));

  // The last entry swaps chat and sender under the same message id, which must give a separate
  // secret and not collide with the one before.
  const std::vector<MessageSecretInsert> batch = {
      {chat, sender, "3EB0AA", bytes({3})},  // kept: already stored
      {chat, sender, "3EB0BB", bytes({4})},
      {sender, chat, "3EB0BB", bytes({5})},
  };
  must(s->PutMessageSecrets(batch));
  EXPECT_THAT(must(s->GetMessageSecret(chat, sender, "3EB0AA")), Optional(bytes({1})));
  EXPECT_THAT(must(s->GetMessageSecret(chat, sender, "3EB0BB")), Optional(bytes({4})));
  EXPECT_THAT(must(s->GetMessageSecret(sender, chat, "3EB0BB")), Optional(bytes({5})));
  EXPECT_EQ(must(other->GetMessageSecret(chat, sender, "3EB0AA")), std::nullopt);
}

TEST_P(StoreSuite, PrivacyTokensReplacedPerUser) {
  const JID a = user("6287777");
  EXPECT_EQ(must(s->GetPrivacyToken(a)), std::nullopt);
  // The 900 ms are dropped on storing, so the expected time is t1 rounded down to the second.
  const TimePoint t1 = std::chrono::sys_seconds{seconds{1'600'000'000}} + std::chrono::milliseconds{900};
  const TimePoint t2 = std::chrono::sys_seconds{seconds{1'600'000'500}};
  const std::vector<PrivacyToken> first = {{types::NewADJID("6287777", 0, 2), bytes({1}), t1},
                                           {user("6288888"), bytes({2}), t1}};
  must(s->PutPrivacyTokens(first));
  // Stored under one device JID and asked for with another, the token comes back with the plain
  // user JID.
  EXPECT_THAT(must(s->GetPrivacyToken(types::NewADJID("6287777", 0, 5))),
              Optional(PrivacyToken{a, bytes({1}), std::chrono::floor<seconds>(t1)}));

  // This batch names one user only. That token is replaced, while the one for the other user must
  // stay as it was.
  const std::vector<PrivacyToken> second = {{a, bytes({3}), t2}};
  must(s->PutPrivacyTokens(second));
  EXPECT_THAT(must(s->GetPrivacyToken(a)), Optional(PrivacyToken{a, bytes({3}), t2}));
  EXPECT_THAT(must(s->GetPrivacyToken(user("6288888"))),
              Optional(PrivacyToken{user("6288888"), bytes({2}), std::chrono::floor<seconds>(t1)}));
  EXPECT_EQ(must(other->GetPrivacyToken(a)), std::nullopt);
}

// Random operations on sessions and identities against a plain map: the prefix deletes and
// replacements must agree with the model after every step.
TEST_P(StoreSuite, SessionsAndIdentitiesMatchAModel) {
  // Three phones are prefixes of one another, and the "_1" suffixes put other text between phone
  // and colon. A delete for "62" must therefore spare "621:0" and "62_1:0".
  const char* const phones[] = {"62", "621", "6211", "7"};
  const char* const suffixes[] = {":0", ":1", ":12", "_1:0", "_1:3"};
  std::map<std::string, Bytes> sessions;
  std::map<std::string, std::uint8_t> identities;
  // The fixed seed gives the same steps on each run, so a failure can be repeated from its step
  // number.
  std::mt19937 rng(20240611);
  auto pick = [&](auto& arr) -> decltype(auto) { return arr[rng() % std::size(arr)]; };

  for (int step = 0; step < 400; ++step) {
    const std::string phone = pick(phones);
    const std::string addr = phone + pick(suffixes);
    // Values run from 0 to 3, which leaves key 9 free for the trust check below.
    const auto value = static_cast<std::uint8_t>(rng() % 4);
    SCOPED_TRACE(::testing::Message() << "step " << step << " on " << addr);
    switch (rng() % 6) {
      case 0:
        must(s->PutSession(addr, Bytes{value, 1}));
        sessions[addr] = Bytes{value, 1};
        break;
      case 1:
        must(s->DeleteSession(addr));
        sessions.erase(addr);
        break;
      case 2:
        must(s->DeleteAllSessions(phone));
        // The model states the rule in full: the phone and then a colon, at the start of the
        // address.
        std::erase_if(sessions, [&](const auto& kv) { return kv.first.starts_with(phone + ":"); });
        break;
      case 3:
        must(s->PutIdentity(addr, key32(value)));
        identities[addr] = value;
        break;
      case 4:
        must(s->DeleteIdentity(addr));
        identities.erase(addr);
        break;
      default:
        must(s->DeleteAllIdentities(phone));
        std::erase_if(identities, [&](const auto& kv) { return kv.first.starts_with(phone + ":"); });
        break;
    }
    // All 20 addresses are compared after each step, not just the one used, so a delete that
    // reaches too far is caught at the step that caused it.
    for (const char* p : phones) {
      for (const char* suf : suffixes) {
        const std::string a = std::string(p) + suf;
        auto it = sessions.find(a);
        ASSERT_EQ(must(s->GetSession(a)),
                  it == sessions.end() ? std::nullopt : std::optional<Bytes>(it->second))
            << a;
        // Trust tells only whether some key is stored, so this compares presence and not which key
        // it is.
        auto id = identities.find(a);
        // Key 9 is never stored, so it is trusted exactly when nothing is stored.
        ASSERT_EQ(must(s->IsTrustedIdentity(a, key32(9))), id == identities.end()) << a;
      }
    }
  }
}

}  // namespace
}  // namespace zindle::store::testing
