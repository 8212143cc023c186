#pragma once

#include <chrono>
#include <memory>

#include "zindle/base/bytes.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/socket/noise_handshake.h"
#include "zindle/socket/noise_socket.h"
#include "zindle/store/device.h"
#include "zindle/util/keys/keys.h"

namespace zindle {

inline constexpr auto NoiseHandshakeResponseTimeout = std::chrono::seconds(20);

inline const Error ErrHandshakeTimedOut{"timed out waiting for handshake response"};

// The client's part of the Noise XX exchange once the server hello is in: checks the hello and
// the server's certificate, mixes in the three shared secrets and returns the encoded client
// finish message. `hs` is then ready to split. No I/O, so it can be fed any bytes.
Result<Bytes> processServerHello(socket::NoiseHandshake& hs, const keys::KeyPair& ephemeral,
                                 const keys::KeyPair& noiseKey, ByteView serverHello,
                                 const proto::ClientPayload& payload);

// The whole handshake over a freshly connected frame socket: hello, server hello (waited for on
// `clock` at most NoiseHandshakeResponseTimeout), finish, then the encrypted socket. The device
// gives the static Noise key and the login or registration payload. Errors carry the failing
// step's text; the caller closes the frame socket. Device and clock are shared, not borrowed:
// a caller that gives up at its deadline leaves this coroutine running until it is cancelled.
Task<Result<std::shared_ptr<socket::NoiseSocket>>> doHandshake(
    std::shared_ptr<socket::FrameSocket> fs, std::shared_ptr<const store::Device> device,
    keys::KeyPair ephemeral, std::shared_ptr<Clock> clock, socket::NoiseSocket::FrameHandler onFrame,
    socket::NoiseSocket::DisconnectHandler onDisconnect);

}  // namespace zindle
