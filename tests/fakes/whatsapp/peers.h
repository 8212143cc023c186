#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keyserver.h"
#include "service.h"
#include "zindle/binary/node.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/signal/session.h"
#include "zindle/types/jid.h"

namespace zindle::fakewa {

// The other side of sending: the accounts and groups the client writes to. Every device of every
// account is an independent Signal peer (its bundles handed out by the key server), so what the
// client encrypts is checked by a Signal implementation that is not ours. On the service it
// answers the device lookup (iq "usync") and the group query (iq "w:g2"), decrypts each "message"
// stanza for every device it addresses, records what each device read and every fault it met,
// and acknowledges the stanza.
//
// The peers also write to the linked device under test: they compose direct and group messages
// from any of their devices (starting sessions from the one-time prekeys the client uploaded to
// the key server), send retry receipts for what the client sent them, may answer the client's
// retry receipts by sending again, and check that the client acknowledges every stanza pushed
// to it.
//
// Installed on a Service at construction; it may be destroyed before or after the service. Its
// handler runs before the service's iq table, so SetIQ("usync") or SetIQ("w:g2") has no effect
// while it is installed. The key server must outlive the calls that register devices with it
// (AddAccount, AddLinkedAccount, ReinstallDevice) and the writing below; the service must
// outlive the calls that push (SendToClient, Push, SendRetryReceipt). Thread-safe; every wait
// takes a deadline.
class Peers {
 public:
  // One message as one device read it.
  struct Delivery {
    std::string id;     // the stanza's "id"
    types::JID chat;    // the stanza's "to"
    types::JID sender;  // the sending device
    // The decrypted message; for an own device's copy of a direct message, the one inside the
    // "deviceSentMessage" wrapper.
    proto::Message message;
    std::optional<std::string> destinationJid;  // the wrapper's, when there was one
    std::string encType;                        // "pkmsg", "msg" or "skmsg"
    binary::AttrMap encAttrs;                   // every attribute of that "enc"
    bool viaSkmsg = false;
    // The client's answer to a retry receipt: a copy sent again to this one device (for a
    // group, as a pairwise message, not an "skmsg"). `chat` is then the chat the message
    // belongs to (the group, the "recipient" of an own device's copy, else the device's user),
    // and `retryCount` the enc's "count" (0 when absent).
    bool retry = false;
    int retryCount = 0;
  };

  // One "message" stanza as it came, and what the service answered.
  struct Stanza {
    std::size_t conn = 0;  // connection number (0 when given to Deliver directly)
    binary::Node node;
    std::vector<std::string> childTags;  // the message's children, in order
    bool resend = false;                 // an earlier stanza had the same id (a retry answer is not)
    bool retry = false;                  // an answer to a retry receipt
    std::optional<binary::Node> ack;     // none when dropped or left unanswered
  };

  // Something a device could not read, or a stanza whose shape is wrong.
  struct Fault {
    types::JID device;  // empty for a fault of the whole stanza
    std::string id;
    std::string what;
  };

  // A misbehaving acknowledgement, for the next message stanzas.
  struct AckFault {
    enum class Kind {
      Error,      // ack with "error" = code
      WrongHash,  // ack with a "phash" that matches no member list
      Drop,       // the connection is dropped (no close frame) instead of acking
      Silent,     // no ack at all
    };
    Kind kind = Kind::Error;
    int code = 0;

    static AckFault Error(int code) { return {Kind::Error, code}; }
    static AckFault WrongHash() { return {Kind::WrongHash, 0}; }
    static AckFault Drop() { return {Kind::Drop, 0}; }
    static AckFault Silent() { return {Kind::Silent, 0}; }
  };

  // What Deliver decided for one stanza.
  struct Outcome {
    std::optional<binary::Node> ack;
    bool drop = false;
    // The recipients' receipts for the stanza, sent after the ack (before it when receiptsFirst).
    std::vector<binary::Node> receipts;
    bool receiptsFirst = false;
  };

  Peers(Service& svc, KeyServer& keys);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // --- accounts ---

  // `user`'s devices (0 = the phone), each with a fresh Signal peer registered with the key
  // server. Called again for a known user it sets the new device list: devices that stay keep
  // their peers.
  void AddAccount(const std::string& user, std::vector<std::uint8_t> devices);
  // The linked account: `self` is the device under test, listed by lookups like its `others`
  // (its phone 0 and other linked devices), which get peers; `self` does not.
  void AddLinkedAccount(const types::JID& self, std::vector<std::uint8_t> others);
  // `device` gets a new Signal identity and keys, as a reinstall would; its old sessions and
  // sender keys are gone.
  void ReinstallDevice(const types::JID& device);
  // The device JIDs lookups list for `user`, in order.
  std::vector<types::JID> Devices(const std::string& user) const;
  // A bundle of `device` for a sender other than the client (tests of this fake): a fresh
  // one-time prekey from a range fetches do not use.
  // NB: not while a client may fetch bundles: the key server uses the same Signal peers.
  signal::PreKeyBundle Bundle(const types::JID& device);

  // --- device lookup ---

  void FailUsync(int code = 500, std::string text = "internal-server-error");
  // A result whose "usync" has no "list".
  void AnswerUsyncWithoutList();
  void HealUsync();
  std::size_t UsyncRequests() const;
  // The users each well-formed request asked for, in order.
  std::vector<std::vector<types::JID>> UsyncQueries() const;

  // --- groups ---

  // Members are user JIDs; the first is the creator (a "superadmin").
  void AddGroup(const types::JID& group, std::vector<types::JID> members, std::string subject = "Group");
  void SetMembers(const types::JID& group, std::vector<types::JID> members);
  std::size_t GroupRequests() const;
  // The participant hash of the group's current member devices (what the ack compares with).
  std::string GroupHash(const types::JID& group) const;
  // "2:" and the first 6 bytes of SHA-256 over the sorted, concatenated device texts, in base64
  // without padding. Computed here on its own, not with the client's code.
  static std::string ParticipantHash(std::span<const types::JID> devices);

  // Why malformed lookups and group queries were refused (400 "bad-request"), in order.
  std::vector<std::string> Refusals() const;

  // --- messages ---

  // The next `times` message stanzas get `fault` (faults queue up in order).
  void FaultAcks(AckFault fault, std::size_t times = 1);
  // The acks' "t"; nullopt (the default) for the current time.
  void SetAckTime(std::optional<std::int64_t> unixSeconds);
  // Acks without decrypting (stanzas are still recorded): for benchmarks with many devices.
  void SkipDecryption(bool skip);

  // Every message `device` read, in order (for a group: the pairwise copy with the sender key,
  // then the "skmsg").
  std::vector<Delivery> Received(const types::JID& device) const;
  // The first copy of message `id` that carries its content for `device` (the "skmsg" one for a
  // group or broadcast chat, or a retry answer), once it was read.
  std::optional<Delivery> WaitMessage(const types::JID& device, const std::string& id,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<Stanza> Stanzas() const;
  bool WaitStanzas(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Stanzas whose id had been seen before.
  std::size_t Resends() const;
  std::vector<Fault> Faults() const;

  // --- receipts for what the client sent ---

  // What a user's devices say back for each message of the client they read: a delivery receipt
  // each, and a read receipt too unless the user turned read receipts off. Users without a habit
  // send nothing.
  struct ReceiptHabit {
    bool read = true;
  };
  void SetReceipts(const std::string& user, ReceiptHabit habit);
  // When on, the receipts of a message reach the client before the server's ack of its send.
  void ReceiptsBeforeAck(bool before);

  // --- writing to the device under test ---

  // One message from a peer device to the linked device under test (the `self` given to
  // AddLinkedAccount).
  struct Compose {
    // A device registered with AddAccount or AddLinkedAccount (the linked account's phone and
    // other devices write too).
    types::JID from{};
    // For an own-account device writing in a direct chat with `recipient` set, it is sent
    // wrapped in a deviceSentMessage for that chat, unless it already is one.
    proto::Message message{};
    std::optional<types::JID> group{};      // a group chat the sender writes in
    std::optional<types::JID> recipient{};  // own-account device: the chat it was sent to
    std::string id{};                       // "3EB0" + 16 upper-case hex digits when empty
    std::string pushName{};                 // "notify"; none when empty
    std::int64_t t = 0;                     // "t"; 0 for now (Unix seconds)
    // Group: whether the sender key distribution goes along (as a pairwise part before the
    // "skmsg"). Default: the first time this device writes in this group to the client.
    std::optional<bool> withDistribution{};
    binary::AttrMap extraAttrs{};  // added to the stanza's attributes (e.g. "category"), overriding
  };

  // The stanza as the service delivers it, not sent. Each call encrypts anew (the ratchet moves
  // on), so two composed stanzas pushed in reverse order arrive out of order. The first message
  // from a device starts a session from a bundle made of the client's upload and one of its
  // one-time prekeys (taken from the key server, so the client's count goes down); libsignal
  // keeps sending prekey messages until it reads something on that session.
  // Throws std::invalid_argument for an unknown sender, or when no device under test or no
  // upload of it is known.
  binary::Node ComposeMessage(const Compose& c);
  // Composes and pushes to the current session; `id` gets the stanza's id.
  Status SendToClient(const Compose& c, std::string* id = nullptr);
  // Pushes any stanza (a composed one, again for a replay, or a corrupted one) to the current
  // session, and expects the client's ack for it like for SendToClient.
  Status Push(const binary::Node& stanza);
  // `stanza` with one byte of the ciphertext of its enc number `enc` (default: the last enc)
  // flipped where decryption must fail: a message's MAC, a sender key message's signature.
  static binary::Node Corrupt(binary::Node stanza, std::optional<std::size_t> enc = std::nullopt);
  // `device`'s peer forgets its session with `self` (keeping its identity and sender keys), as
  // after a lost store: the client's next "msg" cannot be read, and its next message to the
  // client starts a new session.
  void LoseSession(const types::JID& device, const types::JID& self);

  // A retry receipt from `device` for message `id` the client sent, not sent:
  // <receipt from=DEVICE (or from=GROUP participant=DEVICE) id type="retry" t>, with <retry
  // count id t v="1"/> (t: the ack time given for that message, else now), <registration> and,
  // when `withKeys`, a fresh bundle of the device in <keys>. An own-account device's receipt for
  // a direct message carries the chat as "recipient". Throws std::invalid_argument for an unknown
  // device.
  binary::Node ComposeRetryReceipt(const types::JID& device, const std::string& id, int count, bool withKeys,
                                   std::optional<types::JID> group = {});
  // Composes it and pushes it to the current session.
  Status SendRetryReceipt(const types::JID& device, const std::string& id, int count, bool withKeys,
                          std::optional<types::JID> group = {});
  // When on (default off), a retry receipt the client sends for a composed message is checked
  // (RetryProblems) and answered by sending that message again from the same device: on a new
  // session from the receipt's keys when it has them, else on the current one.
  void AnswerRetries(bool on);
  // What was wrong in the client's retry receipts, one line each.
  std::vector<std::string> RetryProblems() const;

  // Every "ack" and "receipt" the client sent, in order.
  std::vector<binary::Node> ClientAcks() const;
  std::vector<binary::Node> ClientReceipts() const;
  // Waits for an ack or receipt of the client that `match` accepts (earlier ones count too).
  bool WaitClientNode(const std::function<bool(const binary::Node&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // For every stanza the peers pushed (SendToClient, Push, SendRetryReceipt, answers to retry
  // receipts), the client must send exactly one ack: class = the stanza's tag, id, to = its
  // "from", "participant" and "recipient" as in the stanza, and "type" as in the stanza except
  // for a message (none). One readable line per missing ack, extra ack or wrong attribute.
  // Acks are sent in the background, so it first waits up to `settle` until every pushed stanza
  // has as many acks as it was pushed.
  // NB: the client does not ack a stanza it cannot parse; call this when all should be acked.
  std::vector<std::string> AckProblems(std::chrono::milliseconds settle = std::chrono::seconds(5)) const;

  // --- entry points of the service's handlers, open for tests of this fake ---

  // Handles a message stanza from `sender` (a device JID) as if it came on connection `conn`.
  Outcome Deliver(const binary::Node& stanza, const types::JID& sender, std::size_t conn = 0);
  // The answer to a "usync" or "w:g2" iq from the linked device `self`; nullopt for other nodes.
  std::optional<binary::Node> Answer(const binary::Node& iq, const types::JID& self);
  // Records an "ack" or "receipt" from the device under test `self`; returns what the peers send
  // back (answers to retry receipts), already counted as pushed for AckProblems.
  std::vector<binary::Node> Observe(const binary::Node& node, const types::JID& self);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zindle::fakewa
