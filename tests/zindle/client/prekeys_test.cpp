// One-time prekeys: their wire form, bundle parsing, the upload after login and its rate limit,
// and bundle fetches, against the fake service's key server (whose signature checks and Signal
// peers are the independent library).
#include "zindle/client/pairing/prekeys.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "memory_store.h"
#include "signal/peer/peer.h"
#include "socket/test_support.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/service.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using fakewa::KeyServer;
using socket::testing::CaptureLog;
using Op = KeyServer::Op;

// Two overloads share this name: two numbers give a run of one repeated byte, while a braced list
// or a Bytes is wrapped as it is. So bytesOf(2, 0) is two zero bytes and bytesOf({0x00, 0x2A}) is
// the two bytes listed.
binary::SharedBytes bytesOf(std::size_t n, std::uint8_t fill) { return binary::SharedBytes(Bytes(n, fill)); }
binary::SharedBytes bytesOf(Bytes b) { return binary::SharedBytes(std::move(b)); }
Node bytesNode(std::string tag, binary::SharedBytes b) { return Node(std::move(tag), {}, std::move(b)); }
Node parent(std::string tag, std::vector<Node> children) {
  return Node(std::move(tag), {}, std::move(children));
}

// Content that is not bytes comes back empty instead of as a null pointer. A comparison with the
// expected bytes then fails with a readable diff, but text content and empty bytes look the same
// here.
Bytes contentOf(const Node& n) {
  const auto* b = n.ContentBytes();
  return b == nullptr ? Bytes{} : b->ToBytes();
}

// Keeps the order of the children, so comparing the result with a list checks their sequence as
// well as their presence.
std::vector<std::string> tagsOf(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

// --- The wire form of a key --------------------------------------------------------------------

TEST(PreKeyNode, NumberTravelsAsItsLowThreeBytesAndParsesBack) {
  // The number is written as three bytes, highest first: 42 becomes 00 00 2A. 0xFF010203 has a
  // fourth byte that does not fit, so it goes out as 01 02 03, just like 0x010203.
  struct Case {
    std::uint32_t id;
    Bytes wire;
  };
  for (const auto& c : {Case{0x010203, {0x01, 0x02, 0x03}}, Case{0xFF010203, {0x01, 0x02, 0x03}},
                        Case{42, {0x00, 0x00, 0x2A}}, Case{0xFFFFFF, {0xFF, 0xFF, 0xFF}}}) {
    SCOPED_TRACE(c.id);
    for (bool sign : {false, true}) {
      auto key = keys::NewPreKey(c.id);
      // The signing pair is made on the spot and dropped again. The test compares signature bytes
      // and does not verify them, so it does not matter whose key signed.
      if (sign) key = keys::NewKeyPair().CreateSignedPreKey(c.id);
      auto n = preKeyToNode(key);
      EXPECT_EQ(n.Tag, sign ? "skey" : "key");
      const std::vector<std::string> tags = sign ? std::vector<std::string>{"id", "value", "signature"}
                                                 : std::vector<std::string>{"id", "value"};
      EXPECT_EQ(tagsOf(n), tags);
      EXPECT_EQ(contentOf(n.GetChildByTag("id")), c.wire);
      // The key is copied into a Bytes because contentOf() returns one, and gtest compares the two
      // byte by byte.
      EXPECT_EQ(contentOf(n.GetChildByTag("value")), Bytes(key.Pub().begin(), key.Pub().end()));
      auto back = nodeToPreKey(n);
      ASSERT_TRUE(back) << back.error().Message();
      // The top byte is lost on the wire, so 0xFF010203 must come back as 0x010203. Comparing with
      // the unmasked number would fail for that case.
      EXPECT_EQ(back->KeyID, c.id & 0xFFFFFF);
      EXPECT_EQ(back->Pub(), key.Pub());
      // This compares optionals: a plain key must come back with no signature, and a signed one
      // with the same 64 bytes.
      EXPECT_EQ(back->Signature, key.Signature);
      EXPECT_EQ(back->Priv(), curve25519::Key{}) << "a received key has no private half";
    }
  }
  // A batch keeps its order.
  std::vector<keys::PreKey> batch{keys::NewPreKey(3), keys::NewPreKey(1), keys::NewPreKey(2)};
  // The numbers 3, 1, 2 are deliberately unsorted here, so a conversion that sorted by number
  // would fail the loop below.
  auto nodes = preKeysToNodes(batch);
  ASSERT_EQ(nodes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto k = nodeToPreKey(nodes[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->KeyID, batch[i].KeyID);
    EXPECT_EQ(k->Pub(), batch[i].Pub());
  }
}

TEST(PreKeyNode, ParsingRefusesMalformedElementsWithTheirTexts) {
  // These three well-formed children are shared by the cases below. A refused case leaves one out
  // or swaps one for a malformed node, so the expected text points at that single defect.
  const auto id = bytesNode("id", bytesOf({0x00, 0x00, 0x2A}));
  const auto value = bytesNode("value", bytesOf(32, 7));
  const auto sig = bytesNode("signature", bytesOf(64, 9));
  struct Case {
    std::string name;
    Node node;
    std::string error;  // empty: parses, as number 42
    // Tells whether the parsed key must carry a signature. It is read for the cases that parse and
    // stays false unless a case sets it.
    bool signature = false;
  };
  const std::vector<Case> cases{
      {"Key", parent("key", {id, value}), ""},
      {"SignedKey", parent("skey", {id, value, sig}), "", true},
      // A plain key's signature is not even looked at, whatever it holds.
      {"KeyWithSignatureChild", parent("key", {id, value, Node("signature", {}, std::string("junk"))}), ""},
      {"NoChildren", Node("key"), "prekey node doesn't contain ID tag"},
      {"NoID", parent("key", {value}), "prekey node doesn't contain ID tag"},
      {"IDText", parent("key", {Node("id", {}, std::string("abc")), value}),
       "prekey ID has unexpected content (string)"},
      {"IDEmpty", parent("key", {Node("id"), value}), "prekey ID has unexpected content (<nil>)"},
      {"IDNodes", parent("key", {parent("id", {Node("x")}), value}),
       "prekey ID has unexpected content ([]binary.Node)"},
      {"IDTwoBytes", parent("key", {bytesNode("id", bytesOf({0x00, 0x2A})), value}),
       "prekey ID has unexpected number of bytes (2, expected 3)"},
      {"IDFourBytes", parent("key", {bytesNode("id", bytesOf({0x00, 0x00, 0x00, 0x2A})), value}),
       "prekey ID has unexpected number of bytes (4, expected 3)"},
      {"NoValue", parent("key", {id}), "prekey node doesn't contain value tag"},
      {"ValueText", parent("key", {id, Node("value", {}, std::string("v"))}),
       "prekey value has unexpected content (string)"},
      {"ValueShort", parent("key", {id, bytesNode("value", bytesOf(31, 1))}),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {"SignedWithoutSignature", parent("skey", {id, value}), "prekey node doesn't contain signature tag"},
      {"SignatureText", parent("skey", {id, value, Node("signature", {}, std::string("s"))}),
       "prekey signature has unexpected content (string)"},
      {"SignatureLong", parent("skey", {id, value, bytesNode("signature", bytesOf(65, 1))}),
       "prekey signature has unexpected number of bytes (65, expected 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = nodeToPreKey(c.node);
    // An empty error text marks a case that must parse. The others stop at the continue, because a
    // failed result holds no key for the checks further down to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->KeyID, 42u);
    // Matches the 32 bytes of 7 in the shared value node, which shows that the public key was
    // taken from that child unchanged.
    curve25519::Key sevens;
    sevens.fill(7);
    EXPECT_EQ(r->Pub(), sevens);
    EXPECT_EQ(r->Signature.has_value(), c.signature);
  }
}

// --- Bundles -----------------------------------------------------------------------------------

// A <user> as the service answers it, with the key material in <keys> or directly inside.
Node userNode(bool inKeys, std::vector<Node> material, Bytes registration = {0x01, 0x02, 0x03, 0x04}) {
  // The registration sits directly under the user in both shapes; the flag moves only the key
  // material. The bytes can be replaced, so a case can give it a wrong length.
  std::vector<Node> children{bytesNode("registration", bytesOf(std::move(registration)))};
  if (inKeys) {
    children.push_back(parent("keys", std::move(material)));
  } else {
    for (auto& m : material) children.push_back(std::move(m));
  }
  return Node("user", {{"jid", types::NewADJID("555", 0, 3)}}, std::move(children));
}

TEST(PreKeyBundle, ParsesWithOrWithoutKeysAndRefusesMalformedAnswers) {
  const auto identity = keys::NewKeyPair();
  // The one-time key, the signed key and the registration have different numbers, so a parser that
  // mixed up two of the fields would be caught.
  const auto oneTime = keys::NewPreKey(0x00ABCD);
  const auto signedKey = identity.CreateSignedPreKey(0x000102);
  const auto identityNode = bytesNode("identity", binary::SharedBytes::Copy(identity.Pub));
  const std::vector<Node> good{identityNode, preKeyToNode(oneTime), preKeyToNode(signedKey)};

  // The same three nodes go through both shapes and must give the same bundle.
  for (bool inKeys : {true, false}) {
    SCOPED_TRACE(inKeys ? "in keys" : "directly in user");
    auto b = nodeToPreKeyBundle(3, userNode(inKeys, good));
    ASSERT_TRUE(b) << b.error().Message();
    // The four registration bytes 01 02 03 04 are read highest first, which gives 0x01020304.
    EXPECT_EQ(b->RegistrationID, 0x01020304u);
    // The device number comes from the first argument of the call, the 3 passed in above.
    EXPECT_EQ(b->DeviceID, 3u);
    EXPECT_EQ(b->PreKeyID, 0x00ABCDu);
    EXPECT_EQ(b->PreKeyPublic, oneTime.Pub());
    EXPECT_EQ(b->SignedPreKeyID, 0x000102u);
    EXPECT_EQ(b->SignedPreKeyPublic, signedKey.Pub());
    EXPECT_EQ(b->SignedPreKeySignature, *signedKey.Signature);
    EXPECT_EQ(b->IdentityKey, identity.Pub);
  }

  // Copies the good material minus the nodes with this tag. The original list is left alone, so
  // the cases cannot affect each other.
  auto without = [&](std::string_view tag) {
    std::vector<Node> out;
    for (const auto& n : good) {
      if (n.Tag != tag) out.push_back(n);
    }
    return out;
  };
  // Drops the nodes with this tag and appends the new one at the end. With a tag that is not in
  // the list, such as "x", nothing is dropped and the call simply adds a node.
  auto replaced = [&](std::string_view tag, Node with) {
    auto out = without(tag);
    out.push_back(std::move(with));
    return out;
  };
  // Renaming a plain key node gives a skey with a valid number and value but no signature, so the
  // signature is the one thing the parser can complain about.
  auto unsignedSkey = preKeyToNode(oneTime);
  unsignedSkey.Tag = "skey";
  struct Case {
    std::string name;
    Node user;
    std::string error;
  };
  const std::vector<Case> cases{
      {"ErrorChild",
       Node("user", {{"jid", types::NewADJID("555", 0, 3)}},
            std::vector<Node>{Node("error", {{"code", "404"}, {"text", "item-not-found"}})}),
       R"(got error getting prekeys: <error code="404" text="item-not-found"/>)"},
      // Even beside a complete bundle, an error child wins.
      {"ErrorBesideBundle",
       [&] {
         auto u = userNode(true, good);
         // The error goes in as one more child of the user, after the registration and the keys.
         // std::get would throw if the content were not a list of nodes, which userNode() makes
         // sure it is.
         std::get<std::vector<Node>>(u.Content).push_back(Node("error", {{"code", "500"}}));
         return u;
       }(),
       R"(got error getting prekeys: <error code="500"/>)"},
      {"RegistrationShort", userNode(true, good, {0x01, 0x02, 0x03}), "invalid registration ID in prekey response"},
      {"RegistrationMissing",
       Node("user", {}, std::vector<Node>{parent("keys", good)}),
       "invalid registration ID in prekey response"},
      {"RegistrationInsideKeysOnly",
       Node("user", {}, std::vector<Node>{parent("keys", replaced("x", bytesNode("registration", bytesOf(4, 1))))}),
       "invalid registration ID in prekey response"},
      {"IdentityLong", userNode(true, replaced("identity", bytesNode("identity", bytesOf(33, 5)))),
       "invalid identity key in prekey response"},
      {"IdentityMissing", userNode(false, without("identity")), "invalid identity key in prekey response"},
      // With <keys> present, material beside it does not count.
      {"IdentityBesideKeys",
       [&] {
         auto u = userNode(true, without("identity"));
         // The identity lands next to <keys>, not in it. The bundle would be complete if the
         // parser looked in both places, so the refusal shows that it reads one of them.
         std::get<std::vector<Node>>(u.Content).push_back(identityNode);
         return u;
       }(),
       "invalid identity key in prekey response"},
      {"PreKeyMissing", userNode(true, without("key")),
       "invalid prekey in prekey response: prekey node doesn't contain ID tag"},
      {"PreKeyBadID", userNode(false, replaced("key", parent("key", {bytesNode("id", bytesOf(2, 0))}))),
       "invalid prekey in prekey response: prekey ID has unexpected number of bytes (2, expected 3)"},
      {"SignedPreKeyMissing", userNode(true, without("skey")),
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"SignedPreKeyUnsigned", userNode(true, replaced("skey", unsignedSkey)),
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
  };
  // A missing key or skey is expected to give the same text as a node without an ID, the one
  // nodeToPreKey() returns for a key with no children. The prefix in front tells which of the two
  // keys was meant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = nodeToPreKeyBundle(3, c.user);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.error);
  }
}

// --- Against the key server ---------------------------------------------------------------------

const types::JID kDeviceJID = types::NewADJID("123", 0, 7);

// A paired device with an empty prekey table, a client on a manual clock, and the fake service
// with its key server.
class PreKeyClientTest : public ::testing::Test {
 public:
  // Builds the world in the order its parts need: the device gets its keys and its name before it
  // is saved, the service learns the device before anything connects, and the key server is
  // attached to a service that exists. The handler is added last but still before LogIn(), so the
  // first Connected cannot be missed.
  PreKeyClientTest() {
    container = std::make_shared<store::memory::MemoryContainer>();
    device = std::make_shared<store::Device>();
    device->NoiseKey = keys::NewKeyPair();
    device->IdentityKey = keys::NewKeyPair();
    // The identity key signs the prekey, since the key server checks that signature against the
    // identity sent in the upload and would refuse the batch otherwise.
    device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
    device->RegistrationID = 0x01020304;
    device->SetID(kDeviceJID);
    device->Container = container;
    EXPECT_TRUE(device->Save());
    svc = std::make_unique<fakewa::Service>();
    // The service is given the device's name and the public half of its noise key.
    svc->AddDevice(kDeviceJID, device->NoiseKey.Pub);
    keyServer = std::make_unique<KeyServer>(*svc);
    ClientOptions o;
    o.socket.url = svc->URL();
    o.proxy = socket::NoProxy();
    // The clock and the log are set by their member initializers, which run before the constructor
    // body, so both exist by now.
    o.clock = clock;
    cli = NewClient(device, log, o);
    cli->AddEventHandler([this](const events::Event& e) {
      if (e.As<events::Connected>() == nullptr) return;
      // The waiting test thread reads the counter under the same mutex, so the change and the
      // wake-up cannot slip between its check and its sleep.
      std::lock_guard lock(mu);
      ++connected;
      // What the key server had seen when Connected was delivered.
      uploadsAtConnected = keyServer->Requests(Op::Upload);
      cv.notify_all();
    });
  }

  ~PreKeyClientTest() override {
    // The client has to go first. Its handler uses mu, cv and keyServer, and mu and cv are
    // declared after cli, so the default reverse order would destroy them while the client could
    // still deliver an event.
    cli.reset();
    svc.reset();
  }

  // Connects and waits for Connected, which comes after the login's prekey check.
  void LogIn() {
    auto st = cli->Connect();
    // A failed ASSERT returns from this helper only, and the test that called it carries on. gtest
    // allows these macros only in functions that return void.
    ASSERT_TRUE(st) << st.error().Message();
    std::unique_lock lock(mu);
    // The predicate covers a Connected that arrived before the wait began. The counter is not
    // reset, so a later call would not wait for a new login.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return connected > 0; }));
  }

  // The coroutine returns Ok() whatever became of the upload, so a true result means it ran to its
  // end, not that keys were accepted. The tests read the outcome from the key server, the log and
  // LocalUploaded().
  Status Upload() {
    auto prekeys = ClientInternals::Of(*cli).prekeys;
    return cli->Io().RunAndWait(
        [prekeys]() -> Task<Status> {
          co_await prekeys->uploadPreKeys();
          co_return Ok();
        },
        30s);
  }
  // Passes the count or its error straight through, so a test can inspect the error text.
  Result<int> ServerCount() {
    auto prekeys = ClientInternals::Of(*cli).prekeys;
    return cli->Io().RunAndWait<int>(
        [prekeys]() -> Task<Result<int>> { co_return co_await prekeys->getServerPreKeyCount(); }, 30s);
  }
  // `cancelled`: the caller's context is cancelled before the request is sent.
  Result<PreKeyRespMap> Fetch(std::vector<types::JID> users, bool cancelled = false) {
    auto prekeys = ClientInternals::Of(*cli).prekeys;
    auto ex = cli->Io().Executor();
    return cli->Io().RunAndWait<PreKeyRespMap>(
        [prekeys, ex, users, cancelled]() -> Task<Result<PreKeyRespMap>> {
          // The token stays null for a plain fetch. For a cancelled one it is made and cancelled
          // inside the coroutine, on the client's own executor, before fetchPreKeys() is called.
          CancelTokenPtr ctx;
          if (cancelled) {
            ctx = std::make_shared<CancelToken>(ex);
            ctx->Cancel();
          }
          co_return co_await prekeys->fetchPreKeys(ctx, users);
        },
        30s);
  }

  int LocalUploaded() {
    auto n = device->PreKeys->UploadedPreKeyCount();
    // A failed lookup reads as -1, which no expected count equals, so it shows up as a mismatch.
    return n ? *n : -1;
  }

  static std::vector<std::uint32_t> ids(const KeyServer::Upload& u) {
    std::vector<std::uint32_t> out;
    for (const auto& k : u.keys) out.push_back(k.KeyID);
    return out;
  }
  // Both ends are included: range(1, 50) is fifty numbers, the size of one upload batch.
  static std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<store::memory::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::Service> svc;
  std::unique_ptr<KeyServer> keyServer;
  std::unique_ptr<Client> cli;
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  // Set together with connected under mu, so it is filled in once LogIn() has seen that counter
  // rise.
  std::size_t uploadsAtConnected = 0;
};

TEST_F(PreKeyClientTest, FirstLoginUploadsKeysOneToFiftyAndTheSignedPreKey) {
  LogIn();
  auto uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), 1u) << ::testing::PrintToString(keyServer->Refusals());
  const auto& u = uploads[0];
  EXPECT_TRUE(u.accepted);
  EXPECT_EQ(u.device.User, "123");
  EXPECT_EQ(u.registrationID, 0x01020304u);
  EXPECT_EQ(u.identity, device->IdentityKey.Pub);
  EXPECT_EQ(ids(u), range(1, 50));
  // Each uploaded key must also be in the device's own store under the same number. A peer may use
  // any of them to start a session, and the device needs the private half to answer.
  for (const auto& k : u.keys) {
    auto stored = device->PreKeys->GetPreKey(k.KeyID);
    ASSERT_TRUE(stored && *stored) << k.KeyID;
    EXPECT_EQ((*stored)->Pub(), k.Pub()) << k.KeyID;
  }
  // The fake verified the signature with the independent library before accepting it.
  EXPECT_EQ(u.signedPreKey.KeyID, 1u);
  EXPECT_EQ(u.signedPreKey.Pub(), device->SignedPreKey.Pub());
  EXPECT_EQ(u.signedPreKey.Signature, device->SignedPreKey.Signature);
  // The device's own marks and the server's holdings are counted separately, and both must show
  // the full batch.
  EXPECT_EQ(LocalUploaded(), 50);
  EXPECT_EQ(keyServer->Held(kDeviceJID), 50);
  // The check and the upload finish before Connected is delivered.
  EXPECT_EQ(uploadsAtConnected, 1u);
  EXPECT_TRUE(log->Has(log::Level::Debug, "Database has 0 prekeys, server says we have 0"));
  EXPECT_TRUE(log->Has(log::Level::Info, "Uploading 50 new prekeys to server"));
  EXPECT_TRUE(log->Has(log::Level::Debug, "Got response to uploading prekeys"));
  EXPECT_TRUE(log->Has(log::Level::Debug, "Prekey count after upload: 50"));
}

struct Counts {
  std::string name;
  int local;   // uploaded keys in the device's table
  int server;  // keys the service holds
  bool uploads;
  std::uint32_t firstID;  // of the batch, when it uploads
};

// A class of its own adds the parameter, so the plain PreKeyClientTest tests stay unparameterized.
class LoginCountTest : public PreKeyClientTest, public ::testing::WithParamInterface<Counts> {};

TEST_P(LoginCountTest, UploadsWhenEitherCountIsBelowFive) {
  const auto& p = GetParam();
  if (p.local > 0) {
    // In an empty table this makes keys 1 up to the local count, and the next line marks them as
    // uploaded. With 4 keys, the next free number is 5.
    ASSERT_TRUE(device->PreKeys->GetOrGenPreKeys(static_cast<std::uint32_t>(p.local)));
    ASSERT_TRUE(device->PreKeys->MarkPreKeysAsUploaded(static_cast<std::uint32_t>(p.local)));
  }
  // Sets the server's number independently of the device's table, so each side can be low on its
  // own.
  keyServer->Hold(kDeviceJID, p.server);
  LogIn();
  EXPECT_TRUE(log->Has(log::Level::Debug,
                       fmt::format("Database has {} prekeys, server says we have {}", p.local, p.server)));
  auto uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), p.uploads ? 1u : 0u);
  if (!p.uploads) {
    EXPECT_FALSE(log->Has(log::Level::Info, "Uploading"));
    EXPECT_EQ(LocalUploaded(), p.local);
    return;
  }
  // The lowest keys not yet uploaded, topped up with new ones.
  EXPECT_EQ(ids(uploads[0]), range(p.firstID, p.firstID + 49));
  EXPECT_EQ(LocalUploaded(), p.local + 50);
  EXPECT_TRUE(log->Has(log::Level::Debug, fmt::format("Prekey count after upload: {}", p.server + 50)));
}

// The rows sit on both sides of the limit: 4 on either side is enough to upload, while 5 on both
// is not.
INSTANTIATE_TEST_SUITE_P(Counts, LoginCountTest,
                         ::testing::Values(Counts{"ServerLow", 50, 4, true, 51},
                                           Counts{"LocalLow", 4, 50, true, 5},
                                           Counts{"BothAtFive", 5, 5, false, 0},
                                           Counts{"BothPlenty", 60, 50, false, 0}),
                         [](const auto& param) { return param.param.name; });

// A failed count at login means no upload, because nothing is known about the server. Inside an
// upload's own ten-minute check the same failure is read as 0 and the upload goes ahead.
TEST_F(PreKeyClientTest, LoginCountFailureSkipsTheUploadButNotTheLogin) {
  keyServer->Fail(Op::Count);
  LogIn();
  EXPECT_TRUE(
      log->Has(log::Level::Warn,
               "Failed to get number of prekeys on server: failed to get prekey count on server: info query "
               "returned status 500: internal-server-error"));
  EXPECT_EQ(keyServer->Requests(Op::Upload), 0u);
  // The local count is 0, which would have called for an upload by itself, so it is the failed
  // request that held it back.
  EXPECT_EQ(LocalUploaded(), 0);
}

TEST_F(PreKeyClientTest, ServerCountReadsTheCountElement) {
  keyServer->Hold(kDeviceJID, 7);
  LogIn();
  // What it held, and the batch of the login (the local count was 0).
  auto n = ServerCount();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 57);

  struct Case {
    std::string name;
    std::function<void()> misbehave;
    // A prefix is enough, since the number parser's own words follow the last of these texts.
    std::string error;  // a prefix of the text
    // Left null when the text alone is checked.
    const Error* matches = nullptr;
  };
  const std::vector<Case> cases{
      {"ErrorAnswer", [&] { keyServer->Fail(Op::Count, 404, "item-not-found"); },
       "failed to get prekey count on server: info query returned status 404: item-not-found",
       &ErrIQNotFound},
      {"NoCountElement", [&] { keyServer->AnswerRaw(Op::Count, {}); },
       "[didn't find required attribute 'value']"},
      {"NoValue", [&] { keyServer->AnswerRaw(Op::Count, std::vector<Node>{Node("count")}); },
       "[didn't find required attribute 'value']"},
      {"NotANumber",
       [&] {
         keyServer->AnswerRaw(Op::Count, std::vector<Node>{Node("count", {{"value", "many"}})});
       },
       "[failed to parse int in attribute 'value': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is healed between the cases. Each one sets a new answer for the count request, which
    // takes the place of the one before.
    c.misbehave();
    auto r = ServerCount();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    if (c.matches != nullptr) {
      EXPECT_TRUE(is(r.error(), *c.matches));
    }
  }
}

TEST_F(PreKeyClientTest, UploadWithinTenMinutesAsksTheServerFirst) {
  LogIn();
  ASSERT_EQ(keyServer->Uploads().size(), 1u);
  // The login asks for the count itself, so the checks below measure from here instead of from
  // zero.
  const auto countsAfterLogin = keyServer->Requests(Op::Count);

  // The server holds 50: a second upload right away cancels itself.
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), countsAfterLogin + 1);
  EXPECT_EQ(keyServer->Uploads().size(), 1u);
  EXPECT_TRUE(log->Has(log::Level::Debug, "Canceling prekey upload request due to likely race condition"));

  // One key handed out: 49 is too few, the next batch goes up.
  keyServer->Consume(kDeviceJID, 1);
  // The limit here is a full batch of 50, not the 5 of the login check: a login would have been
  // content with 49.
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), countsAfterLogin + 2);
  auto uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(ids(uploads[1]), range(51, 100));
  EXPECT_EQ(LocalUploaded(), 100);

  // Still inside the window (it started again with that upload).
  clock->Advance(10min - 1ms);
  // The server now holds 49 + 50 = 99 keys, so the question is asked and the upload cancels
  // itself.
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), countsAfterLogin + 3);
  EXPECT_EQ(keyServer->Uploads().size(), 2u);

  // Ten minutes after the last upload: no question asked.
  clock->Advance(1ms);
  // Exactly ten minutes already counts as outside the window. The server still holds 99, so had it
  // been asked, this upload would have been cancelled.
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), countsAfterLogin + 3);
  uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(ids(uploads[2]), range(101, 150));

  // Within the window a failed count reads as 0, so the upload goes on.
  keyServer->Fail(Op::Count);
  // The clock has not moved since the third upload, so the question is asked. The server really
  // holds 149, and only the failed count lets a fourth batch go.
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), countsAfterLogin + 4);
  EXPECT_EQ(keyServer->Uploads().size(), 4u);
  EXPECT_TRUE(keyServer->Refusals().empty()) << ::testing::PrintToString(keyServer->Refusals());
}

TEST_F(PreKeyClientTest, FailedUploadKeepsItsKeysForTheNextOne) {
  // Set before the login, so the very first batch is the one that fails. LogIn() must still see
  // Connected.
  keyServer->Fail(Op::Upload);
  LogIn();
  ASSERT_TRUE(log->WaitFor(log::Level::Error,
                           "Failed to send request to upload prekeys: info query returned status 500: "
                           "internal-server-error"));
  // The key server records a failed upload too, with accepted left false, so its keys can be
  // compared with the next attempt.
  auto uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].accepted);
  EXPECT_EQ(ids(uploads[0]), range(1, 50));
  EXPECT_EQ(LocalUploaded(), 0);
  EXPECT_FALSE(log->Has(log::Level::Debug, "Got response to uploading prekeys"));

  // Nothing was marked and the window did not start: the same keys go up at once, lowest first.
  keyServer->Heal(Op::Upload);
  // The manual clock stands still in this test. If the failed upload had started the ten-minute
  // window, the next one would have to ask for the count, and this number would rise.
  const auto counts = keyServer->Requests(Op::Count);
  ASSERT_TRUE(Upload());
  EXPECT_EQ(keyServer->Requests(Op::Count), counts);
  uploads = keyServer->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[1].accepted);
  EXPECT_EQ(ids(uploads[1]), range(1, 50));
  // Equal numbers would not be enough: equal public keys prove that the stored keys were sent
  // again, not new ones made under the old numbers.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(uploads[1].keys[i].Pub(), uploads[0].keys[i].Pub()) << i;
  EXPECT_EQ(LocalUploaded(), 50);
  EXPECT_EQ(keyServer->Held(kDeviceJID), 50);
}

TEST_F(PreKeyClientTest, FetchGivesEachDeviceItsBundleOrItsError) {
  keyServer->Hold(kDeviceJID, 50);
  const auto inKeys = types::NewADJID("111", 0, 1);
  const auto direct = types::NewADJID("222", 0, 0);
  const auto failing = types::NewADJID("333", 0, 4);
  // This device is never set up on the key server, which answers for it with a 404. The omitted
  // one below gets no entry at all.
  const auto unknown = types::NewADJID("444", 0, 2);
  const auto omitted = types::NewADJID("555", 0, 9);
  auto peerA = std::make_shared<signal::peer::Peer>(1111);
  auto peerB = std::make_shared<signal::peer::Peer>(2222);
  keyServer->AddPeer(inKeys, peerA, KeyServer::Shape::InKeys);
  keyServer->AddPeer(direct, peerB, KeyServer::Shape::Direct);
  keyServer->FailDevice(failing, 406, "not-acceptable");
  keyServer->Omit(omitted);
  LogIn();

  auto r = Fetch({inKeys, direct, failing, unknown, omitted});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(keyServer->Refusals().empty()) << ::testing::PrintToString(keyServer->Refusals());
  // Five devices were asked for and four answered: two bundles and two errors. The omitted device
  // is absent from the map, so a caller has to look it up before reading it.
  EXPECT_EQ(r->size(), 4u);
  EXPECT_FALSE(r->contains(omitted));
  for (const auto& [jid, peer] : {std::pair{inKeys, peerA}, std::pair{direct, peerB}}) {
    SCOPED_TRACE(jid.String());
    auto it = r->find(jid);
    ASSERT_NE(it, r->end());
    EXPECT_TRUE(it->first.AD);
    ASSERT_TRUE(it->second) << it->second.error().Message();
    auto handed = keyServer->HandedOut(jid);
    ASSERT_EQ(handed.size(), 1u);
    auto want = handed[0];
    // The expected device number is taken from the JID, 1 for the first peer and 0 for the second,
    // and not from the key server's record.
    want.DeviceID = jid.Device;
    const auto& got = *it->second;
    EXPECT_EQ(got.RegistrationID, peer->RegistrationID());
    EXPECT_EQ(got.DeviceID, want.DeviceID);
    EXPECT_EQ(got.PreKeyID, want.PreKeyID);
    EXPECT_EQ(got.PreKeyPublic, want.PreKeyPublic);
    EXPECT_EQ(got.SignedPreKeyID, want.SignedPreKeyID);
    EXPECT_EQ(got.SignedPreKeyPublic, want.SignedPreKeyPublic);
    EXPECT_EQ(got.SignedPreKeySignature, want.SignedPreKeySignature);
    EXPECT_EQ(got.IdentityKey, peer->IdentityPublic());
  }
  ASSERT_TRUE(r->contains(failing));
  ASSERT_FALSE(r->at(failing));
  EXPECT_EQ(r->at(failing).error().Message(),
            R"(got error getting prekeys: <error code="406" text="not-acceptable"/>)");
  ASSERT_TRUE(r->contains(unknown));
  ASSERT_FALSE(r->at(unknown));
  EXPECT_EQ(r->at(unknown).error().Message(),
            R"(got error getting prekeys: <error code="404" text="item-not-found"/>)");

  // The bundle starts a session whose first message the independent peer decrypts.
  const signal::ProtocolAddress peerAddr{inKeys.User, inKeys.Device};
  // The builder and the cipher share the device's stores and the same peer address. That is how
  // the cipher finds the session, so the bundle has to be processed before anything is encrypted.
  signal::SessionBuilder builder(device->SignalStores(), peerAddr);
  ASSERT_TRUE(builder.ProcessBundle(*r->at(inKeys)));
  signal::SessionCipher cipher(device->SignalStores(), peerAddr);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  auto msg = cipher.Encrypt(hello);
  ASSERT_TRUE(msg) << msg.error().Message();
  // The peer has no session yet, so the first message must be the kind that carries what it needs
  // to set one up.
  EXPECT_EQ(msg->Type, signal::CiphertextMessage::Kind::PreKey);
  Bytes plain;
  ASSERT_EQ(peerA->Decrypt({kDeviceJID.User, kDeviceJID.Device}, {true, msg->Serialized}, plain), 0);
  EXPECT_EQ(plain, hello);
}

TEST_F(PreKeyClientTest, FetchFailsAsAWholeOnlyForAFailedRequestOrAnEmptyAnswer) {
  keyServer->Hold(kDeviceJID, 50);
  const auto asked = types::NewADJID("111", 0, 1);
  LogIn();

  keyServer->Fail(Op::Fetch, 500, "internal-server-error");
  auto r = Fetch({asked});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to send prekey request: info query returned status 500: internal-server-error");
  // The error must still match by its code and text after the prefix was put in front, so callers
  // can test for it without parsing the message.
  EXPECT_TRUE(is(r.error(), MakeIQError(500, "internal-server-error")));

  // An answer with no children at all is an error for the whole fetch, unlike the one further down
  // that has a child but no list.
  keyServer->AnswerRaw(Op::Fetch, {});
  r = Fetch({asked});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "got empty response to prekey request");

  // Anything else wrong is one device's problem; entries that name no device are passed over.
  keyServer->AnswerRaw(
      Op::Fetch,
      std::vector<Node>{parent(
          "list",
          {Node("user", {}, std::vector<Node>{bytesNode("registration", bytesOf(4, 0))}),
           Node("user", {{"jid", "not-a-jid"}}), Node("other", {{"jid", types::NewADJID("9", 0, 1)}}),
           Node("user", {{"jid", asked}}, std::vector<Node>{bytesNode("registration", bytesOf(3, 0))})})});
  r = Fetch({asked});
  ASSERT_TRUE(r) << r.error().Message();
  // Of the four entries only the last counts: the others have no JID, an unreadable one, or the
  // wrong tag. Its registration is three bytes instead of four, so the device is present with an
  // error as its value.
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE(r->contains(asked));
  EXPECT_EQ(r->at(asked).error().Message(), "invalid registration ID in prekey response");

  // An answer without a list holds nobody.
  keyServer->AnswerRaw(Op::Fetch, std::vector<Node>{Node("something")});
  r = Fetch({asked});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());

  // The key server answers normally again, so the failure that follows can only come from the
  // cancelled context.
  keyServer->Heal(Op::Fetch);
  r = Fetch({asked}, /*cancelled=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to send prekey request: context canceled");
}

}  // namespace
}  // namespace zindle
