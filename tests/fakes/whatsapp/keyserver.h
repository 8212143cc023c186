#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service.h"
#include "zindle/signal/session.h"
#include "zindle/types/jid.h"
#include "zindle/util/keys/keys.h"

namespace zindle::signal::peer {
class Peer;
}

namespace zindle::fakewa {

// The service's key server: the "iq" queries of namespace "encrypt". It keeps the one-time
// prekeys each logged-in device uploaded (the device is the one the connection logged in as),
// answers their count, checks uploads as strictly as the service would (a signed prekey whose
// signature does not verify with the uploaded identity is refused, the check made by the
// independent Signal library), and hands out the bundles of peer devices registered with it.
//
// Installed on a Service at construction; it may be destroyed before or after the service.
// Thread-safe.
class KeyServer {
 public:
  enum class Op { Count, Upload, Fetch };

  // One well-formed upload, whether it was accepted or failed on purpose.
  struct Upload {
    std::size_t conn = 0;
    types::JID device;  // from the connection's login
    std::uint32_t registrationID = 0;
    curve25519::Key identity{};
    std::vector<keys::PreKey> keys;  // public halves, in the order sent
    keys::PreKey signedPreKey;
    bool accepted = false;
  };

  // How a registered device appears in a fetch answer.
  enum class Shape {
    InKeys,  // registration directly in "user", the key material inside "keys"
    Direct,  // everything directly in "user"
  };

  explicit KeyServer(Service& svc);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // --- one-time prekeys of logged-in devices ---

  // Number of keys held for `device` (a device JID as the login names it: user, device number).
  int Held(const types::JID& device) const;
  // Starts `device` with `count` keys of its own numbering (ids from 0x800000 up).
  void Hold(const types::JID& device, int count);
  // Hands out `count` of `device`'s keys to peers, as fetches by other users would.
  void Consume(const types::JID& device, int count);
  // Every well-formed upload so far, in arrival order.
  std::vector<Upload> Uploads() const;
  // Records `u` as if its device had sent it (held keys included when accepted), for tests of
  // this fake that have no client to upload.
  void AddUpload(Upload u);
  // Hands out the lowest-numbered key `device` uploaded, as a fetch by a peer starting a session
  // would; none when no uploaded key is left (Hold's stand-ins are never handed out).
  std::optional<keys::PreKey> TakePreKey(const types::JID& device);
  bool WaitUploads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Why malformed uploads and fetches were refused (400 "bad-request"), in order.
  std::vector<std::string> Refusals() const;

  // --- bundles of other devices ---

  // A device whose bundles come from `peer`: one fresh one-time prekey per fetch (numbered from
  // 1), one signed prekey (number 1) for all. The peer must outlive its use by fetches.
  void AddPeer(const types::JID& device, std::shared_ptr<signal::peer::Peer> peer,
               Shape shape = Shape::InKeys);
  // The bundles handed out for `device`, in order.
  std::vector<signal::PreKeyBundle> HandedOut(const types::JID& device) const;
  // A bundle of `device` with a fresh one-time prekey of the same numbering as fetches, made
  // under the server's lock (so never at the same time as a fetch's) and not counted in
  // HandedOut: for a peer that sends its keys itself. Throws std::invalid_argument for a device
  // not added.
  signal::PreKeyBundle FreshBundle(const types::JID& device);
  // Answers `device` in a fetch with <error code text/> instead of a bundle. Devices neither
  // added nor failed get 404 "item-not-found".
  void FailDevice(const types::JID& device, int code, std::string text);
  // Leaves `device` out of fetch answers entirely.
  void Omit(const types::JID& device);

  // The one-time prekey of `b` as a fetch answer carries it: <key><id/><value/></key>.
  static binary::Node PreKeyNode(const signal::PreKeyBundle& b);
  // The signed prekey of `b`: <skey><id/><value/><signature/></skey>.
  static binary::Node SignedPreKeyNode(const signal::PreKeyBundle& b);

  // --- misbehaviour of whole requests ---

  // Answers every request of `op` with <iq type="error"><error code text/></iq> (an upload is
  // still recorded, as not accepted).
  void Fail(Op op, int code = 500, std::string text = "internal-server-error");
  // Answers every request of `op` with a result holding `content`, acting on nothing.
  void AnswerRaw(Op op, binary::NodeContent content);
  // Back to normal answers for `op`.
  void Heal(Op op);
  // Requests of `op` seen so far, answered or not.
  std::size_t Requests(Op op) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zindle::fakewa
