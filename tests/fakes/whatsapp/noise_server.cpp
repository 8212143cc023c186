/*
 * Plays the server's side of a Noise handshake on an accepted connection, then carries encrypted
 * frames both ways. Accept follows the XX order: it reads the client's ephemeral key, answers with
 * its own ephemeral, its encrypted static key and a certificate, then reads the client's static
 * key and payload. Each mixing step changes the state that later steps use, so the order must
 * match the client's. The two split keys then serve reading and writing, each with its own frame
 * counter. The edit hooks let a test spoil one chosen step.
 */
#include "noise_server.h"

#include <algorithm>

#include "zindle/binary/codec.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/socket/noise_handshake.h"

namespace zindle::fakewa {

namespace {

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text(ByteView b) { return {b.begin(), b.end()}; }

template <class M>
Status parse(const std::optional<Bytes>& frame, M& msg, const char* what) {
  if (!frame) return Error(std::string("fake server: no ") + what);
  if (!msg.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
    return Error(std::string("fake server: unparsable ") + what);
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<NoiseConn>> NoiseConn::Accept(std::shared_ptr<Conn> conn, NoiseServerOptions options) {
  // Asked once per handshake frame: hello, answer, finish. A frame that never came is not put to
  // it; parse then gives the "no ..." error.
  auto gate = [&](bool fromClient) -> Status {
    if (options.frameGate && !options.frameGate(fromClient)) return Error("fake server: connection dropped");
    return Ok();
  };
  proto::HandshakeMessage hello;
  auto helloFrame = conn->ReceiveRaw(options.timeout);
  if (helloFrame) {
    ZTRY_STATUS(gate(true));
  }
  ZTRY_STATUS(parse(helloFrame, hello, "client hello"));
  if (conn->ConnHeader() != Bytes(socket::WAConnHeader.begin(), socket::WAConnHeader.end())) {
    return Error("fake server: wrong connection header");
  }
  ByteView clientEphemeral = view(hello.clienthello().ephemeral());
  if (clientEphemeral.size() != 32) return Error("fake server: client ephemeral is not 32 bytes");

  auto hs = socket::NewNoiseHandshake();
  hs.Start(socket::NoiseStartPattern, socket::WAConnHeader);
  hs.Authenticate(clientEphemeral);
  auto ephemeral = keys::NewKeyPair();
  hs.Authenticate(ephemeral.Pub);
  ZTRY_STATUS(hs.MixSharedSecretIntoKey(ephemeral.Priv, clientEphemeral));
  Bytes staticPlain(options.staticKey.Pub.begin(), options.staticKey.Pub.end());
  // Only the encrypted copy changes; the key mixing and the certificate below still use the real
  // static key, so an edit makes them disagree.
  if (options.editStaticPlaintext) options.editStaticPlaintext(staticPlain);
  ZTRY(Bytes encStatic, hs.Encrypt(staticPlain));
  ZTRY_STATUS(hs.MixSharedSecretIntoKey(options.staticKey.Priv, clientEphemeral));

  proto::NoiseCertificate::Details details;
  details.set_serial(0);
  details.set_issuer("WhatsAppLongTerm1");
  details.set_expires(4102444800);  // 2100-01-01
  details.set_subject("fake-server");
  details.set_key(text(options.staticKey.Pub));
  // Edited before signing, so the signature covers the changed details; editCert and editCertBytes
  // run after it and can break it.
  if (options.editCertDetails) options.editCertDetails(details);
  proto::NoiseCertificate cert;
  cert.set_details(details.SerializeAsString());
  cert.set_signature(text(curve25519::Sign(options.certRoot.Priv, view(cert.details()))));
  if (options.editCert) options.editCert(cert);
  std::string certBytes = cert.SerializeAsString();
  if (options.editCertBytes) options.editCertBytes(certBytes);
  ZTRY(Bytes encCert, hs.Encrypt(view(certBytes)));

  proto::HandshakeMessage answer;
  auto* sh = answer.mutable_serverhello();
  sh->set_ephemeral(text(ephemeral.Pub));
  sh->set_static_(text(encStatic));
  sh->set_payload(text(encCert));
  // The handshake state already holds the unedited values, so edits here reach only the client.
  if (options.editServerHello) options.editServerHello(answer);
  ZTRY_STATUS(gate(false));
  ZTRY_STATUS(conn->SendRaw(view(answer.SerializeAsString())));

  proto::HandshakeMessage finish;
  auto finishFrame = conn->ReceiveRaw(options.timeout);
  if (finishFrame) {
    ZTRY_STATUS(gate(true));
  }
  ZTRY_STATUS(parse(finishFrame, finish, "client finish"));
  // The static key comes first because its shared secret is needed to open the payload.
  ZTRY_WRAP(Bytes clientStatic, hs.Decrypt(view(finish.clientfinish().static_())),
            "fake server: client static");
  if (clientStatic.size() != 32) return Error("fake server: client static is not 32 bytes");
  ZTRY_STATUS(hs.MixSharedSecretIntoKey(ephemeral.Priv, clientStatic));
  ZTRY_WRAP(Bytes payload, hs.Decrypt(view(finish.clientfinish().payload())), "fake server: client payload");

  ZTRY(auto split, hs.SplitKeys());
  // The first key covers client to server, so this side reads with it and writes with the second.
  ZTRY(auto readKey, socket::AesGcm::New(split[0]));
  ZTRY(auto writeKey, socket::AesGcm::New(split[1]));
  std::shared_ptr<NoiseConn> nc(new NoiseConn(std::move(conn), std::move(readKey), std::move(writeKey)));
  std::copy(clientStatic.begin(), clientStatic.end(), nc->clientStatic_.begin());
  if (!nc->payload_.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error("fake server: unparsable client payload");
  }
  return nc;
}

Bytes NoiseConn::Seal(ByteView plaintext) {
  // Each frame takes the next counter value, since AES-GCM must not reuse a nonce under one key.
  std::lock_guard lock(mu_);
  // A 32-byte key and a 12-byte nonce cannot be refused.
  return *writeKey_.Seal(socket::NoiseNonce(writeCounter_++), plaintext, {});
}

Status NoiseConn::Send(ByteView plaintext) { return conn_->SendRaw(Seal(plaintext)); }

Status NoiseConn::SendNode(const binary::Node& node) {
  ZTRY(Bytes payload, binary::Marshal(node));
  return Send(payload);
}

Task<Status> NoiseConn::SendAsync(Bytes plaintext) {
  co_return co_await conn_->SendRawAsync(Seal(plaintext));
}

Result<Bytes> NoiseConn::open(Bytes frame) {
  std::lock_guard lock(mu_);
  // The counter moves on even when opening fails, so a corrupted frame does not shift the nonces
  // of those after it.
  return readKey_.Open(socket::NoiseNonce(readCounter_++), std::move(frame), {});
}

std::optional<Result<Bytes>> NoiseConn::Receive(std::chrono::milliseconds timeout) {
  auto frame = conn_->ReceiveRaw(timeout);
  // Empty means no frame came; an error inside means one came but did not decrypt.
  if (!frame) return std::nullopt;
  return open(std::move(*frame));
}

std::optional<Result<binary::Node>> NoiseConn::ReceiveNode(std::chrono::milliseconds timeout) {
  auto plain = Receive(timeout);
  if (!plain) return std::nullopt;
  if (!*plain) return Result<binary::Node>(plain->error());
  auto unpacked = binary::Unpack(std::move(**plain));
  if (!unpacked) return Result<binary::Node>(unpacked.error());
  return binary::Unmarshal(std::move(*unpacked));
}

void NoiseConn::OnFrame(std::function<void(Result<Bytes>)> hook) {
  // The hook keeps a bare this, so the object must live as long as conn_ may call it.
  conn_->OnRawFrame([this, hook = std::move(hook)](Bytes frame) { hook(open(std::move(frame))); });
}

}  // namespace zindle::fakewa
