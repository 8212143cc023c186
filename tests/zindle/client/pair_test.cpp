// Linking a new device by QR code against the fake service and its simulated phone: the codes
// and their schedule, the pairing success and its checks, what is stored, and how the channel
// ends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "socket/test_support.h"
#include "whatsapp/phone.h"
#include "whatsapp/service.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/binary/proto/pb.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"
#include "zindle/store/address.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using socket::testing::CaptureLog;

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(',', start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// A new device in an in-memory database, a client on a manual clock, the fake service and the
// user's phone.
class PairTest : public ::testing::Test {
 public:
  PairTest() { Reset(); }

  ~PairTest() override { Stop(); }

  void Stop() {
    cli.reset();
    phone.reset();
    svc.reset();
  }

  // A fresh world: the database, the device, the service, the phone and the client.
  void Reset() {
    Stop();
    static int counter = 0;
    auto opened =
        sqlite::DB::Open(fmt::format("file:pair{}?mode=memory&cache=shared&_foreign_keys=on", counter++));
    EXPECT_TRUE(opened);
    db = *opened;
    container = store::sqlstore::Container::New(db, "sqlite3", log);
    EXPECT_TRUE(container->Upgrade());
    device = container->NewDevice();
    svc = std::make_unique<fakewa::Service>();
    phone = std::make_unique<fakewa::Phone>(*svc);
    cli = NewClient(device, log, Options());
  }

  ClientOptions Options() {
    ClientOptions o;
    o.socket.url = svc->URL();
    o.proxy = socket::NoProxy();
    o.clock = clock;
    // Apart from every code's display time, so a test can tell the emitter's wait from a ping's.
    o.keepAliveIntervalMin = 300s;
    o.keepAliveIntervalMax = 310s;
    return o;
  }

  // Opens the channel and connects; the first code must follow.
  std::shared_ptr<QRChannel> Start(CancelTokenPtr ctx = nullptr) {
    auto ch = cli->GetQRChannel(std::move(ctx));
    EXPECT_TRUE(ch) << ch.error().Message();
    auto st = cli->Connect();
    EXPECT_TRUE(st) << st.error().Message();
    return *ch;
  }

  static QRChannelItem Next(QRChannel& ch) {
    QRChannelItem item;
    auto got = ch.ReceiveFor(10s, item);
    if (got == RecvStatus::Closed) return {"<closed>", std::nullopt, {}, {}};
    if (got == RecvStatus::TimedOut) return {"<nothing>", std::nullopt, {}, {}};
    return item;
  }

  std::int64_t Rows(std::string_view table) {
    auto row = db->QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table));
    return row ? sqlite::AsInt64((*row)[0]) : -1;
  }

  // The client ended its (first and only) connection: the service saw it go, and the client
  // dropped it before closing it.
  bool WaitDisconnected() { return svc->WaitEnded(1).has_value() && !cli->IsConnected(); }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  sqlite::DBPtr db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::Service> svc;
  std::unique_ptr<fakewa::Phone> phone;
  std::unique_ptr<Client> cli;
};

TEST_F(PairTest, RefusedWhenConnectedOrAlreadyLinkedWithoutRegisteringAHandler) {
  auto probe = [&] { return cli->AddEventHandler([](const events::Event&) {}); };

  auto before = probe();
  auto linkedDevice = container->NewDevice();
  linkedDevice->SetID(types::NewADJID("1", 0, 2));
  auto linked = NewClient(linkedDevice, log, Options());
  auto r = linked->GetQRChannel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrQRStoreContainsID));
  EXPECT_EQ(probe(), before + 1);

  ASSERT_TRUE(cli->Connect());
  before = probe();
  r = cli->GetQRChannel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrQRAlreadyConnected));
  EXPECT_EQ(probe(), before + 1);
}

TEST_F(PairTest, LinksThroughThePhoneAndLogsInAgainAfterARestart) {
  phone->SetAccount("Toko Maju", "smbi");
  auto ch = Start();
  auto first = Next(*ch);
  ASSERT_EQ(first.Event, "code");
  EXPECT_EQ(first.Timeout, 60s);

  // What a phone reads from the code: the reference and the three keys of this device.
  auto parts = splitComma(first.Code);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], phone->References().front());
  EXPECT_EQ(parts[1], Base64Encode(device->NoiseKey.Pub));
  EXPECT_EQ(parts[2], Base64Encode(device->IdentityKey.Pub));
  EXPECT_EQ(parts[3], Base64Encode(device->AdvSecretKey));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(parts[i].size(), 44u);

  ASSERT_TRUE(phone->Scan(first.Code));
  auto linked = phone->WaitLinked();
  ASSERT_TRUE(linked) << "the phone did not accept the confirmation";
  EXPECT_EQ(Next(*ch).Event, "success");
  EXPECT_EQ(Next(*ch).Event, "<closed>");

  // The 515 restart: the device logs in under its new name on a second connection.
  ASSERT_TRUE(cli->WaitForConnection(10s));
  ASSERT_TRUE(svc->WaitSession(2));
  EXPECT_TRUE(svc->Payloads().back().has_username());
  EXPECT_EQ(device->ID(), linked);
  EXPECT_EQ(device->BusinessName(), "Toko Maju");
  EXPECT_EQ(device->Platform(), "smbi");

  // The stored account keeps the phone's key, which the confirmation left out (the phone checks
  // that); the phone's identity is trusted for the main device and no other key is.
  auto account = device->Account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->accountsignaturekey(), AsChars(phone->IdentityPublic()));
  EXPECT_EQ(account->devicesignature().size(), 64u);
  types::JID main = *linked;
  main.Device = 0;
  std::array<std::uint8_t, 32> phoneKey{}, otherKey{};
  std::ranges::copy(phone->IdentityPublic(), phoneKey.begin());
  otherKey = phoneKey;
  otherKey[0] ^= 1;
  auto address = store::AddressText(main);
  auto trusted = device->Identities->IsTrustedIdentity(address, phoneKey);
  auto other = device->Identities->IsTrustedIdentity(address, otherKey);
  ASSERT_TRUE(trusted && other);
  EXPECT_TRUE(*trusted);
  EXPECT_FALSE(*other);

  // A restart reads the device back and logs in without any code.
  cli.reset();
  auto again = container->GetFirstDevice();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID(), linked);
  EXPECT_EQ((*again)->Account()->SerializeAsString(), account->SerializeAsString());
  cli = NewClient(*again, log, Options());
  ASSERT_FALSE(cli->GetQRChannel());
  ASSERT_TRUE(cli->Connect());
  EXPECT_TRUE(cli->WaitForConnection(10s));
}

TEST_F(PairTest, CodesFollowTheirDisplayTimesAndEndInTimeout) {
  struct Case {
    std::size_t refs;
    std::vector<Clock::Duration> times;
  };
  for (const auto& c : {Case{6, {60s, 20s, 20s, 20s, 20s, 20s}}, Case{5, {20s, 20s, 20s, 20s, 20s}}}) {
    SCOPED_TRACE(c.refs);
    std::vector<std::string> refs;
    for (std::size_t i = 0; i < c.refs; ++i) refs.push_back(fmt::format("2@ref{}", i));
    Reset();
    phone->SetReferences(refs);
    auto ch = Start();
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      auto item = Next(*ch);
      ASSERT_EQ(item.Event, "code");
      EXPECT_EQ(splitComma(item.Code)[0], refs[i]);
      EXPECT_EQ(item.Timeout, c.times[i]);
      // Nothing more shows until this code's time is up.
      ASSERT_TRUE(clock->WaitForSleeper(c.times[i], c.times[i] + 1ms, 5s));
      QRChannelItem early;
      EXPECT_EQ(ch->ReceiveFor(0ms, early), RecvStatus::TimedOut);
      clock->Advance(c.times[i]);
    }
    EXPECT_EQ(Next(*ch).Event, "timeout");
    EXPECT_EQ(Next(*ch).Event, "<closed>");
    EXPECT_TRUE(WaitDisconnected());
    EXPECT_FALSE(device->ID());
  }
}

TEST_F(PairTest, NoReferencesEndsAtOnceWithTimeout) {
  phone->SetFault(fakewa::PhoneFault::NoReferences);
  auto ch = Start();
  EXPECT_EQ(Next(*ch).Event, "timeout");
  EXPECT_EQ(Next(*ch).Event, "<closed>");
  EXPECT_TRUE(WaitDisconnected());
}

TEST_F(PairTest, OddChildrenOfTheRequestAreSkipped) {
  svc->OnRegistration([](fakewa::Session& s) {
    std::vector<binary::Node> children;
    children.emplace_back("ref", binary::AttrMap{}, binary::SharedBytes(ToBytes("2@one")));
    children.emplace_back("other", binary::AttrMap{}, binary::SharedBytes(ToBytes("2@not")));
    // Text content travels as bytes; an address does not.
    children.emplace_back("ref", binary::AttrMap{}, types::NewJID("2", types::DefaultUserServer));
    children.emplace_back("ref", binary::AttrMap{}, binary::SharedBytes(ToBytes("2@two")));
    (void)s.Send(
        binary::Node("iq", {{"from", types::ServerJID}, {"type", "set"}, {"id", "p1"}},
                     std::vector<binary::Node>{binary::Node("pair-device", {}, std::move(children))}));
  });
  auto ch = Start();
  auto a = Next(*ch);
  ASSERT_EQ(a.Event, "code");
  EXPECT_EQ(splitComma(a.Code)[0], "2@one");
  EXPECT_EQ(a.Timeout, 20s);
  EXPECT_TRUE(log->Has(log::Level::Warn, "pair-device node contains unexpected child tag other at index 1"));
  EXPECT_TRUE(log->Has(log::Level::Warn,
                       "pair-device node contains unexpected child content type types.JID at index 2"));
  // The request is acknowledged with an empty result.
  auto ack = svc->WaitForNode([](const fakewa::ClientNode& n) {
    auto it = n.node.Attrs.find("id");
    return n.node.Tag == "iq" && it != n.node.Attrs.end() && it->second.Text() == "p1";
  });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->node.Attrs.at("type").Text(), "result");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ack->node.Content));
  ASSERT_TRUE(clock->WaitForSleeper(20s, 20s + 1ms, 5s));
  clock->Advance(20s);
  auto b = Next(*ch);
  ASSERT_EQ(b.Event, "code");
  EXPECT_EQ(splitComma(b.Code)[0], "2@two");
}

TEST_F(PairTest, RefusalsAreAnsweredAndLeaveTheDeviceUnlinked) {
  struct Case {
    std::string name;
    std::function<void(PairTest&)> setup;
    int code;
    std::string text;
    std::function<bool(const Error&)> expected;
    std::string message;
  };
  std::vector<Case> cases = {
      {"bad hmac", [](PairTest& t) { t.phone->SetFault(fakewa::PhoneFault::BadHMAC); }, 401, "not-authorized",
       [](const Error& e) { return e.Is(ErrPairInvalidDeviceIdentityHMAC); },
       "invalid device identity HMAC in pair success message"},
      {"bad account signature",
       [](PairTest& t) { t.phone->SetFault(fakewa::PhoneFault::BadAccountSignature); }, 401, "not-authorized",
       [](const Error& e) { return e.Is(ErrPairInvalidDeviceSignature); },
       "invalid device signature in pair success message"},
      {"unparsable container",
       [](PairTest& t) { t.phone->SetFault(fakewa::PhoneFault::UnparsableContainer); }, 500, "internal-error",
       [](const Error& e) { return e.As<PairProtoError>() != nullptr && e.Is(proto::ErrProtoParse); },
       "failed to parse device identity container in pair success message: " +
           proto::ErrProtoParse.Message()},
      {"rejected locally",
       [](PairTest& t) {
         t.cli->SetPrePairCallback(
             [](const types::JID& jid, const std::string& platform, const std::string&) {
               return jid.User != "6281234567890" || platform != "android";
             });
       },
       500, "internal-error", [](const Error& e) { return e.Is(ErrPairRejectedLocally); },
       "local PrePairCallback rejected pairing"},
      {"device row not saved",
       [](PairTest& t) {
         ASSERT_TRUE(
             t.db->Exec("CREATE TRIGGER fail_device BEFORE INSERT ON zindle_device "
                        "BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
       },
       500, "internal-error",
       [](const Error& e) { return e.As<PairDatabaseError>() != nullptr && e.Cause() != nullptr; },
       "failed to save device store: "},
      {"identity not saved",
       [](PairTest& t) {
         ASSERT_TRUE(
             t.db->Exec("CREATE TRIGGER fail_identity BEFORE INSERT ON zindle_identity_keys "
                        "BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
       },
       500, "internal-error",
       [](const Error& e) { return e.As<PairDatabaseError>() != nullptr && e.Cause() != nullptr; },
       "failed to store main device identity: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    phone->SetAccount("Toko Maju", "android");
    c.setup(*this);
    auto ch = Start();
    auto code = Next(*ch);
    ASSERT_EQ(code.Event, "code");
    ASSERT_TRUE(phone->Scan(code.Code));
    auto refusal = phone->WaitRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->first, c.code);
    EXPECT_EQ(refusal->second, c.text);
    auto item = Next(*ch);
    ASSERT_EQ(item.Event, "error");
    ASSERT_TRUE(item.Error);
    EXPECT_TRUE(c.expected(*item.Error)) << item.Error->Message();
    EXPECT_EQ(item.Error->Message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(Next(*ch).Event, "<closed>");
    EXPECT_TRUE(log->Has(log::Level::Error, "Failed to pair device: " + item.Error->Message()));
    EXPECT_TRUE(WaitDisconnected());
    // Nothing half-saved: no device row, no identity, and nothing in memory claims a link.
    EXPECT_FALSE(device->ID());
    EXPECT_FALSE(device->Initialized);
    EXPECT_FALSE(device->Account());
    EXPECT_EQ(device->BusinessName(), "");
    EXPECT_EQ(Rows("zindle_device"), 0);
    EXPECT_EQ(Rows("zindle_identity_keys"), 0);
    EXPECT_FALSE(phone->WaitLinked(0ms));
  }
}

TEST_F(PairTest, ScanWithoutMultideviceKeepsTheChannelOpenUntilTheContextEnds) {
  phone->SetFault(fakewa::PhoneFault::ScanWithoutMultidevice);
  auto ctx = std::make_shared<CancelToken>(cli->Io().Executor());
  auto ch = Start(ctx);
  auto code = Next(*ch);
  ASSERT_EQ(code.Event, "code");
  ASSERT_TRUE(phone->Scan(code.Code));
  EXPECT_EQ(Next(*ch).Event, "err-scanned-without-multidevice");
  QRChannelItem more;
  EXPECT_EQ(ch->ReceiveFor(0ms, more), RecvStatus::TimedOut);
  asio::post(cli->Io().Executor(), [ctx] { ctx->Cancel(); });
  EXPECT_EQ(Next(*ch).Event, "<closed>");
  EXPECT_TRUE(WaitDisconnected());
}

// A connection that never got as far as the pairing request leaves the channel to its caller,
// who ends it with the context; the client's end closes it too.
TEST_F(PairTest, TheContextEndsAChannelThatNeverGotCodes) {
  auto o = Options();
  o.socket.url = "ws://127.0.0.1:1/ws/chat";
  cli = NewClient(device, log, o);
  auto ctx = std::make_shared<CancelToken>(cli->Io().Executor());
  auto ch = cli->GetQRChannel(ctx);
  ASSERT_TRUE(ch);
  EXPECT_FALSE(cli->Connect());
  asio::post(cli->Io().Executor(), [ctx] { ctx->Cancel(); });
  EXPECT_EQ(Next(**ch).Event, "<closed>");

  // Nor is a channel left open by the client's end.
  ch = cli->GetQRChannel();
  ASSERT_TRUE(ch);
  ctx.reset();
  cli.reset();
  EXPECT_EQ(Next(**ch).Event, "<closed>");
}

TEST_F(PairTest, ADroppedConnectionEndsWithTimeout) {
  auto ch = Start();
  ASSERT_EQ(Next(*ch).Event, "code");
  svc->Abort();
  EXPECT_EQ(Next(*ch).Event, "timeout");
  EXPECT_EQ(Next(*ch).Event, "<closed>");
}

// Whichever of a terminal event, the context and the code timer gets there first, the channel
// yields at most one final item and is closed exactly once.
TEST_F(PairTest, ChannelClosesOnceWhateverRaces) {
  auto core = ClientInternals::Of(*cli).core;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto ctx = std::make_shared<CancelToken>(cli->Io().Executor());
    auto ch = cli->GetQRChannel(ctx);
    ASSERT_TRUE(ch);
    auto qr = std::make_shared<events::QR>();
    qr->Codes = {"a", "b"};
    core->dispatchEvent(qr);
    ASSERT_EQ(Next(**ch).Event, "code");
    std::thread terminal([&] {
      if (round % 2 == 0)
        core->dispatchEvent(std::make_shared<events::PairSuccess>());
      else
        core->dispatchEvent(std::make_shared<events::Disconnected>());
    });
    std::thread cancel([&] { asio::post(cli->Io().Executor(), [ctx] { ctx->Cancel(); }); });
    clock->Advance(20s);
    clock->Advance(20s);
    terminal.join();
    cancel.join();
    std::vector<std::string> rest;
    for (auto item = Next(**ch); item.Event != "<closed>"; item = Next(**ch)) {
      ASSERT_NE(item.Event, "<nothing>") << "the channel was never closed";
      rest.push_back(item.Event);
    }
    std::size_t finals = std::ranges::count_if(rest, [](const std::string& e) { return e != "code"; });
    EXPECT_LE(finals, 1u) << fmt::format("{}", fmt::join(rest, ","));
  }
}

}  // namespace
}  // namespace zindle
