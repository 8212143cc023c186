// The SQL store and the in-memory store, driven by the same random operations, give the same
// answers; a divergence names the step and the seed that produced it.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "device_util.h"
#include "memory_store.h"

namespace zindle::store::sqlstore {
namespace {

using types::JID;

// The overloads flatten each result to text, so one string comparison covers every operation. A
// failure becomes plain "error": the stores must agree on whether a call fails, not on the
// message.
std::string show(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error"; }
std::string show(const Status& s) { return s ? "ok" : "error"; }
std::string show(const Result<std::optional<Bytes>>& r) {
  if (!r) return "error";
  // An absent value reads "none", while a stored empty one goes through HexEncode, so the two
  // cases stay apart.
  return *r ? HexEncode(**r) : "none";
}
std::string show(const Result<ContactInfo>& r) {
  if (!r) return "error";
  std::ostringstream o;
  o << r->Found << "|" << r->FirstName << "|" << r->FullName << "|" << r->PushName << "|" << r->BusinessName;
  return o.str();
}
std::string show(const Result<NameChange>& r) {
  return r ? std::to_string(r->Changed) + "|" + r->Previous : std::string("error");
}
std::string show(const Result<LocalChatSettings>& r) {
  if (!r) return "error";
  std::ostringstream o;
  // Raw clock ticks are printed, so a default TimePoint and a real time compare exactly, without
  // any formatting in between.
  o << r->Found << "|" << r->MutedUntil.time_since_epoch().count() << "|" << r->Pinned << "|" << r->Archived;
  return o.str();
}
std::string show(const Result<std::optional<PrivacyToken>>& r) {
  if (!r) return "error";
  if (!*r) return "none";
  return (*r)->User.String() + "|" + HexEncode((*r)->Token) + "|" +
         std::to_string((*r)->Timestamp.time_since_epoch().count());
}

// Each step draws one operation and its arguments, runs it on both stores and compares the texts.
// The state is kept across all 3000 steps, so a wrong write can also surface later, when a read
// meets it.
TEST(Differential, SQLAgreesWithMemory) {
  auto db = sqlite::DB::Open("file:differential?mode=memory&_foreign_keys=on");
  ASSERT_TRUE(db);
  auto container = Container::New(*db, "sqlite3", log::Noop());
  ASSERT_TRUE(container->Upgrade());
  auto dev = testing::SavePairedDevice(*container, types::NewADJID("6280", 0, 1));
  // One SQLStore object stands behind the device's store pointers, so casting Sessions gives
  // access to all operations. The device keeps the object alive while this reference is in use.
  AllStores& sql = *std::dynamic_pointer_cast<SQLStore>(dev->Sessions);
  memory::MemoryStore mem;

  const unsigned seed = 20261215;
  // The C++ standard fixes this engine's output for a given seed. The modulo in pick avoids the
  // library distributions, whose results may differ between implementations.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Small key spaces, so that operations keep meeting each other's rows.
  const std::vector<std::string> phones = {"621", "6212", "622"};
  // Nine addresses are possible. Since "621" is a prefix of "6212", deleting everything for 621
  // must leave 6212:0 alone.
  auto address = [&] { return phones[static_cast<std::size_t>(pick(3))] + ":" + std::to_string(pick(3)); };
  // About one in four is a device JID and the rest are plain user JIDs, so the same phone appears
  // in both forms and must be kept as separate keys where the stores do so.
  auto person = [&] {
    return pick(4) == 0 ? types::NewADJID(phones[static_cast<std::size_t>(pick(3))], 0, 2)
                        : types::NewJID(phones[static_cast<std::size_t>(pick(3))], types::DefaultUserServer);
  };
  auto name = [&] { return std::string(1, static_cast<char>('a' + pick(3))); };
  auto key = [&] {
    std::array<std::uint8_t, 32> k{};
    // With only two possible keys, a trust check meets matching and differing stored keys equally
    // often.
    k[0] = static_cast<std::uint8_t>(pick(2));
    return k;
  };
  auto when = [&] {
    // A third of the times are the default TimePoint; the others fall within five seconds, so
    // equal and older timestamps turn up often.
    return pick(3) == 0 ? TimePoint{} : TimePoint(std::chrono::seconds(1'700'000'000 + pick(5)));
  };

  for (int step = 0; step < 3000; ++step) {
    std::string op, a, b;
    // Values 0 to 15 have their own case and 16 lands in default. A new case needs a larger range
    // here, or it takes over the value that now reaches default.
    switch (pick(17)) {
      case 0: {
        // Random arguments are drawn once, before the calls, so that both stores get the same
        // ones. Drawing inside each call would feed them different data.
        auto addr = address();
        auto k = key();
        op = "PutIdentity " + addr;
        a = show(sql.PutIdentity(addr, k)), b = show(mem.PutIdentity(addr, k));
        break;
      }
      case 1: {
        auto addr = address();
        auto k = key();
        op = "IsTrustedIdentity " + addr;
        a = show(sql.IsTrustedIdentity(addr, k)), b = show(mem.IsTrustedIdentity(addr, k));
        break;
      }
      case 2: {
        auto p = phones[static_cast<std::size_t>(pick(3))];
        op = "DeleteAllIdentities " + p;
        a = show(sql.DeleteAllIdentities(p)), b = show(mem.DeleteAllIdentities(p));
        break;
      }
      case 3: {
        auto addr = address();
        op = "DeleteIdentity " + addr;
        a = show(sql.DeleteIdentity(addr)), b = show(mem.DeleteIdentity(addr));
        break;
      }
      case 4: {
        auto addr = address();
        // The length is 0, 1 or 2, so empty sessions are covered too. The fill is the step's low
        // byte: step 300 gives 44.
        Bytes s(static_cast<std::size_t>(pick(3)), static_cast<std::uint8_t>(step));
        op = "PutSession " + addr;
        a = show(sql.PutSession(addr, s)), b = show(mem.PutSession(addr, s));
        break;
      }
      case 5: {
        auto addr = address();
        op = "GetSession " + addr;
        // The stored value and the existence check are joined into one answer, so both must agree
        // with the other store.
        a = show(sql.GetSession(addr)) + show(sql.HasSession(addr));
        b = show(mem.GetSession(addr)) + show(mem.HasSession(addr));
        break;
      }
      case 6: {
        auto p = phones[static_cast<std::size_t>(pick(3))];
        op = "DeleteAllSessions " + p;
        a = show(sql.DeleteAllSessions(p)), b = show(mem.DeleteAllSessions(p));
        break;
      }
      case 7: {
        auto u = person();
        auto n = name();
        op = "PutPushName " + u.String() + " " + n;
        a = show(sql.PutPushName(u, n)), b = show(mem.PutPushName(u, n));
        break;
      }
      case 8: {
        auto u = person();
        auto n = name();
        op = "PutBusinessName " + u.String() + " " + n;
        a = show(sql.PutBusinessName(u, n)), b = show(mem.PutBusinessName(u, n));
        break;
      }
      case 9: {
        auto u = person();
        auto f = name(), g = name();
        op = "PutContactName " + u.String();
        a = show(sql.PutContactName(u, f, g)), b = show(mem.PutContactName(u, f, g));
        break;
      }
      case 10: {
        std::vector<ContactEntry> batch;
        // A batch has 0 to 3 entries, about one in five with an empty JID, and may name the same
        // person twice. Skipping and duplicate handling are thus compared as well.
        for (int i = pick(4); i > 0; --i) batch.push_back({pick(5) == 0 ? JID{} : person(), name(), name()});
        op = "PutAllContactNames";
        a = show(sql.PutAllContactNames(batch)), b = show(mem.PutAllContactNames(batch));
        break;
      }
      case 11: {
        auto u = person();
        op = "GetContact " + u.String();
        a = show(sql.GetContact(u)), b = show(mem.GetContact(u));
        break;
      }
      case 12: {
        auto all = sql.GetAllContacts();
        auto want = mem.GetAllContacts();
        op = "GetAllContacts";
        a = all ? std::to_string(all->size()) : "error";
        b = want ? std::to_string(want->size()) : "error";
        // Equal sizes can hide different contents, so the suffix makes the two texts unequal
        // whenever the maps differ.
        if (all && want && *all != *want) a += " (differ)";
        break;
      }
      case 13: {
        auto c = person();
        auto t = when();
        const int which = pick(3);
        op = "PutChatSetting " + std::to_string(which) + " " + c.String();
        const bool flag = pick(2) == 0;
        // The comma expression keeps both assignments under the one condition; split into two
        // statements, the second would run for every value of which.
        if (which == 0) a = show(sql.PutMutedUntil(c, t)), b = show(mem.PutMutedUntil(c, t));
        if (which == 1) a = show(sql.PutPinned(c, flag)), b = show(mem.PutPinned(c, flag));
        if (which == 2) a = show(sql.PutArchived(c, flag)), b = show(mem.PutArchived(c, flag));
        break;
      }
      case 14: {
        auto c = person();
        op = "GetChatSettings " + c.String();
        a = show(sql.GetChatSettings(c)), b = show(mem.GetChatSettings(c));
        break;
      }
      case 15: {
        auto c = person(), s = person();
        auto id = "ID" + std::to_string(pick(2));
        // The secret changes with the step while the keys repeat, so the read that follows shows
        // which secret each store keeps on a second write.
        Bytes secret{static_cast<std::uint8_t>(step)};
        op = "PutMessageSecret " + c.String() + " " + s.String() + " " + id;
        a = show(sql.PutMessageSecret(c, s, id, secret)) + show(sql.GetMessageSecret(c, s, id));
        b = show(mem.PutMessageSecret(c, s, id, secret)) + show(mem.GetMessageSecret(c, s, id));
        break;
      }
      default: {
        std::vector<PrivacyToken> tokens;
        for (int i = pick(3); i > 0; --i) {
          // The second byte is the position in the batch, so when one person occurs twice, the
          // read shows which of the two tokens was kept.
          tokens.push_back(
              {person(), Bytes{static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(i)}, when()});
        }
        // The reader is drawn separately from the batch, so the lookup may find a token from an
        // earlier step or none.
        auto u = person();
        op = "PutPrivacyTokens";
        a = show(sql.PutPrivacyTokens(tokens)) + show(sql.GetPrivacyToken(u));
        b = show(mem.PutPrivacyTokens(tokens)) + show(mem.GetPrivacyToken(u));
        break;
      }
    }
    // Stops at the first difference, because later steps would only repeat its consequences.
    ASSERT_EQ(a, b) << "step " << step << " (" << op << "), seed " << seed;
  }
}

}  // namespace
}  // namespace zindle::store::sqlstore
