// The scriptable fake service, driven by a bare client: a frame socket plus the Noise exchange
// done by hand, so the service is checked without the client library.
#include "whatsapp/service.h"

#include <gtest/gtest.h>

#include "socket/test_support.h"
#include "zindle/binary/codec.h"
#include "zindle/socket/noise_handshake.h"
#include "zindle/store/device.h"

namespace zindle::fakewa {
namespace {

using socket::testing::ClientSide;

std::string text(ByteView b) { return {b.begin(), b.end()}; }

class BareClient {
 public:
  explicit BareClient(const std::string& url) : side_(options(url)) {
    // The frame queue is closed on a lost connection too, so NextRaw returns at once then.
    side_.fs->OnDisconnect = [this](bool remote) {
      side_.disconnects.Offer(remote);
      side_.got.Close();
    };
  }

  // Connects and runs the handshake; the service then has the payload.
  Status Login(const keys::KeyPair& noiseKey, const proto::ClientPayload& payload) {
    ZTRY_STATUS(side_.Connect());
    startConsumer();
    auto hs = socket::NewNoiseHandshake();
    hs.Start(socket::NoiseStartPattern, socket::WAConnHeader);
    auto ephemeral = keys::NewKeyPair();
    hs.Authenticate(ephemeral.Pub);
    proto::HandshakeMessage hello;
    hello.mutable_clienthello()->set_ephemeral(text(ephemeral.Pub));
    std::string helloBytes = hello.SerializeAsString();
    ZTRY_STATUS(side_.Send(Bytes(helloBytes.begin(), helloBytes.end())));
    auto serverHello = NextRaw();
    if (!serverHello) return Error("no server hello");
    // The initiator's half of XX, unchecked: the service's side is what is under test here.
    proto::HandshakeMessage answer;
    if (!answer.ParseFromArray(serverHello->data(), static_cast<int>(serverHello->size()))) {
      return Error("unparsable server hello");
    }
    ByteView serverEphemeral = AsBytes(answer.serverhello().ephemeral());
    hs.Authenticate(serverEphemeral);
    ZTRY_STATUS(hs.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral));
    ZTRY(Bytes serverStatic, hs.Decrypt(AsBytes(answer.serverhello().static_())));
    ZTRY_STATUS(hs.MixSharedSecretIntoKey(ephemeral.Priv, serverStatic));
    ZTRY_STATUS(hs.Decrypt(AsBytes(answer.serverhello().payload())));
    ZTRY(Bytes encryptedStatic, hs.Encrypt(noiseKey.Pub));
    ZTRY_STATUS(hs.MixSharedSecretIntoKey(noiseKey.Priv, serverEphemeral));
    ZTRY(Bytes encryptedPayload, hs.Encrypt(AsBytes(payload.SerializeAsString())));
    proto::HandshakeMessage finish;
    finish.mutable_clientfinish()->set_static_(text(encryptedStatic));
    finish.mutable_clientfinish()->set_payload(text(encryptedPayload));
    std::string finishBytes = finish.SerializeAsString();
    ZTRY_STATUS(side_.Send(Bytes(finishBytes.begin(), finishBytes.end())));
    ZTRY(auto split, hs.SplitKeys());
    ZTRY(auto write, socket::AesGcm::New(split[0]));
    ZTRY(auto read, socket::AesGcm::New(split[1]));
    write_.emplace(std::move(write));
    read_.emplace(std::move(read));
    return Ok();
  }

  Status Send(const binary::Node& node) {
    ZTRY(Bytes plain, binary::Marshal(node));
    ZTRY(Bytes sealed, write_->Seal(socket::NoiseNonce(writeCounter_++), plain, {}));
    return side_.Send(sealed);
  }

  // The next frame as it came; nullopt once the connection is gone (or nothing came in time).
  std::optional<Bytes> NextRaw(std::chrono::milliseconds timeout = 5s) { return side_.Next(timeout); }
  std::optional<Bytes> NextPlain(std::chrono::milliseconds timeout = 5s) {
    auto frame = NextRaw(timeout);
    if (!frame) return std::nullopt;
    auto plain = read_->Open(socket::NoiseNonce(readCounter_++), *frame, {});
    if (!plain) return std::nullopt;
    return *plain;
  }
  std::optional<binary::Node> Next(std::chrono::milliseconds timeout = 5s) {
    auto plain = NextPlain(timeout);
    if (!plain) return std::nullopt;
    auto node = binary::Unmarshal(*binary::Unpack(std::move(*plain)));
    if (!node) return std::nullopt;
    return *node;
  }
  // True once the service ended the connection.
  bool DroppedByService() { return side_.NextDisconnect() == true; }
  void Close(int code) { side_.Close(code); }

 private:
  static socket::FrameSocketOptions options(std::string url) {
    socket::FrameSocketOptions o;
    o.url = std::move(url);
    return o;
  }
  void startConsumer() {
    asio::co_spawn(
        side_.io.Context(),
        [f = side_.fs, out = &side_.got]() -> Task<void> {
          for (;;) {
            auto [ec, frame] = co_await f->Frames().async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            out->Offer(std::move(frame));
          }
          out->Close();
        },
        asio::detached);
  }

  ClientSide side_;
  std::optional<socket::AesGcm> write_, read_;
  std::uint32_t writeCounter_ = 0, readCounter_ = 0;
};

std::shared_ptr<store::Device> newDevice(std::optional<types::JID> id) {
  auto d = std::make_shared<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 0x01020304;
  d->SetID(std::move(id));
  return d;
}

const types::JID kDeviceJID = types::NewADJID("15550001111", 0, 7);

binary::Node iq(std::string id, std::string xmlns, std::string type = "get") {
  return binary::Node("iq", {{"id", std::move(id)},
                             {"xmlns", std::move(xmlns)},
                             {"type", std::move(type)},
                             {"to", types::ServerJID}});
}

std::string attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? "" : it->second.Text();
}

// Declared in this order so the clients (whose sockets the service's threads may still touch)
// go first, then the service.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { svc.AddDevice(kDeviceJID, device->NoiseKey.Pub); }

  BareClient& NewClient() { return *clients.emplace_back(std::make_unique<BareClient>(svc.URL())); }
  // A client logged in as the paired device, past its success.
  BareClient& LoggedIn() {
    auto& c = NewClient();
    EXPECT_TRUE(c.Login(device->NoiseKey, device->GetClientPayload()));
    auto success = c.Next();
    EXPECT_TRUE(success && success->Tag == "success");
    return c;
  }

  Service svc;
  std::shared_ptr<store::Device> device = newDevice(kDeviceJID);
  std::vector<std::unique_ptr<BareClient>> clients;

  void TearDown() override { clients.clear(); }
};

TEST_F(ServiceTest, PairedDeviceGetsSuccessAndItsPayloadIsKept) {
  auto& c = NewClient();
  ASSERT_TRUE(c.Login(device->NoiseKey, device->GetClientPayload()));
  auto success = c.Next();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->Tag, "success");
  EXPECT_FALSE(attr(*success, "t").empty());

  auto s = svc.WaitSession(1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsLogin());
  EXPECT_EQ(text(s->ClientStatic()), text(device->NoiseKey.Pub));
  EXPECT_EQ(svc.Current(), s);
  ASSERT_EQ(svc.Payloads().size(), 1u);
  EXPECT_EQ(svc.Payloads()[0].username(), 15550001111u);
  EXPECT_EQ(svc.Payloads()[0].device(), 7u);

  // The client's own close is told apart from one by the service.
  c.Close(1000);
  auto end = svc.WaitEnded(1);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->byServer);
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 1000);
  EXPECT_EQ(svc.Current(), nullptr);
}

// Logins the key check refuses: failure 401, then the service closes with a close frame.
TEST_F(ServiceTest, LoginWithWrongKeyOrOfUnknownDeviceIsRefusedAndClosed) {
  struct Case {
    const char* name;
    std::shared_ptr<store::Device> dev;
  };
  auto wrongKey = newDevice(kDeviceJID);  // same JID, a key the service never saw
  auto otherDevice = newDevice(types::NewADJID("15550001111", 0, 8));
  otherDevice->NoiseKey = device->NoiseKey;  // the paired key under a device number never paired
  std::size_t conn = 0;
  for (const auto& tc : {Case{"wrong key", wrongKey}, Case{"unknown device", otherDevice}}) {
    SCOPED_TRACE(tc.name);
    ++conn;
    auto& c = NewClient();
    ASSERT_TRUE(c.Login(tc.dev->NoiseKey, tc.dev->GetClientPayload()));
    auto answer = c.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Tag, "failure");
    EXPECT_EQ(attr(*answer, "reason"), "401");
    EXPECT_TRUE(c.DroppedByService());
    auto end = svc.WaitEnded(conn);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->byServer);
    EXPECT_TRUE(end->closeFrame);
  }
  // Removing the device turns its own key away as well.
  svc.RemoveDevice(kDeviceJID);
  auto& c = NewClient();
  ASSERT_TRUE(c.Login(device->NoiseKey, device->GetClientPayload()));
  auto answer = c.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->XMLString(), nodes::Failure(401).XMLString());
}

TEST_F(ServiceTest, RegistrationGetsNoSuccessAndGoesToTheHook) {
  svc.OnRegistration([](Session& s) {
    ASSERT_TRUE(s.Send(binary::Node("iq", {{"type", "set"}, {"id", "pair-1"}},
                                    std::vector<binary::Node>{binary::Node("pair-device")})));
  });
  auto fresh = newDevice(std::nullopt);
  auto& c = NewClient();
  ASSERT_TRUE(c.Login(fresh->NoiseKey, fresh->GetClientPayload()));
  // The hook's node comes first: nothing was sent before it.
  auto first = c.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Tag, "iq");
  EXPECT_EQ(attr(*first, "id"), "pair-1");
  auto s = svc.WaitSession(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsLogin());
  EXPECT_FALSE(s->Payload().passive());
}

// Scripted answers are taken by connections in order, whatever the key check would say; the
// refusals end the connection, and once the script is used up the key check is back.
TEST_F(ServiceTest, LoginScriptAnswersEachConnectionInTurn) {
  struct Case {
    LoginAnswer answer;
    std::string want;  // XML of the answer, or empty for none
    bool closed;
  };
  const std::vector<Case> cases{
      {LoginAnswer::Failure(401), R"(<failure location="lla" reason="401"/>)", true},
      {LoginAnswer::TempBan(101, 3600), R"(<failure code="101" expire="3600" reason="402"/>)", true},
      {LoginAnswer::Failure(403), R"(<failure location="lla" reason="403"/>)", true},
      {LoginAnswer::Failure(405), R"(<failure location="lla" reason="405"/>)", true},
      {LoginAnswer::Failure(406), R"(<failure location="lla" reason="406"/>)", true},
      {LoginAnswer::Failure(409, {{"location", "frc"}, {"x", "1"}}),
       R"(<failure location="frc" reason="409" x="1"/>)", true},
      {LoginAnswer::Failure(503), R"(<failure location="lla" reason="503"/>)", true},
      {LoginAnswer::StreamError("515"), R"(<stream:error code="515"/>)", true},
      {LoginAnswer::DeviceRemoved(),
       R"(<stream:error code="401"><conflict type="device_removed"/></stream:error>)", true},
      {LoginAnswer::Replaced(), R"(<stream:error><conflict type="replaced"/></stream:error>)", true},
      {LoginAnswer::StreamError("503"), R"(<stream:error code="503"/>)", true},
      {LoginAnswer::StreamError("999"), R"(<stream:error code="999"/>)", true},
      {LoginAnswer::Send(binary::Node("stream:error", {{"code", "515"}}), Hangup::Abort),
       R"(<stream:error code="515"/>)", true},
      {LoginAnswer::Silent(), "", false},
  };
  for (const auto& tc : cases) svc.QueueLogin(tc.answer);
  std::size_t conn = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want.empty() ? "silent" : tc.want);
    ++conn;
    auto& c = NewClient();
    ASSERT_TRUE(c.Login(device->NoiseKey, device->GetClientPayload()));
    if (tc.want.empty()) {
      // Silence about the login, yet queries are answered: the ping's result is the first node.
      ASSERT_TRUE(c.Send(iq("p1", "w:p")));
      auto first = c.Next();
      ASSERT_TRUE(first);
      EXPECT_EQ(attr(*first, "id"), "p1");
    } else {
      auto answer = c.Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->XMLString(), tc.want);
    }
    auto end = svc.WaitEnded(conn, tc.closed ? 5s : 0ms);
    EXPECT_EQ(end.has_value(), tc.closed);
    if (tc.closed) {
      EXPECT_TRUE(c.DroppedByService());
    }
  }
  // The script is used up: the paired device gets success again.
  LoggedIn();
}

TEST_F(ServiceTest, QueriesAreAnsweredByNamespace) {
  std::vector<binary::Node> devices{binary::Node("user", {{"jid", types::NewJID("1", "s.whatsapp.net")}})};
  svc.SetIQ("usync", IQAnswer::Result(devices));
  svc.SetIQ("encrypt", IQAnswer::Error(404, "item-not-found"));
  svc.SetIQ("md", IQAnswer::Silent());
  svc.SetIQ("custom", IQAnswer::With([](const binary::Node& req) -> std::optional<binary::Node> {
              return nodes::IQResult(req, std::string("echo:" + attr(req, "type")));
            }));
  auto& c = LoggedIn();

  struct Case {
    binary::Node request;
    std::string want;  // XML of the answer; empty: no answer
  };
  const std::vector<Case> cases{
      {iq("1", "w:p"), R"(<iq from="s.whatsapp.net" id="1" type="result"/>)"},
      {iq("2", "passive", "set"), R"(<iq from="s.whatsapp.net" id="2" type="result"/>)"},
      {iq("3", "usync"),
       R"(<iq from="s.whatsapp.net" id="3" type="result"><user jid="1@s.whatsapp.net"/></iq>)"},
      {iq("4", "encrypt"),
       R"(<iq from="s.whatsapp.net" id="4" type="error"><error code="404" text="item-not-found"/></iq>)"},
      {iq("5", "md", "set"), ""},
      {iq("6", "nobody-knows"),
       R"(<iq from="s.whatsapp.net" id="6" type="error"><error code="501" text="feature-not-implemented"/></iq>)"},
      {iq("7", "custom", "set"), R"(<iq from="s.whatsapp.net" id="7" type="result">echo:set</iq>)"},
      // The client's answers to server queries are not queries.
      {iq("8", "w:p", "result"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.XMLString());
    ASSERT_TRUE(c.Send(tc.request));
    if (tc.want.empty()) {
      // Answers come in request order, so the ping's result arriving first proves the silence.
      ASSERT_TRUE(c.Send(iq("after-" + attr(tc.request, "id"), "w:p")));
      auto next = c.Next();
      ASSERT_TRUE(next);
      EXPECT_EQ(attr(*next, "id"), "after-" + attr(tc.request, "id"));
    } else {
      auto answer = c.Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->XMLString(), tc.want);
    }
  }

  // Every request was recorded, in order, and the cursor finds one by namespace.
  auto md = svc.WaitForNode(Service::IsIQ("md", "set"));
  ASSERT_TRUE(md);
  EXPECT_EQ(attr(md->node, "id"), "5");
  EXPECT_EQ(md->conn, 1u);
  auto next = svc.NextNode();
  ASSERT_TRUE(next);
  EXPECT_EQ(attr(next->node, "id"), "after-5");
  EXPECT_EQ(svc.Nodes().size(), cases.size() + 2);

  svc.SilentPings(true);
  ASSERT_TRUE(c.Send(iq("9", "w:p")));
  ASSERT_TRUE(c.Send(iq("10", "passive", "set")));
  auto answer = c.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(*answer, "id"), "10");
}

TEST_F(ServiceTest, PushesReachTheCurrentSessionAndEndingsAreReported) {
  auto& c = LoggedIn();
  auto ib = nodes::IB({binary::Node("offline", {{"count", "3"}})});
  ASSERT_TRUE(svc.Push(ib));
  auto got = c.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->XMLString(), ib.XMLString());

  // Plain bytes are sealed as they are; a raw frame skips the seal.
  ASSERT_TRUE(svc.PushPlain(Bytes{1, 2, 3}));
  EXPECT_EQ(c.NextPlain(), (Bytes{1, 2, 3}));
  ASSERT_TRUE(svc.PushFrame(Bytes{9, 9}));
  EXPECT_EQ(c.NextRaw(), (Bytes{9, 9}));

  svc.Abort();
  EXPECT_TRUE(c.DroppedByService());
  auto end = svc.WaitEnded(1);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->byServer);
  EXPECT_FALSE(end->closeFrame);
  EXPECT_FALSE(svc.Push(ib));

  // A second connection becomes the current one; the service's close frame comes back echoed.
  auto& second = LoggedIn();
  ASSERT_EQ(svc.Current(), svc.WaitSession(2));
  ASSERT_TRUE(svc.Close(4000));
  EXPECT_TRUE(second.DroppedByService());
  end = svc.WaitEnded(2);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->byServer);
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 4000);
  EXPECT_EQ(svc.Accepted(), 2u);
}

// A fail loop over the handshake, the login and two queries: dropping frame n of the first
// connection breaks the client exactly there, and the next connection is served in full.
TEST_F(ServiceTest, DropAtFrameBreaksOnlyTheChosenConnectionAtThatFrame) {
  // Frames: 1 hello, 2 server hello, 3 finish, 4 success, 5 query, 6 answer, 7 query, 8 answer.
  // Runs the client's side of those and tells how many server frames it got.
  auto script = [&](BareClient& c) {
    int got = 0;
    if (!c.Login(device->NoiseKey, device->GetClientPayload())) return got;
    ++got;
    auto success = c.Next();
    if (!success) return got;
    EXPECT_EQ(success->Tag, "success");
    ++got;
    for (const char* id : {"q1", "q2"}) {
      if (!c.Send(iq(id, "w:p"))) return got;
      auto answer = c.Next();
      if (!answer) return got;
      EXPECT_EQ(attr(*answer, "id"), id);
      ++got;
    }
    return got;
  };
  for (std::size_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE("drop at frame " + std::to_string(n));
    Service fresh;
    fresh.AddDevice(kDeviceJID, device->NoiseKey.Pub);
    fresh.DropAtFrame(n);
    {
      BareClient first(fresh.URL());
      // Server frames are the even ones: those before n arrived.
      EXPECT_EQ(script(first), static_cast<int>((n - 1) / 2));
      auto end = fresh.WaitEnded(1);
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->byServer);
      EXPECT_FALSE(end->closeFrame);
      // A dropped client frame is neither recorded nor answered.
      std::size_t queriesSeen = 0;
      for (const auto& node : fresh.Nodes()) queriesSeen += node.conn == 1 ? 1 : 0;
      EXPECT_EQ(queriesSeen, n < 4 ? 0 : (n - 4) / 2);
    }
    BareClient second(fresh.URL());
    EXPECT_EQ(script(second), 4);
  }
}

}  // namespace
}  // namespace zindle::fakewa
