#pragma once

#include <array>
#include <cstdint>

#include "zindle/base/bytes.h"

// Curve25519 key agreement and XEdDSA signatures as the Signal protocol uses them.
namespace zindle::curve25519 {

using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline const Error ErrInvalidAgreement{"curve25519 agreement produced no shared secret"};

// Clears the three low bits and bit 255, sets bit 254.
void Clamp(Key& k);

// The public key of a private scalar. Signal's curve code takes the scalar as it is (it clamps
// only at generation), so a stored unclamped scalar keeps its historical public key.
Key PublicFromPrivate(const Key& priv);

// X25519 of our private scalar (used unclamped, as above) and a peer's public key. Fails when
// the result is all zero (the peer sent a low-order point).
Result<Key> Agreement(const Key& priv, const Key& pub);

// XEdDSA signature with 64 fresh random bytes.
Signature Sign(const Key& priv, ByteView message);
// The same with the caller's 64 random bytes (for known answers).
Signature SignWithRandom(const Key& priv, ByteView message, const std::array<std::uint8_t, 64>& random);

// Whether `sig` is a valid signature of `message` by the Montgomery public key `pub`. The Edwards
// sign bit travels in bit 7 of the last byte, as Signal's implementations write it.
bool Verify(const Key& pub, ByteView message, ByteView sig);

// Fills `out` from the operating system's cryptographic source.
void RandomBytes(std::span<std::uint8_t> out);

namespace detail {
// X25519 over every bit of `scalar`, no clamping, in portable code; exposed for tests.
Key RawScalarMult(const Key& scalar, const std::uint8_t* u);
}  // namespace detail

}  // namespace zindle::curve25519
