#include "zindle/socket/frame_socket.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "whatsapp/connect_proxy.h"
#include "whatsapp/server.h"
#include "whatsapp/test_ca.h"

namespace zindle::socket {
namespace {

using namespace testing;
using log::Level;

FrameSocketOptions plain(const fakewa::Server& s) {
  FrameSocketOptions o;
  o.url = s.URL();
  o.origin = "https://origin.test";
  return o;
}

class FrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<ClientSide>(plain(server));
    ASSERT_TRUE(client->Connect());
    conn = server.Accept();
    ASSERT_NE(conn, nullptr);
  }
  fakewa::Server server;
  std::unique_ptr<ClientSide> client;
  std::shared_ptr<fakewa::Conn> conn;
};

TEST_F(FrameSocketTest, OnlyTheFirstFrameCarriesTheConnectionHeader) {
  EXPECT_EQ(conn->Target(), "/ws/chat");
  EXPECT_EQ(conn->Origin(), "https://origin.test");
  ASSERT_TRUE(client->Send(ToBytes("abc")));
  ASSERT_TRUE(client->Send(ToBytes("de")));
  ASSERT_EQ(conn->ReceiveRaw(), ToBytes("abc"));
  ASSERT_EQ(conn->ReceiveRaw(), ToBytes("de"));
  auto msgs = conn->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(HexEncode(msgs[0]), "57410502000003616263");
  EXPECT_EQ(HexEncode(msgs[1]), "0000026465");
  EXPECT_TRUE(client->fs->Header.empty());
}

TEST_F(FrameSocketTest, SizeLimitAndStateErrors) {
  Bytes tooBig(FrameMaxSize, 0x11);
  auto st = client->Send(tooBig);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(st.error().Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");

  Bytes largest(FrameMaxSize - 1, 0x22);
  ASSERT_TRUE(client->Send(largest));
  auto got = conn->ReceiveRaw(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), FrameMaxSize - 1);
  // The refused frame wrote nothing: the header went out with the largest frame.
  EXPECT_EQ(conn->ConnHeader(), Bytes(WAConnHeader.begin(), WAConnHeader.end()));

  auto again = client->Connect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrSocketAlreadyOpen));
  EXPECT_EQ(again.error().Message(), "frame socket is already open");

  client->Close(1000);
  auto closed = client->Send(ToBytes("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "frame socket is closed");
  client->Close(1000);  // harmless twice
  EXPECT_FALSE(client->fs->IsConnected());
}

struct WireCase {
  const char* name;
  std::vector<Bytes> messages;  // as the server sends them
  std::vector<Bytes> frames;    // what the consumer must get
  bool partialWarning;
};

class FrameSocketWire : public FrameSocketTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(FrameSocketWire, ReassemblesAcrossAndWithinMessages) {
  const auto& c = GetParam();
  client->StartConsumer();
  for (const auto& m : c.messages) ASSERT_TRUE(conn->SendMessage(m));
  for (const auto& want : c.frames) {
    auto f = client->Next();
    ASSERT_TRUE(f) << "missing frame";
    EXPECT_EQ(*f, want);
  }
  // A marker frame proves nothing else was delivered in between.
  ASSERT_TRUE(conn->SendRaw(ToBytes("end")));
  EXPECT_EQ(client->Next(), ToBytes("end"));
  EXPECT_EQ(client->log->Has(Level::Warn, "Received partial header (report if this happens often)"),
            c.partialWarning);
  EXPECT_TRUE(client->fs->IsConnected());
}

const Bytes kTwenty = ToBytes("twenty bytes of data");
INSTANTIATE_TEST_SUITE_P(
    Table, FrameSocketWire,
    ::testing::Values(
        WireCase{"two_frames_one_message",
                 {framed({ToBytes("one"), ToBytes("two!")})},
                 {ToBytes("one"), ToBytes("two!")},
                 false},
        WireCase{"frame_over_three_messages",
                 {Bytes{0, 0, 20, 't', 'w'}, ToBytes("enty bytes "), ToBytes("of data")},
                 {kTwenty},
                 false},
        WireCase{"partial_header", {Bytes{0, 0}, Bytes{3, 'a', 'b', 'c'}}, {ToBytes("abc")}, true},
        WireCase{"empty_frame", {framed({Bytes{}, ToBytes("z")})}, {Bytes{}, ToBytes("z")}, false},
        WireCase{"frame_then_half_of_next",
                 {Concat(framed({ToBytes("a")}), Bytes{0, 0, 2, 'b'}), Bytes{'c'}},
                 {ToBytes("a"), ToBytes("bc")},
                 false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FrameSocketTest, TextMessageIsDroppedAndConnectionStays) {
  client->StartConsumer();
  ASSERT_TRUE(conn->SendMessage(framed({ToBytes("text")}), /*text=*/true));
  ASSERT_TRUE(conn->SendRaw(ToBytes("bin")));
  EXPECT_EQ(client->Next(), ToBytes("bin"));
  EXPECT_TRUE(client->log->Has(Level::Warn, "Got unexpected websocket message type 1"));
  EXPECT_TRUE(client->fs->IsConnected());
}

TEST_F(FrameSocketTest, ServerCloseIsEchoedAndReportedAsRemote) {
  ASSERT_TRUE(conn->Close(4001));
  auto seen = conn->WaitClosed();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->closeFrame);
  EXPECT_EQ(seen->code, 4001);
  EXPECT_EQ(client->NextDisconnect(), std::optional<bool>(true));
  EXPECT_TRUE(client->log->WaitFor(Level::Debug, "Server closed websocket with status 4001/"));
  EXPECT_TRUE(client->log->WaitFor(Level::Debug, "Frame websocket read pump exiting"));
  EXPECT_FALSE(client->log->Has(Level::Error, "Error reading from websocket"));
  EXPECT_FALSE(client->fs->IsConnected());
  EXPECT_TRUE(client->fs->Context()->Cancelled());
}

TEST_F(FrameSocketTest, ClientCloseSendsCodeAndIsNotRemote) {
  client->Close(1000);
  auto seen = conn->WaitClosed();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->closeFrame);
  EXPECT_EQ(seen->code, 1000);
  EXPECT_EQ(client->NextDisconnect(), std::optional<bool>(false));
  EXPECT_FALSE(client->NextDisconnect(200ms)) << "OnDisconnect must be called once";
  EXPECT_FALSE(client->log->Has(Level::Error, "Error reading from websocket"));
}

TEST_F(FrameSocketTest, ServerDroppingMidFrameEndsTheConnection) {
  client->StartConsumer();
  ASSERT_TRUE(conn->SendMessage(Bytes{0, 0, 10, 'p', 'a', 'r'}));
  conn->Abort();
  EXPECT_EQ(client->NextDisconnect(), std::optional<bool>(true));
  EXPECT_TRUE(client->log->WaitFor(Level::Error, "Error reading from websocket: "));
  EXPECT_FALSE(client->Next(100ms)) << "a partial frame must not be delivered";
  EXPECT_FALSE(client->fs->IsConnected());
}

TEST_F(FrameSocketTest, PendingDeliveryGivesUpWhenTheConnectionEnds) {
  // Nobody reads Frames: the read loop blocks on the first delivery until Close cancels it.
  ASSERT_TRUE(conn->SendMessage(framed({ToBytes("a"), ToBytes("b")})));
  ASSERT_TRUE(client->log->WaitFor(Level::Debug, "read pump starting"));
  client->Close(1000);
  EXPECT_TRUE(client->log->WaitFor(Level::Debug, "Frame websocket read pump exiting"));
  EXPECT_EQ(client->NextDisconnect(), std::optional<bool>(false));
}

TEST(FrameSocketTLS, CertificateAndNameAreVerified) {
  auto& ca = fakewa::TestCA::Shared();
  struct Case {
    const char* name;
    std::shared_ptr<asio::ssl::context> serverTLS;
    std::shared_ptr<asio::ssl::context> clientTLS;
    bool ok;
  };
  fakewa::TestCA stranger;
  std::vector<Case> cases = {
      {"trusted", ca.ServerContext(), ca.ClientContext(), true},
      {"unknown_ca", stranger.ServerContext(), ca.ClientContext(), false},
      {"system_roots", ca.ServerContext(), nullptr, false},
      {"wrong_name", ca.ServerContext(ca.Issue({"elsewhere.test"}, {})), ca.ClientContext(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakewa::ServerOptions so;
    so.tls = true;
    so.tlsContext = c.serverTLS;
    fakewa::Server server(so);
    FrameSocketOptions o;
    o.url = server.URL();
    o.tls = c.clientTLS;
    ClientSide client(o);
    auto st = client.Connect();
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) {
      auto conn = server.Accept();
      ASSERT_NE(conn, nullptr);
      ASSERT_TRUE(client.Send(ToBytes("secure")));
      EXPECT_EQ(conn->ReceiveRaw(), ToBytes("secure"));
    } else {
      EXPECT_TRUE(st.error().Message().starts_with("couldn't dial whatsapp web websocket: tls handshake: "))
          << st.error().Message();
      EXPECT_FALSE(client.fs->IsConnected());
    }
  }
}

TEST(FrameSocketProxy, TunnelsThroughHttpConnect) {
  fakewa::ServerOptions so;
  so.tls = true;
  fakewa::Server server(so);
  fakewa::ConnectProxy proxy;
  FrameSocketOptions o;
  o.url = server.URL();
  o.tls = fakewa::TestCA::Shared().ClientContext();
  std::string proxyURL = "http://user:secret@127.0.0.1:" + std::to_string(proxy.Port());
  ClientSide client(o, ProxyFromEnvironment([&](std::string_view n) -> std::optional<std::string> {
                      if (n == "HTTPS_PROXY") return proxyURL;
                      return std::nullopt;
                    }));
  ASSERT_TRUE(client.Connect());
  auto conn = server.Accept();
  ASSERT_NE(conn, nullptr);
  client.StartConsumer();
  ASSERT_TRUE(client.Send(ToBytes("via proxy")));
  EXPECT_EQ(conn->ReceiveRaw(), ToBytes("via proxy"));
  ASSERT_TRUE(conn->SendRaw(ToBytes("back")));
  EXPECT_EQ(client.Next(), ToBytes("back"));
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"localhost:" + std::to_string(server.Port())});
  EXPECT_EQ(proxy.Authorizations(),
            std::vector<std::string>{"Basic " + Base64Encode(AsBytes("user:secret"))});
}

TEST(FrameSocketProxy, RefusedTunnelFailsTheDial) {
  fakewa::Server server;
  fakewa::ConnectProxy proxy(403);
  auto proxyURL = ParseURL(proxy.URL());
  ASSERT_TRUE(proxyURL);
  ClientSide client(plain(server), FixedProxy(*proxyURL));
  auto st = client.Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "couldn't dial whatsapp web websocket: proxy refused CONNECT to 127.0.0.1:" +
                std::to_string(server.Port()) + ": 403 Refused");
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST(FrameSocketDial, SilentPeerHitsTheDialTimeout) {
  IoThread peer("silent");
  asio::ip::tcp::acceptor acc(peer.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(peer.Context());
  acc.async_accept(held, [](boost::system::error_code) {});  // accepts, never answers
  FrameSocketOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/ws/chat";
  o.dialTimeout = 300ms;
  ClientSide client(o);
  auto st = client.Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("couldn't dial whatsapp web websocket: dial timed out: "))
      << st.error().Message();
  asio::post(peer.Context(), [&] {
    boost::system::error_code ec;
    acc.close(ec);
    held.close(ec);
  });
  peer.Stop();
}

TEST(FrameSocketDial, BadURLFailsTheDial) {
  FrameSocketOptions o;
  o.url = "ftp://x/";
  ClientSide bad(o);
  auto st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("couldn't dial whatsapp web websocket: "));
  EXPECT_TRUE(bad.fs->Context()->Cancelled());
}

}  // namespace
}  // namespace zindle::socket
