// The client's Noise handshake against the fake service, and the encrypted socket it leaves.
#include "zindle/client/core/handshake.h"

#include <gtest/gtest.h>

#include <future>

#include "socket/test_support.h"
#include "whatsapp/noise_server.h"
#include "zindle/binary/codec.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;

using socket::testing::CaptureLog;
using socket::testing::ClientSide;

// Makes a device with new key pairs on each call, so tests compare against the device they hold
// and not against fixed key bytes.
std::shared_ptr<store::Device> newDevice() {
  auto d = std::make_shared<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  // The identity key signs this one, so IdentityKey has to be set before this call.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 0x0A0B0C0D;
  return d;
}

// Copies raw bytes into a string, the form that protobuf byte fields use, without any text
// conversion.
std::string text(ByteView b) { return {b.begin(), b.end()}; }

// A client frame socket connected to a fresh fake server, and the handshake run on its thread.
class HandshakeTest : public ::testing::Test {
 protected:
  // Reads the server's URL, so `server` must stay declared above `client`: members are constructed
  // in declaration order.
  HandshakeTest() : client(options(server.URL())) {}
  static socket::FrameSocketOptions options(std::string url) {
    socket::FrameSocketOptions o;
    o.url = std::move(url);
    return o;
  }

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use `conn`
    // without checking it for null.
    ASSERT_TRUE(client.Connect());
    conn = server.Accept();
    ASSERT_NE(conn, nullptr);
  }

  // Runs doHandshake to its end; decrypted frames go to `frames`.
  Result<std::shared_ptr<socket::NoiseSocket>> Handshake(std::shared_ptr<Clock> clock) {
    // The coroutine runs on the client's thread, so it captures its own copies of the shared
    // pointers. The two channels go in as plain pointers, which relies on the member order
    // explained below.
    auto fs = client.fs;
    auto dev = device;
    auto* out = &frames;
    auto* gone = &disconnects;
    auto clk = std::move(clock);
    // Blocks the calling thread until the coroutine ends. The server's half must therefore run on
    // another thread, which is why tests start it with std::async before calling this. The limit
    // of 30 s is longer than the handshake's own timeout, so a silent server shows up as the
    // handshake's error.
    return client.io.RunAndWait<std::shared_ptr<socket::NoiseSocket>>(
        [fs, dev, out, gone, clk]() -> Task<Result<std::shared_ptr<socket::NoiseSocket>>> {
          // Handlers named before the co_await (see Task).
          socket::NoiseSocket::FrameHandler onFrame = [out](Bytes b) -> Task<void> {
            out->Offer(std::move(b));
            co_return;
          };
          socket::NoiseSocket::DisconnectHandler onDisconnect =
              [gone](std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
                // Records the `remote` flag, and only for a call that brings a socket, so a test
                // can tell a close by the server from one made locally.
                if (ns) gone->Offer(remote);
              };
          // The ephemeral key pair is made anew for each run, while the static key comes from the
          // device.
          co_return co_await doHandshake(fs, dev, keys::NewKeyPair(), clk, std::move(onFrame),
                                         std::move(onDisconnect));
        },
        30s);
  }
  // For tests that don't steer time; the timeout tests pass a ManualClock to the other overload.
  Result<std::shared_ptr<socket::NoiseSocket>> Handshake() { return Handshake(DefaultClock()); }

  // Sends one frame from the client's thread and waits for it to finish. The int result carries no
  // meaning: success is always 0, and just the error is passed on.
  Status Send(const std::shared_ptr<socket::NoiseSocket>& ns, Bytes plaintext) {
    auto r = client.io.RunAndWait<int>(
        [ns, plaintext]() -> Task<Result<int>> {
          auto st = co_await ns->SendFrame(plaintext);
          if (!st) co_return st.error();
          co_return 0;
        },
        10s);
    if (!r) return r.error();
    return Ok();
  }

  // Gives nullopt for every status but Ok, so a timeout and a closed channel look alike. Tests
  // that expect silence pass a short timeout.
  std::optional<Bytes> NextFrame(std::chrono::milliseconds timeout = 5s) {
    Bytes b;
    if (frames.ReceiveFor(timeout, b) != RecvStatus::Ok) return std::nullopt;
    return b;
  }

  // Declared first so they outlive the client, whose closing may still deliver to them.
  Channel<Bytes> frames{64};
  Channel<bool> disconnects{8};
  fakewa::Server server;
  ClientSide client;
  std::shared_ptr<fakewa::Conn> conn;
  // Shared with the handshake, so a test can compare what the server received with the very keys
  // the client used.
  std::shared_ptr<store::Device> device = newDevice();
};

TEST_F(HandshakeTest, ServerLearnsStaticKeyAndPayloadAndFramesFlowBothWays) {
  // Both halves wait for each other's messages, so the server's half gets its own thread. The
  // lambda copies `conn`, which keeps the connection alive for as long as that thread uses it.
  auto accepted = std::async(std::launch::async, [c = conn] { return fakewa::NoiseConn::Accept(c); });
  auto ns = Handshake();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto nc = accepted.get();
  ASSERT_TRUE(nc) << nc.error().Message();
  EXPECT_EQ(text((*nc)->ClientStatic()), text(device->NoiseKey.Pub));
  // Compared in serialized form, so a difference in any field of the payload fails the check.
  EXPECT_EQ((*nc)->Payload().SerializeAsString(), device->GetClientPayload().SerializeAsString());

  // Each direction's first frame is sealed under counter 0 of its own key; the fake opens with
  // its counters from 0, so any other nonce would fail here.
  binary::Node iq("iq", {{"id", std::string("1")}, {"type", std::string("get")}});
  ASSERT_TRUE(Send(*ns, *binary::Marshal(iq)));
  auto got = (*nc)->ReceiveNode();
  // Two layers can fail here: the outer one is empty when no frame came, the inner one holds an
  // error when a frame came but gave no node.
  ASSERT_TRUE(got && *got) << (got ? got->error().Message() : "no frame");
  EXPECT_EQ(got->value().XMLString(), iq.XMLString());

  ASSERT_TRUE((*nc)->SendNode(binary::Node("success")));
  auto plain = NextFrame();
  ASSERT_TRUE(plain);
  auto node = binary::Unmarshal(*binary::Unpack(*plain));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Tag, "success");

  // A corrupted frame costs its counter and is dropped; the next one (counter one higher) opens.
  Bytes bad = (*nc)->Seal(Bytes{'x'});
  // Flips one bit and keeps the length, so the frame arrives whole and fails at authentication.
  bad[3] ^= 0x40;
  ASSERT_TRUE(conn->SendRaw(bad));
  ASSERT_TRUE((*nc)->Send(Bytes{'y'}));
  // The first frame delivered is 'y', which shows both that 'x' never reached the handler and that
  // the counters still agree.
  EXPECT_EQ(NextFrame(), Bytes{'y'});
  EXPECT_TRUE(
      client.log->Has(log::Level::Warn, "Failed to decrypt frame: cipher: message authentication failed"));
  EXPECT_TRUE((*ns)->IsConnected());

  // Client frames keep their order and counters across many sends.
  for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(Send(*ns, Bytes{i}));
  for (std::uint8_t i = 0; i < 50; ++i) {
    auto f = (*nc)->Receive();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(**f, Bytes{i});
  }
}

TEST_F(HandshakeTest, GarbageAfterTheHandshakeIsDroppedAndTheConnectionStays) {
  auto accepted = std::async(std::launch::async, [c = conn] { return fakewa::NoiseConn::Accept(c); });
  auto ns = Handshake();
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_TRUE(accepted.get());
  // Three lengths: empty, too short to hold an authentication tag, and long enough to be taken for
  // a real frame.
  for (Bytes junk : {Bytes{}, Bytes{1, 2, 3}, Bytes(4096, 0xEE)}) ASSERT_TRUE(conn->SendRaw(junk));
  // Waiting for the warning first makes sure the client has begun to handle the junk; otherwise
  // the silence checked next could just mean that nothing had arrived yet.
  ASSERT_TRUE(client.log->WaitFor(log::Level::Warn, "Failed to decrypt frame"));
  EXPECT_FALSE(NextFrame(100ms));
  EXPECT_TRUE((*ns)->IsConnected());
  // Sending has its own key and counter, so junk on the receiving side must not disturb it.
  EXPECT_TRUE(Send(*ns, Bytes{'z'}));
}

TEST_F(HandshakeTest, ServerCloseReachesTheDisconnectHandlerAsRemote) {
  auto accepted = std::async(std::launch::async, [c = conn] { return fakewa::NoiseConn::Accept(c); });
  auto ns = Handshake();
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_TRUE(accepted.get());
  ASSERT_TRUE(conn->Close(1000));
  bool remote = false;
  // The close is noticed on the client's thread, so the test waits on the channel before it looks
  // at the socket's state.
  ASSERT_EQ(disconnects.ReceiveFor(5s, remote), RecvStatus::Ok);
  EXPECT_TRUE(remote);
  EXPECT_FALSE((*ns)->IsConnected());
}

TEST_F(HandshakeTest, StopActsOnceClosesWith1000AndEndsDelivery) {
  auto accepted = std::async(std::launch::async, [c = conn] { return fakewa::NoiseConn::Accept(c); });
  auto ns = Handshake();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto nc = accepted.get();
  ASSERT_TRUE(nc);
  ASSERT_TRUE((*nc)->Send(Bytes{'a'}));
  // Proves that delivery works before the stop, so the silence checked at the end means something.
  ASSERT_EQ(NextFrame(), Bytes{'a'});

  // Two racing stops: one close frame, and the handler that the socket detached never runs.
  auto s = *ns;
  ASSERT_TRUE(client.io.RunAndWait<int>(
      [s]() -> Task<Result<int>> {
        // The joined await resumes once both stops have finished, so the one that finds the work
        // already done must return too and not hang.
        co_await (s->Stop(true) && s->Stop(true));
        co_return 0;
      },
      10s));
  auto seen = conn->WaitClosed();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->closeFrame);
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(seen->code, 1000);
  EXPECT_FALSE(s->IsConnected());
  bool remote = false;
  // Absence can only be shown by waiting: TimedOut means that no handler call came within 200 ms,
  // although the connection is already closed.
  EXPECT_EQ(disconnects.ReceiveFor(200ms, remote), RecvStatus::TimedOut);
}

// Each way a server answer can be wrong, and the error the client gives for it.
struct BadAnswer {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  const char* name;
  // Plays the server on its own thread, from reading the client's hello onwards.
  std::function<void(fakewa::Conn&)> answer;
  // The whole message, compared exactly, so the prefix that names the failing step is checked as
  // well.
  std::string want;
};

// Runs the fake's normal handshake with whatever `set` changes in its options. The result is
// dropped because the client is expected to give up partway; the 2 s limit keeps the fake from
// waiting long for an answer that won't come.
void acceptWith(fakewa::Conn& c, const std::function<void(fakewa::NoiseServerOptions&)>& set) {
  fakewa::NoiseServerOptions o;
  o.timeout = 2s;
  set(o);
  (void)fakewa::NoiseConn::Accept(c.shared_from_this(), std::move(o));
}
// Changes one bit and keeps the length, so length checks still pass. The string must not be empty,
// since back() needs a last character.
void flipLastByte(std::string& s) { s.back() = static_cast<char>(s.back() ^ 1); }

const std::string kBadMAC = "cipher: message authentication failed";
const std::string kBadProto = "proto: cannot parse invalid wire-format data";

class HandshakeFailure : public HandshakeTest, public ::testing::WithParamInterface<BadAnswer> {};

// The fake and the client run at the same time, and the client's error is checked before the fake
// is joined. Closing the client comes before done.get(), so a fake still waiting for the next
// message sees the connection end.
TEST_P(HandshakeFailure, GivesTheStepsError) {
  auto done = std::async(std::launch::async, [c = conn] { GetParam().answer(*c); });
  auto ns = Handshake();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), GetParam().want);
  client.Close(1000);
  done.get();
}

// The rows follow the order of the client's checks, and each answer is good up to the step it
// spoils, so moving a check can change which error a row gets. An empty frame, for example, parses
// as a valid message with no fields, so it fails as missing parts and not as a parse error.
INSTANTIATE_TEST_SUITE_P(
    Answers, HandshakeFailure,
    ::testing::Values(
        BadAnswer{"NotAProtobuf",
                  [](fakewa::Conn& c) {
                    (void)c.ReceiveRaw();
                    (void)c.SendRaw(Bytes{0xFF, 0xFF, 0xFF});
                  },
                  "failed to unmarshal handshake response: " + kBadProto},
        BadAnswer{"NoServerHello",
                  [](fakewa::Conn& c) {
                    (void)c.ReceiveRaw();
                    (void)c.SendRaw(Bytes{});
                  },
                  "missing parts of handshake response"},
        BadAnswer{"ShortEphemeral",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        // Cuts the 32-byte key to 31 bytes; a key of the wrong length is reported
                        // like an absent one.
                        m.mutable_serverhello()->mutable_ephemeral()->pop_back();
                      };
                    });
                  },
                  "missing parts of handshake response"},
        BadAnswer{"NoStatic",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        // The trailing underscore comes from protobuf, because `static` is a C++
                        // keyword.
                        m.mutable_serverhello()->clear_static_();
                      };
                    });
                  },
                  "missing parts of handshake response"},
        BadAnswer{"NoPayload",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        m.mutable_serverhello()->clear_payload();
                      };
                    });
                  },
                  "missing parts of handshake response"},
        BadAnswer{"LowOrderEphemeral",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        // Has the full 32 bytes, so it passes the check that stops ShortEphemeral
                        // and is refused only when the key is mixed in.
                        m.mutable_serverhello()->set_ephemeral(std::string(32, '\0'));
                      };
                    });
                  },
                  "failed to mix server ephemeral key in: failed to do x25519 scalar multiplication: bad "
                  "input point: low order point"},
        BadAnswer{"StaticTampered",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        // Alters the encrypted field, so authentication fails before any length or
                        // content is looked at.
                        flipLastByte(*m.mutable_serverhello()->mutable_static_());
                      };
                    });
                  },
                  "failed to decrypt server static ciphertext: " + kBadMAC},
        BadAnswer{"StaticOfWrongLength",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      // Edits the bytes before they are encrypted, so decryption succeeds and the
                      // length check is what fails: 32 + 1 = 33.
                      o.editStaticPlaintext = [](Bytes& b) { b.push_back(0); };
                    });
                  },
                  "unexpected length of server static plaintext 33 (expected 32)"},
        BadAnswer{"CertificateTampered",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editServerHello = [](proto::HandshakeMessage& m) {
                        // The hello's payload carries the encrypted certificate, and by this step
                        // the static key has already been decrypted without error.
                        flipLastByte(*m.mutable_serverhello()->mutable_payload());
                      };
                    });
                  },
                  "failed to decrypt noise certificate ciphertext: " + kBadMAC},
        BadAnswer{"CertificateNotAProtobuf",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      // Encrypted correctly after the edit, so the failure comes from parsing. In
                      // a protobuf varint the top bit of 0xFF says that another byte follows, so
                      // the data ends inside the first field tag.
                      o.editCertBytes = [](std::string& s) { s = "\xFF\xFF"; };
                    });
                  },
                  "failed to unmarshal noise certificate: " + kBadProto},
        BadAnswer{"CertificateWithoutSignature",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editCert = [](proto::NoiseCertificate& cert) { cert.clear_signature(); };
                    });
                  },
                  "missing parts of noise certificate"},
        BadAnswer{"CertificateDetailsNotAProtobuf",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      // The details are a serialized message inside the certificate, so the outer
                      // message still parses and only the inner parse fails.
                      o.editCert = [](proto::NoiseCertificate& cert) { cert.set_details("\xFF"); };
                    });
                  },
                  "failed to unmarshal noise certificate details: " + kBadProto},
        BadAnswer{"CertificateForAnotherKey",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editCertDetails = [](proto::NoiseCertificate::Details& d) {
                        // A well-formed key of the right length, so nothing but the comparison
                        // with the decrypted static key can refuse it.
                        d.set_key(text(keys::NewKeyPair().Pub));
                      };
                    });
                  },
                  "cert key doesn't match decrypted static"},
        BadAnswer{"CertificateKeyTruncated",
                  [](fakewa::Conn& c) {
                    acceptWith(c, [](fakewa::NoiseServerOptions& o) {
                      o.editCertDetails = [](proto::NoiseCertificate::Details& d) {
                        // The remaining 31 bytes all agree with the static key, so the comparison
                        // has to take the length into account and not just a common prefix.
                        d.mutable_key()->pop_back();
                      };
                    });
                  },
                  "cert key doesn't match decrypted static"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HandshakeTest, SilentServerTimesOutAfterTwentySecondsOfTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // Handshake blocks, so it runs on another thread while this one moves the clock. `result` is
  // declared after `clock`, so if an assertion ends the test early, its destructor joins that
  // thread before `clock` goes away.
  auto result = std::async(std::launch::async, [&] { return Handshake(clock); });
  ASSERT_TRUE(conn->ReceiveRaw());  // the hello came, and no answer will
  // The timeout counts from the moment the client starts to sleep, so the clock may move only once
  // that sleeper is registered.
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  // Stops 1 ms short of the limit, where the sleeper must still be waiting; the next 1 ms lands
  // exactly on the limit and must be enough to wake it.
  clock->Advance(NoiseHandshakeResponseTimeout - 1ms);
  EXPECT_EQ(clock->Sleepers(), 1u);
  clock->Advance(1ms);
  auto ns = result.get();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), "timed out waiting for handshake response");
  // Callers match this error by identity and not by its text, so both are checked.
  EXPECT_TRUE(is(ns.error(), ErrHandshakeTimedOut));
}

TEST_F(HandshakeTest, ConnectionLostWhileWaitingFailsWithoutWaitingOutTheTimeout) {
  auto clock = std::make_shared<ManualClock>();  // never advanced: only the lost connection can end the wait
  auto result = std::async(std::launch::async, [&] { return Handshake(clock); });
  // Reading the hello first makes sure the client has sent it, so the lost connection hits the
  // wait for the answer and not the send.
  ASSERT_TRUE(conn->ReceiveRaw());
  conn->Abort();
  auto ns = result.get();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), "failed to receive handshake response: frame socket is closed");
}

}  // namespace
}  // namespace zindle
