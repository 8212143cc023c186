/*
 * One coroutine does the socket traffic and passes the server's reply to a plain function that
 * works on bytes alone. Both act on the same handshake state, which changes with each hash, key
 * mix, encryption and decryption, so the order of those calls is part of the wire protocol and has
 * to match the server's. A failed step returns at once, before the finish frame goes out, and the
 * encrypted socket is made only after that frame has been sent.
 */
#include "zindle/client/core/handshake.h"

#include <algorithm>

#include "zindle/binary/proto/pb.h"

namespace zindle {

namespace {

const Error ErrMissingResponseParts{"missing parts of handshake response"};
const Error ErrMissingCertParts{"missing parts of noise certificate"};
const Error ErrCertKeyMismatch{"cert key doesn't match decrypted static"};

}  // namespace

Result<Bytes> processServerHello(socket::NoiseHandshake& hs, const keys::KeyPair& ephemeral,
                                 const keys::KeyPair& noiseKey, ByteView serverHello,
                                 const proto::ClientPayload& payload) {
  proto::HandshakeMessage resp;
  if (auto st = proto::Unmarshal(serverHello, resp); !st)
    return wrap(st.error(), "failed to unmarshal handshake response");
  const auto& sh = resp.serverhello();
  // Reading a sub-message that was not sent yields an empty default, so a reply with no server
  // hello at all also ends here. The length is checked before the bytes are used as a key.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) return ErrMissingResponseParts;
  ByteView serverEphemeral = AsBytes(sh.ephemeral());

  // The server's ephemeral key travels in the clear, so it is hashed into the transcript rather
  // than decrypted. The ephemeral-ephemeral mix that follows yields the key that opens the
  // server's static key.
  hs.Authenticate(serverEphemeral);
  ZTRY_STATUS_WRAP(hs.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral),
                   "failed to mix server ephemeral key in");
  ZTRY_WRAP(Bytes serverStatic, hs.Decrypt(AsBytes(sh.static_())),
            "failed to decrypt server static ciphertext");
  // This can only be checked after decryption, since the ciphertext also carries an authentication
  // tag. The plaintext is used as a public key in the next mix.
  if (serverStatic.size() != 32) {
    return Error(
        fmt::format("unexpected length of server static plaintext {} (expected 32)", serverStatic.size()));
  }
  ZTRY_STATUS_WRAP(hs.MixSharedSecretIntoKey(ephemeral.Priv, serverStatic),
                   "failed to mix server static key in");

  // The certificate is encrypted under a key that also covers the server's static key, so it can't
  // be opened before the mix above.
  ZTRY_WRAP(Bytes certBytes, hs.Decrypt(AsBytes(sh.payload())),
            "failed to decrypt noise certificate ciphertext");
  proto::NoiseCertificate cert;
  if (auto st = proto::Unmarshal(certBytes, cert); !st)
    return wrap(st.error(), "failed to unmarshal noise certificate");
  if (!cert.has_details() || !cert.has_signature()) return ErrMissingCertParts;
  proto::NoiseCertificate::Details details;
  if (auto st = proto::Unmarshal(AsBytes(cert.details()), details); !st) {
    return wrap(st.error(), "failed to unmarshal noise certificate details");
  }
  // NB: the certificate's signature is not checked, so this match proves nothing about who the
  // server is; only TLS authenticates it. It does catch a server whose answer is inconsistent.
  if (!std::ranges::equal(AsBytes(details.key()), serverStatic)) return ErrCertKeyMismatch;

  // Our static public key is encrypted before our static private key is mixed in, and the payload
  // after it. The server needs the first to compute the second mix, so swapping these steps would
  // leave it unable to read the message.
  ZTRY(Bytes encryptedStatic, hs.Encrypt(noiseKey.Pub));
  ZTRY_STATUS_WRAP(hs.MixSharedSecretIntoKey(noiseKey.Priv, serverEphemeral),
                   "failed to mix noise private key in");
  ZTRY_WRAP(Bytes clientPayload, proto::Marshal(payload), "failed to marshal client finish payload");
  ZTRY(Bytes encryptedPayload, hs.Encrypt(clientPayload));

  proto::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(encryptedStatic.data(), encryptedStatic.size());
  finish.mutable_clientfinish()->set_payload(encryptedPayload.data(), encryptedPayload.size());
  ZTRY_WRAP(Bytes out, proto::Marshal(finish), "failed to marshal handshake finish message");
  return out;
}

Task<Result<std::shared_ptr<socket::NoiseSocket>>> doHandshake(
    std::shared_ptr<socket::FrameSocket> fs, std::shared_ptr<const store::Device> device,
    keys::KeyPair ephemeral, std::shared_ptr<Clock> clock, socket::NoiseSocket::FrameHandler onFrame,
    socket::NoiseSocket::DisconnectHandler onDisconnect) {
  auto hs = socket::NewNoiseHandshake();
  hs.Start(socket::NoiseStartPattern, socket::WAConnHeader);
  // Our ephemeral key goes out unencrypted in the hello, so it enters the transcript here, just as
  // the server's does on arrival.
  hs.Authenticate(ephemeral.Pub);

  proto::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(ephemeral.Pub.data(), ephemeral.Pub.size());
  auto helloBytes = proto::Marshal(hello);
  if (!helloBytes) co_return wrap(helloBytes.error(), "failed to marshal handshake message");
  if (auto st = co_await fs->SendFrame(*helloBytes); !st) {
    co_return wrap(st.error(), "failed to send handshake message");
  }

  // NB: a connection that ends while we wait fails at once instead of sitting out the timeout.
  auto ctx = fs->Context();
  // The index follows the order of the operands: 0 for a frame, 1 for the timeout, 2 for the
  // socket's end. With as_tuple a closed channel comes back as an error code; an exception would
  // not end the race, because the operator waits for a side that succeeds.
  auto got = co_await (fs->Frames().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       clock->Sleep(NoiseHandshakeResponseTimeout) || ctx->Wait());
  if (got.index() == 1) co_return ErrHandshakeTimedOut;
  if (got.index() == 2) co_return wrap(socket::ErrSocketClosed, "failed to receive handshake response");
  auto& [ec, serverHello] = std::get<0>(got);
  if (ec) co_return wrap(socket::ErrSocketClosed, "failed to receive handshake response");

  auto finish = processServerHello(hs, ephemeral, device->NoiseKey, serverHello, device->GetClientPayload());
  if (!finish) co_return finish.error();
  if (auto st = co_await fs->SendFrame(*finish); !st) {
    co_return wrap(st.error(), "failed to send handshake finish message");
  }
  // The frame socket and both callbacks are moved into the new socket, so nothing here may use
  // them afterwards.
  auto ns = hs.Finish(std::move(fs), std::move(onFrame), std::move(onDisconnect));
  if (!ns) co_return ns.error();
  co_return *ns;
}

}  // namespace zindle
