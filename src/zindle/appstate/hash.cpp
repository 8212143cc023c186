/*
 * Computes the MACs and the running hash by which app state is proved intact. updateHash folds the
 * records of a snapshot or patch into a HashState, and generateSnapshotMAC then covers that hash,
 * so it gives a useful result only once Version and Hash are both up to date. The other functions
 * cover a single record or a whole patch. The HMACs go through OpenSSL's EVP_MAC, with a context
 * made and freed within each call.
 */
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "zindle/appstate/appstate.h"
#include "zindle/appstate/lthash/lthash.h"

namespace zindle::appstate {

namespace {

// Fetched once: the algorithm object is immutable and may be shared by threads.
EVP_MAC* hmacAlgorithm() {
  // A failed fetch is remembered as null too, so the callers test for it each time.
  static EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return alg;
}

// Fills from the last byte backwards: 258 becomes six zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> bigEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace

Result<Bytes> concatAndHMAC(HashFunc fn, ByteView key, std::initializer_list<ByteView> parts) {
  // The parameter constructor takes a non-const char pointer, hence local arrays instead of
  // literals. The length 0 tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  char digest512[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", fn == HashFunc::SHA256 ? digest : digest512, 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = hmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
  Bytes out(fn == HashFunc::SHA256 ? 32 : 64);
  std::size_t n = 0;
  // Once `ok` is false the remaining steps are skipped, but control still reaches the free, which
  // accepts null.
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (const ByteView part : parts) {
    ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return Error("failed to compute HMAC");
  return out;
}

Result<Bytes> generateContentMAC(Operation op, ByteView content, ByteView keyID, ByteView key) {
  // The enum value is shifted by one, so 0 is fed as byte 1.
  const std::uint8_t opByte = static_cast<std::uint8_t>(static_cast<int>(op) + 1);
  // The extra one counts the operation byte in front of the key ID: a 6-byte ID gives 7.
  const auto keyLen = bigEndian(keyID.size() + 1);
  ZTRY(auto mac, concatAndHMAC(HashFunc::SHA512, key, {ByteView(&opByte, 1), keyID, content, keyLen}));
  mac.resize(32);
  return mac;
}

Result<Bytes> generatePatchMAC(const proto::SyncdPatch& patch, std::string_view name, ByteView key,
                               std::uint64_t version) {
  // Only one HMAC context is kept open, so the value MACs are handed over one by one.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = hmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  auto feed = [&](ByteView part) { ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1; };
  feed(AsBytes(patch.snapshotmac()));
  for (const auto& m : patch.mutations()) {
    const auto& blob = m.record().value().blob();
    // Guards the subtraction below. This early return has to free the context itself.
    if (blob.size() < ValueMACSize) {
      EVP_MAC_CTX_free(ctx);
      return Error("value blob is too short to hold a value MAC");
    }
    feed(AsBytes(std::string_view(blob).substr(blob.size() - ValueMACSize)));
  }
  // The version and the name close the input, so a patch cannot pass for another version or
  // collection.
  const auto ver = bigEndian(version);
  feed(ver);
  feed(AsBytes(name));
  Bytes out(32);
  std::size_t n = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return Error("failed to compute HMAC");
  return out;
}

Result<Bytes> HashState::generateSnapshotMAC(std::string_view name, ByteView key) const {
  const auto ver = bigEndian(Version);
  return concatAndHMAC(HashFunc::SHA256, key, {ByteView(Hash), ver, AsBytes(name)});
}

Result<std::vector<Error>> HashState::updateHash(std::span<const MutationRef> mutations,
                                                 const PrevValueLookup& lookup) {
  // A blob must hold an IV, whole cipher blocks and the value MAC; checked for all of them first
  // so a malformed record never leaves the hash half updated.
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& blob = mutations[i].Record->value().blob();
    // 64 bytes pass (16 + 16 + 32), while 70 leave 22 for the ciphertext and fail.
    if (blob.size() < ValueIVSize + ValueMACSize || (blob.size() - ValueIVSize - ValueMACSize) % 16 != 0) {
      return Error(
          fmt::format("value blob of mutation #{} has an invalid length ({} bytes)", i + 1, blob.size()));
    }
  }
  // The added MACs are views into the records, but the removed ones come from the lookup by value
  // and need an owner until the hash is updated.
  std::vector<ByteView> added;
  std::vector<Bytes> removed;
  std::vector<Error> warnings;
  added.reserve(mutations.size());
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& rec = *mutations[i].Record;
    const auto& blob = rec.value().blob();
    if (mutations[i].Op == OperationSet) {
      added.push_back(AsBytes(std::string_view(blob).substr(blob.size() - ValueMACSize)));
    }
    const ByteView indexMAC = AsBytes(rec.index().blob());
    // Asked for sets too, since overwriting must take the old value out: if x held MAC a and is
    // set to b, a is subtracted and b added. A removal only subtracts. A set without an earlier
    // value is simply a new index and gives no warning.
    auto prev = lookup(indexMAC, i);
    if (!prev) return wrap(std::move(prev).error(), "failed to get value MAC of previous SET operation");
    if (*prev) {
      removed.push_back(std::move(**prev));
    } else if (mutations[i].Op == OperationRemove) {
      warnings.push_back(
          Error::WithCause(fmt::format("{} for {:02X}", ErrMissingPreviousSetValueOperation.Message(),
                                       fmt::join(indexMAC, "")),
                           ErrMissingPreviousSetValueOperation));
    }
  }
  std::vector<ByteView> removedViews(removed.begin(), removed.end());
  // The only place where Hash changes, so a failed lookup above leaves it as it was.
  ZTRY_STATUS(lthash::WAPatchIntegrity.SubtractThenAddInPlace(Hash, removedViews, added));
  return warnings;
}

}  // namespace zindle::appstate
