/*
 * Runs one complete party of the Signal protocol on libsignal-protocol-c, with OpenSSL supplying
 * the cryptography. The constructor registers crypto and storage callbacks, and the storage ones
 * find their way back to Impl through the user data pointer and keep serialized records in its
 * maps. Each operation then builds a short-lived libsignal builder or cipher over that store, so
 * session state lives on between calls only in the maps. Protocol operations return libsignal's
 * result code, with 0 for success, while setup and key creation throw through check.
 */
#include "peer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <unordered_map>

extern "C" {
#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>
}

namespace zindle::signal::peer {

namespace {

// ---- crypto provider on OpenSSL 3 ------------------------------------------------------------

EVP_MAC_CTX* hmacTemplate() {
  // Built once, on first use, and never given a key. hmacInit duplicates it, which saves looking
  // up the algorithm and setting the digest for each MAC.
  static EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can be dropped at once.
    EVP_MAC_free(mac);
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed with it tells OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    return ctx;
  }();
  return tmpl;
}

int randomFunc(uint8_t* data, size_t len, void*) {
  // RAND_bytes returns 1 on success, whereas libsignal expects 0 for success and a negative code
  // for failure. The other callbacks convert results in the same way.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacInit(void** ctx, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(hmacTemplate());
  if (c == nullptr || EVP_MAC_init(c, key, keyLen, nullptr) != 1) {
    // Also reached when the duplicate itself failed; freeing a null context does nothing. The
    // caller's pointer is set only on success, so no half-made context gets out.
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
int hmacFinal(void* ctx, signal_buffer** out, void*) {
  // 32 bytes is the size of a SHA-256 result, and n receives the length actually written.
  uint8_t md[32];
  size_t n = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &n, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  // signal_buffer_create copies the bytes, so the local array may go out of scope. It returns null
  // when allocation fails.
  return *out ? 0 : SG_ERR_NOMEM;
}
void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int shaInit(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int shaUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
int shaFinal(void* ctx, signal_buffer** out, void*) {
  uint8_t md[64];
  unsigned int n = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  // The context is started again right after the digest is read, so the caller can hash another
  // message with it without a second shaInit. md is already filled by then and is not affected.
  if (EVP_DigestFinal_ex(c, md, &n) != 1 || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1)
    return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}
void shaCleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Picks the AES variant from the key length in bytes: 16 gives AES-128, 24 AES-192 and 32 AES-256.
// An unknown mode or length gives null, which crypt turns into an error.
const EVP_CIPHER* cipherFor(int cipher, size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    return keyLen == 16   ? EVP_aes_128_cbc()
           : keyLen == 24 ? EVP_aes_192_cbc()
           : keyLen == 32 ? EVP_aes_256_cbc()
                          : nullptr;
  }
  if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    return keyLen == 16   ? EVP_aes_128_ctr()
           : keyLen == 24 ? EVP_aes_192_ctr()
           : keyLen == 32 ? EVP_aes_256_ctr()
                          : nullptr;
  }
  return nullptr;
}

EVP_CIPHER_CTX* cipherCtx() {
  // One context shared by all calls in the process. Nothing carries over from one message to the
  // next, because crypt sets cipher, key, IV and direction again each time, but two threads must
  // not be inside crypt at once.
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  return ctx;
}

// Shared body of encryptFunc and decryptFunc. For CBC, OpenSSL's default padding adds and removes
// the PKCS padding; CTR is a stream mode, so its output is as long as its input.
int crypt(bool enc, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv,
          size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* c = cipherFor(cipher, keyLen);
  // Both modes use an IV of one AES block, which is 16 bytes whatever the key size.
  if (c == nullptr || ivLen != 16) return SG_ERR_UNKNOWN;
  EVP_CIPHER_CTX* ctx = cipherCtx();
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0) != 1) return SG_ERR_UNKNOWN;
  // Room for the padding, which adds 1 to 16 bytes. Encrypting 20 bytes in CBC gives 32: the
  // update writes one full block (n1 = 16) and the final call writes the other 4 bytes plus 12 of
  // padding (n2 = 16).
  Bytes out(inLen + 32);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out.data(), static_cast<size_t>(n1 + n2));
  return *output ? 0 : SG_ERR_NOMEM;
}
int encryptFunc(signal_buffer** o, int c, const uint8_t* k, size_t kl, const uint8_t* iv, size_t ivl,
                const uint8_t* p, size_t pl, void*) {
  return crypt(true, o, c, k, kl, iv, ivl, p, pl);
}
int decryptFunc(signal_buffer** o, int c, const uint8_t* k, size_t kl, const uint8_t* iv, size_t ivl,
                const uint8_t* p, size_t pl, void*) {
  return crypt(false, o, c, k, kl, iv, ivl, p, pl);
}

// Builds the map key, for example "them:1". The name is taken by pointer and length, not up to a
// terminator. SessionRecordSize searches the same map with ProtocolAddress::String(), so the two
// must give the same text.
std::string addrKey(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
std::string nameKey(const signal_protocol_sender_key_name* n) {
  return std::string(n->group_id, n->group_id_len) + "\n" + addrKey(&n->sender);
}

// Deleter for reference-counted libsignal objects. Each of them begins with a signal_type_base,
// which is why one deleter taking void* fits them all. It gives up one reference, and the object
// lives on if libsignal still holds another.
struct Unref {
  void operator()(void* p) const {
    if (p) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// For steps that must not fail in a working test setup. Failures a test may want to look at are
// returned as codes instead.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("peer: ") + what + " failed: " + std::to_string(rc));
}

// Copies only; the buffer still belongs to whoever owned it. Callers free buffers they were given,
// but not one that is part of a message.
Bytes bufferBytes(signal_buffer* b) {
  Bytes out(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
  return out;
}

}  // namespace

struct Peer::Impl {
  signal_context* ctx = nullptr;
  signal_protocol_store_context* store = nullptr;
  std::uint32_t registrationID = 0;
  Ref<ec_key_pair> identity;
  // The serialized public key is 33 bytes, a type byte followed by the 32-byte key. It is kept in
  // that form because the identity callback has to hand it back that way.
  Bytes identityPub33;
  Bytes identityPriv32;
  std::unordered_map<std::string, Bytes> sessions, identities, senderKeys;
  std::unordered_map<std::uint32_t, Bytes> preKeys, signedPreKeys;
  // Cached signed prekey for bundle making that reuses it.
  std::optional<PreKeyBundle> cachedBundle;

  static Impl* self(void* ud) { return static_cast<Impl*>(ud); }

  // The result points into a.Name instead of copying it, so the ProtocolAddress must outlive it.
  // skName does the same with the group ID and the sender's name.
  signal_protocol_address addr(const ProtocolAddress& a) const {
    return signal_protocol_address{a.Name.c_str(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
  }
  signal_protocol_sender_key_name skName(const SenderKeyName& n) const {
    return signal_protocol_sender_key_name{n.GroupID.c_str(), n.GroupID.size(), addr(n.Sender)};
  }
  Ref<ec_public_key> decode(const PublicKey& k) const {
    // libsignal decodes points only with the leading type byte, which PublicKey does not carry, so
    // it is put back first.
    auto ser = keys::SerializePublic(k);
    ec_public_key* p = nullptr;
    check(curve_decode_point(&p, ser.data(), ser.size(), ctx), "decode point");
    return Ref<ec_public_key>(p);
  }
  static PublicKey encode(const ec_public_key* k) {
    signal_buffer* b = nullptr;
    check(ec_public_key_serialize(&b, k), "serialize point");
    PublicKey out{};
    // Skips the type byte and copies the 32 key bytes, the reverse of decode.
    std::copy(signal_buffer_data(b) + 1, signal_buffer_data(b) + 33, out.begin());
    signal_buffer_free(b);
    return out;
  }
};

Peer::Peer(std::uint32_t registrationID) : impl_(std::make_unique<Impl>()) {
  // Impl lives on the heap, so the pointer handed to libsignal as user data stays valid for as
  // long as impl_ holds it.
  Impl& m = *impl_;
  m.registrationID = registrationID;
  check(signal_context_create(&m.ctx, &m), "context");
  signal_crypto_provider provider{};
  provider.random_func = randomFunc;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  provider.sha512_digest_init_func = shaInit;
  provider.sha512_digest_update_func = shaUpdate;
  provider.sha512_digest_final_func = shaFinal;
  provider.sha512_digest_cleanup_func = shaCleanup;
  provider.encrypt_func = encryptFunc;
  provider.decrypt_func = decryptFunc;
  provider.user_data = &m;
  // Must come before the first key is made, since key generation draws on random_func. libsignal
  // copies the struct, so it can be a local, as can the store structs below.
  check(signal_context_set_crypto_provider(m.ctx, &provider), "crypto provider");
  check(signal_protocol_store_context_create(&m.store, m.ctx), "store context");

  ec_key_pair* kp = nullptr;
  check(curve_generate_key_pair(m.ctx, &kp), "identity key");
  // From here on the Ref owns the key pair. kp remains usable below because identity keeps the
  // pair alive.
  m.identity.reset(kp);
  signal_buffer* b = nullptr;
  check(ec_public_key_serialize(&b, ec_key_pair_get_public(kp)), "identity public");
  m.identityPub33 = bufferBytes(b);
  signal_buffer_free(b);
  check(ec_private_key_serialize(&b, ec_key_pair_get_private(kp)), "identity private");
  m.identityPriv32 = bufferBytes(b);
  // Overwrites the private key bytes before freeing them, unlike the plain free used for the
  // public key.
  signal_buffer_bzero_free(b);

  // The zero initialisation leaves destroy_func null in this and the following store structs, so
  // libsignal has nothing to call when the store context goes away. The maps belong to Impl.
  signal_protocol_session_store ss{};
  ss.load_session_func = [](signal_buffer** rec, signal_buffer** userRec, const signal_protocol_address* a,
                            void* ud) {
    *userRec = nullptr;
    auto& map = Impl::self(ud)->sessions;
    auto it = map.find(addrKey(a));
    // For sessions 0 means not found and 1 means loaded. The prekey loaders below differ: there 0
    // means loaded, and a missing ID is an error code.
    if (it == map.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  };
  ss.get_sub_device_sessions_func = [](signal_int_list** s, const char*, size_t, void*) {
    *s = signal_int_list_alloc();
    return 0;
  };
  ss.store_session_func = [](const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t,
                             void* ud) {
    Impl::self(ud)->sessions[addrKey(a)] = Bytes(rec, rec + len);
    return 0;
  };
  ss.contains_session_func = [](const signal_protocol_address* a, void* ud) {
    return Impl::self(ud)->sessions.contains(addrKey(a)) ? 1 : 0;
  };
  ss.delete_session_func = [](const signal_protocol_address* a, void* ud) {
    // erase returns the number of entries removed, 1 or 0, which is just what libsignal wants: 1
    // for deleted, 0 for not found.
    return static_cast<int>(Impl::self(ud)->sessions.erase(addrKey(a)));
  };
  ss.delete_all_sessions_func = [](const char*, size_t, void* ud) {
    Impl::self(ud)->sessions.clear();
    return 0;
  };
  ss.user_data = &m;
  check(signal_protocol_store_context_set_session_store(m.store, &ss), "session store");

  signal_protocol_pre_key_store ps{};
  ps.load_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    auto& map = Impl::self(ud)->preKeys;
    auto it = map.find(id);
    // This is how a prekey message naming an unknown or already used one-time key gets refused.
    if (it == map.end()) return SG_ERR_INVALID_KEY_ID;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 0;
  };
  ps.store_pre_key = [](uint32_t id, uint8_t* rec, size_t len, void* ud) {
    Impl::self(ud)->preKeys[id] = Bytes(rec, rec + len);
    return 0;
  };
  ps.contains_pre_key = [](uint32_t id, void* ud) { return Impl::self(ud)->preKeys.contains(id) ? 1 : 0; };
  // libsignal calls this once a prekey message has been decrypted, which is what makes the key
  // one-time.
  ps.remove_pre_key = [](uint32_t id, void* ud) {
    Impl::self(ud)->preKeys.erase(id);
    return 0;
  };
  ps.user_data = &m;
  check(signal_protocol_store_context_set_pre_key_store(m.store, &ps), "prekey store");

  signal_protocol_signed_pre_key_store sps{};
  sps.load_signed_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    auto& map = Impl::self(ud)->signedPreKeys;
    auto it = map.find(id);
    if (it == map.end()) return SG_ERR_INVALID_KEY_ID;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 0;
  };
  sps.store_signed_pre_key = [](uint32_t id, uint8_t* rec, size_t len, void* ud) {
    Impl::self(ud)->signedPreKeys[id] = Bytes(rec, rec + len);
    return 0;
  };
  sps.contains_signed_pre_key = [](uint32_t id, void* ud) {
    return Impl::self(ud)->signedPreKeys.contains(id) ? 1 : 0;
  };
  sps.remove_signed_pre_key = [](uint32_t id, void* ud) {
    Impl::self(ud)->signedPreKeys.erase(id);
    return 0;
  };
  sps.user_data = &m;
  check(signal_protocol_store_context_set_signed_pre_key_store(m.store, &sps), "signed prekey store");

  signal_protocol_identity_key_store is{};
  // New buffers on each call, because libsignal takes them over and frees them after use.
  is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* ud) {
    Impl* s = Impl::self(ud);
    *pub = signal_buffer_create(s->identityPub33.data(), s->identityPub33.size());
    *priv = signal_buffer_create(s->identityPriv32.data(), s->identityPriv32.size());
    return 0;
  };
  is.get_local_registration_id = [](void* ud, uint32_t* id) {
    *id = Impl::self(ud)->registrationID;
    return 0;
  };
  is.save_identity = [](const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
    auto& map = Impl::self(ud)->identities;
    // A null key is libsignal's way of asking for the saved identity to be removed.
    if (key == nullptr) {
      map.erase(addrKey(a));
    } else {
      map[addrKey(a)] = Bytes(key, key + len);
    }
    return 0;
  };
  is.is_trusted_identity = [](const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
    auto& map = Impl::self(ud)->identities;
    auto it = map.find(addrKey(a));
    // The same trust on first use as in MemoryStore: an address not seen before is accepted, and
    // later only an identical serialized key is.
    if (it == map.end()) return 1;
    return it->second == Bytes(key, key + len) ? 1 : 0;
  };
  is.user_data = &m;
  check(signal_protocol_store_context_set_identity_key_store(m.store, &is), "identity store");

  signal_protocol_sender_key_store sks{};
  sks.store_sender_key = [](const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*,
                            size_t, void* ud) {
    Impl::self(ud)->senderKeys[nameKey(n)] = Bytes(rec, rec + len);
    return 0;
  };
  sks.load_sender_key = [](signal_buffer** rec, signal_buffer** userRec,
                           const signal_protocol_sender_key_name* n, void* ud) {
    *userRec = nullptr;
    auto& map = Impl::self(ud)->senderKeys;
    auto it = map.find(nameKey(n));
    // As with sessions, 0 means that there is no record yet. libsignal then starts from an empty
    // one, which is how a new group gets going.
    if (it == map.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  };
  sks.user_data = &m;
  check(signal_protocol_store_context_set_sender_key_store(m.store, &sks), "sender key store");
}

Peer::~Peer() {
  // Released by hand because members are destroyed only after this body, when the context would
  // already be gone. The store context refers to the main context, so it has to go before it.
  impl_->identity.reset();
  signal_protocol_store_context_destroy(impl_->store);
  signal_context_destroy(impl_->ctx);
}

PublicKey Peer::IdentityPublic() const {
  PublicKey k{};
  // Leaves out the type byte; the other 32 bytes fill the PublicKey.
  std::copy(impl_->identityPub33.begin() + 1, impl_->identityPub33.end(), k.begin());
  return k;
}

std::uint32_t Peer::RegistrationID() const { return impl_->registrationID; }

// Makes a new signed prekey and, if an ID is given, a one-time prekey. The private halves go into
// the store maps and the public halves into the bundle, so this Peer can later answer a message
// that names those IDs. Using an ID again replaces the stored key, and bundles made earlier with
// that ID no longer match it.
PreKeyBundle Peer::MakeBundle(std::uint32_t signedPreKeyID, std::optional<std::uint32_t> preKeyID) {
  Impl& m = *impl_;
  PreKeyBundle b;
  b.RegistrationID = m.registrationID;
  b.DeviceID = 1;
  b.IdentityKey = IdentityPublic();

  ec_key_pair* spk = nullptr;
  check(curve_generate_key_pair(m.ctx, &spk), "signed prekey");
  Ref<ec_key_pair> spkRef(spk);
  signal_buffer* ser = nullptr;
  check(ec_public_key_serialize(&ser, ec_key_pair_get_public(spk)), "serialize signed prekey");
  signal_buffer* sig = nullptr;
  // The signature covers the 33-byte serialized key, type byte included, as the receiving side
  // checks it in that form.
  check(curve_calculate_signature(m.ctx, &sig, ec_key_pair_get_private(m.identity.get()),
                                  signal_buffer_data(ser), signal_buffer_len(ser)),
        "sign prekey");
  signal_buffer_free(ser);
  session_signed_pre_key* rec = nullptr;
  check(session_signed_pre_key_create(&rec, signedPreKeyID, 0, spk, signal_buffer_data(sig),
                                      signal_buffer_len(sig)),
        "signed prekey record");
  // The record holds its own reference to the key pair, so spkRef and recRef each give up only
  // their own when the function ends.
  Ref<session_signed_pre_key> recRef(rec);
  signal_buffer* recBytes = nullptr;
  check(session_signed_pre_key_serialize(&recBytes, rec), "serialize signed prekey record");
  m.signedPreKeys[signedPreKeyID] = bufferBytes(recBytes);
  signal_buffer_bzero_free(recBytes);
  b.SignedPreKeyID = signedPreKeyID;
  b.SignedPreKeyPublic = Impl::encode(ec_key_pair_get_public(spk));
  // The bundle field has a fixed size, and a signature here is 64 bytes long.
  std::copy(signal_buffer_data(sig), signal_buffer_data(sig) + 64, b.SignedPreKeySignature.begin());
  signal_buffer_free(sig);

  // Without an ID no one-time key is made, and the bundle's two prekey fields stay as PreKeyBundle
  // starts them.
  if (preKeyID) {
    ec_key_pair* pk = nullptr;
    check(curve_generate_key_pair(m.ctx, &pk), "prekey");
    Ref<ec_key_pair> pkRef(pk);
    session_pre_key* prec = nullptr;
    check(session_pre_key_create(&prec, *preKeyID, pk), "prekey record");
    Ref<session_pre_key> precRef(prec);
    signal_buffer* pb = nullptr;
    check(session_pre_key_serialize(&pb, prec), "serialize prekey");
    m.preKeys[*preKeyID] = bufferBytes(pb);
    signal_buffer_bzero_free(pb);
    b.PreKeyID = preKeyID;
    b.PreKeyPublic = Impl::encode(ec_key_pair_get_public(pk));
  }
  return b;
}

// Like a server handing out many bundles under one signed prekey: calls with (1, 10) and (1, 11)
// share the signed key and its signature but get different one-time keys. Only the last signed ID
// is cached, so (2, 12) followed by (1, 13) makes a new key under ID 1 and replaces the stored
// one.
PreKeyBundle Peer::MakeBundleReusingSignedPreKey(std::uint32_t signedPreKeyID, std::uint32_t preKeyID) {
  Impl& m = *impl_;
  if (!m.cachedBundle || m.cachedBundle->SignedPreKeyID != signedPreKeyID) {
    m.cachedBundle = MakeBundle(signedPreKeyID, std::nullopt);
  }
  // Works on a copy, so the cached bundle never picks up a one-time prekey.
  PreKeyBundle b = *m.cachedBundle;
  ec_key_pair* pk = nullptr;
  check(curve_generate_key_pair(m.ctx, &pk), "prekey");
  Ref<ec_key_pair> pkRef(pk);
  session_pre_key* prec = nullptr;
  check(session_pre_key_create(&prec, preKeyID, pk), "prekey record");
  Ref<session_pre_key> precRef(prec);
  signal_buffer* pb = nullptr;
  check(session_pre_key_serialize(&pb, prec), "serialize prekey");
  m.preKeys[preKeyID] = bufferBytes(pb);
  signal_buffer_bzero_free(pb);
  b.PreKeyID = preKeyID;
  b.PreKeyPublic = Impl::encode(ec_key_pair_get_public(pk));
  return b;
}

// Starts a session towards remote; the session callback stores it, and Encrypt picks it up from
// there. A key that cannot be decoded throws, while a bad signature or an untrusted identity comes
// back as a code.
int Peer::ProcessBundle(const ProtocolAddress& remote, const PreKeyBundle& bundle) {
  Impl& m = *impl_;
  auto identity = m.decode(bundle.IdentityKey);
  auto spk = m.decode(bundle.SignedPreKeyPublic);
  Ref<ec_public_key> pk;
  // A null pk tells libsignal that there is no one-time prekey; the ID 0 passed in that case is
  // only a filler.
  if (bundle.PreKeyPublic) pk = m.decode(*bundle.PreKeyPublic);
  session_pre_key_bundle* b = nullptr;
  int rc = session_pre_key_bundle_create(&b, bundle.RegistrationID, static_cast<int>(bundle.DeviceID),
                                         bundle.PreKeyID.value_or(0), pk.get(), bundle.SignedPreKeyID,
                                         spk.get(), bundle.SignedPreKeySignature.data(),
                                         bundle.SignedPreKeySignature.size(), identity.get());
  if (rc != 0) return rc;
  Ref<session_pre_key_bundle> bRef(b);
  // The builder keeps a pointer to this address, so it must stay a local that outlives the
  // builder. The ciphers below depend on theirs in the same way.
  auto address = m.addr(remote);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, m.store, &address, m.ctx);
  if (rc != 0) return rc;
  rc = session_builder_process_pre_key_bundle(builder, b);
  session_builder_free(builder);
  return rc;
}

int Peer::Encrypt(const ProtocolAddress& remote, ByteView plaintext, Encrypted& out) {
  Impl& m = *impl_;
  auto address = m.addr(remote);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, m.store, &address, m.ctx);
  if (rc != 0) return rc;
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &msg);
  session_cipher_free(cipher);
  if (rc != 0) return rc;
  Ref<ciphertext_message> msgRef(msg);
  // Messages stay of the prekey type until an answer from the other side has been decrypted, and
  // the receiver needs to know which kind it gets.
  out.preKey = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE;
  // The serialized buffer is part of the message, so it is copied here and not freed; msgRef
  // releases it along with the message.
  out.serialized = bufferBytes(ciphertext_message_get_serialized(msg));
  return 0;
}

int Peer::Decrypt(const ProtocolAddress& remote, const Encrypted& in, Bytes& plaintext) {
  Impl& m = *impl_;
  auto address = m.addr(remote);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, m.store, &address, m.ctx);
  if (rc != 0) return rc;
  signal_buffer* plain = nullptr;
  // The two kinds have different wire formats, so the flag must match the bytes. Only a prekey
  // message can set up a session that does not exist yet; an ordinary one needs a stored session.
  if (in.preKey) {
    pre_key_signal_message* msg = nullptr;
    rc = pre_key_signal_message_deserialize(&msg, in.serialized.data(), in.serialized.size(), m.ctx);
    if (rc == 0) {
      // The null argument is the context for an optional decryption callback, which is not used
      // here.
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, msg, nullptr, &plain);
      signal_type_unref(reinterpret_cast<signal_type_base*>(msg));
    }
  } else {
    signal_message* msg = nullptr;
    rc = signal_message_deserialize(&msg, in.serialized.data(), in.serialized.size(), m.ctx);
    if (rc == 0) {
      rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &plain);
      signal_type_unref(reinterpret_cast<signal_type_base*>(msg));
    }
  }
  session_cipher_free(cipher);
  // plaintext is written only on success, so after an error the caller's buffer is unchanged.
  if (rc == 0) {
    plaintext = bufferBytes(plain);
    signal_buffer_free(plain);
  }
  return rc;
}

// Creates our sender key for this name if there is none and returns the message that lets others
// read what GroupEncrypt sends afterwards. For an existing key it describes the chain at its
// current position, so a receiver added later cannot read earlier messages.
int Peer::CreateDistribution(const SenderKeyName& name, Bytes& out) {
  Impl& m = *impl_;
  auto n = m.skName(name);
  group_session_builder* builder = nullptr;
  int rc = group_session_builder_create(&builder, m.store, m.ctx);
  if (rc != 0) return rc;
  sender_key_distribution_message* dist = nullptr;
  rc = group_session_builder_create_session(builder, &dist, &n);
  group_session_builder_free(builder);
  if (rc != 0) return rc;
  // A distribution message starts with a ciphertext_message, which makes this cast valid for
  // reaching the serialized bytes.
  out = bufferBytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist)));
  signal_type_unref(reinterpret_cast<signal_type_base*>(dist));
  return 0;
}

int Peer::ProcessDistribution(const SenderKeyName& name, ByteView distribution) {
  Impl& m = *impl_;
  auto n = m.skName(name);
  sender_key_distribution_message* dist = nullptr;
  int rc =
      sender_key_distribution_message_deserialize(&dist, distribution.data(), distribution.size(), m.ctx);
  if (rc != 0) return rc;
  group_session_builder* builder = nullptr;
  rc = group_session_builder_create(&builder, m.store, m.ctx);
  // Carries the code along instead of returning early, so the parsed message is released on both
  // paths.
  if (rc == 0) {
    rc = group_session_builder_process_session(builder, &n, dist);
    group_session_builder_free(builder);
  }
  signal_type_unref(reinterpret_cast<signal_type_base*>(dist));
  return rc;
}

// Needs a sender key for this name, so CreateDistribution has to come first. Each call moves the
// chain on one step and saves it through store_sender_key.
int Peer::GroupEncrypt(const SenderKeyName& name, ByteView plaintext, Bytes& out) {
  Impl& m = *impl_;
  auto n = m.skName(name);
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, m.store, &n, m.ctx);
  if (rc != 0) return rc;
  ciphertext_message* msg = nullptr;
  rc = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &msg);
  group_cipher_free(cipher);
  if (rc != 0) return rc;
  out = bufferBytes(ciphertext_message_get_serialized(msg));
  signal_type_unref(reinterpret_cast<signal_type_base*>(msg));
  return 0;
}

// Works only after ProcessDistribution for the same name, which includes the sender as well as the
// group.
int Peer::GroupDecrypt(const SenderKeyName& name, ByteView message, Bytes& plaintext) {
  Impl& m = *impl_;
  auto n = m.skName(name);
  sender_key_message* msg = nullptr;
  int rc = sender_key_message_deserialize(&msg, message.data(), message.size(), m.ctx);
  if (rc != 0) return rc;
  group_cipher* cipher = nullptr;
  rc = group_cipher_create(&cipher, m.store, &n, m.ctx);
  signal_buffer* plain = nullptr;
  if (rc == 0) {
    rc = group_cipher_decrypt(cipher, msg, nullptr, &plain);
    group_cipher_free(cipher);
  }
  // Released whether or not decryption worked; plain is a separate buffer and remains valid.
  signal_type_unref(reinterpret_cast<signal_type_base*>(msg));
  if (rc == 0) {
    plaintext = bufferBytes(plain);
    signal_buffer_free(plain);
  }
  return rc;
}

Bytes Peer::SignWithIdentity(ByteView message) {
  signal_buffer* sig = nullptr;
  check(curve_calculate_signature(impl_->ctx, &sig, ec_key_pair_get_private(impl_->identity.get()),
                                  message.data(), message.size()),
        "sign");
  Bytes out = bufferBytes(sig);
  signal_buffer_free(sig);
  return out;
}

bool Peer::Verify(const PublicKey& pub, ByteView message, ByteView signature) const {
  auto ser = keys::SerializePublic(pub);
  ec_public_key* k = nullptr;
  // A key that cannot be decoded counts as a failed check instead of throwing as Impl::decode
  // would.
  if (curve_decode_point(&k, ser.data(), ser.size(), impl_->ctx) != 0) return false;
  Ref<ec_public_key> kRef(k);
  // libsignal returns 1 for a valid signature, 0 for an invalid one and a negative code for an
  // error, so comparing with 1 keeps an error from passing as true.
  return curve_verify_signature(k, message.data(), message.size(), signature.data(), signature.size()) == 1;
}

// Size in bytes of the serialized session, or 0 when none is stored for this address.
std::size_t Peer::SessionRecordSize(const ProtocolAddress& remote) const {
  auto it = impl_->sessions.find(remote.String());
  return it == impl_->sessions.end() ? 0 : it->second.size();
}

}  // namespace zindle::signal::peer
