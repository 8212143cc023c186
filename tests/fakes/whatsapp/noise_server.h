#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "server.h"
#include "zindle/binary/node.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/socket/noise_crypto.h"
#include "zindle/util/keys/keys.h"

namespace zindle::fakewa {

// How the fake answers a client hello. The hooks let a test break one part of an otherwise
// well-formed answer.
struct NoiseServerOptions {
  // The server's long-term Noise key; its public half goes into the certificate.
  keys::KeyPair staticKey = keys::NewKeyPair();
  // Signs the certificate details (the client does not check it; a real-looking one is sent).
  keys::KeyPair certRoot = keys::NewKeyPair();
  std::function<void(Bytes&)> editStaticPlaintext;
  std::function<void(proto::NoiseCertificate::Details&)> editCertDetails;
  std::function<void(proto::NoiseCertificate&)> editCert;
  std::function<void(std::string&)> editCertBytes;
  // Runs on the finished server hello just before it is sent.
  std::function<void(proto::HandshakeMessage&)> editServerHello;
  // Consulted for each handshake frame, in order: after a client frame arrives and before the
  // server hello leaves. False fails Accept there; the gate itself ends the connection (that is
  // how a layer above counts frames and drops one).
  std::function<bool(bool fromClient)> frameGate;
  std::chrono::milliseconds timeout = 5s;
};

// The server side of one encrypted connection: the Noise XX responder, then frames sealed with
// the transport keys. Blocking methods are for the test thread; OnFrame/SendAsync for the
// server's thread.
class NoiseConn {
 public:
  // Runs the responder on `conn`: waits for the client hello, answers it, waits for the client
  // finish and opens it. Fails with the reason when the client's messages are wrong or missing.
  static Result<std::shared_ptr<NoiseConn>> Accept(std::shared_ptr<Conn> conn,
                                                   NoiseServerOptions options = {});

  // What the client proved and sent during the handshake.
  const curve25519::Key& ClientStatic() const { return clientStatic_; }
  const proto::ClientPayload& Payload() const { return payload_; }
  const std::shared_ptr<Conn>& Raw() const { return conn_; }

  // Seals the next server frame without sending it (for tests that corrupt or reorder frames).
  Bytes Seal(ByteView plaintext);
  Status Send(ByteView plaintext);
  Status SendNode(const binary::Node& node);
  Task<Status> SendAsync(Bytes plaintext);

  // The next client frame, opened; nullopt when none came in time or the connection ended.
  std::optional<Result<Bytes>> Receive(std::chrono::milliseconds timeout = 5s);
  std::optional<Result<binary::Node>> ReceiveNode(std::chrono::milliseconds timeout = 5s);
  // Replaces Receive: each client frame is opened and handed to `hook` on the server's thread.
  void OnFrame(std::function<void(Result<Bytes>)> hook);

 private:
  NoiseConn(std::shared_ptr<Conn> conn, socket::AesGcm readKey, socket::AesGcm writeKey)
      : conn_(std::move(conn)), readKey_(std::move(readKey)), writeKey_(std::move(writeKey)) {}
  Result<Bytes> open(Bytes frame);

  std::shared_ptr<Conn> conn_;
  curve25519::Key clientStatic_{};
  proto::ClientPayload payload_;
  std::mutex mu_;
  socket::AesGcm readKey_, writeKey_;
  std::uint32_t readCounter_ = 0, writeCounter_ = 0;
};

}  // namespace zindle::fakewa
