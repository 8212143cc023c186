#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "noise_server.h"
#include "server.h"
#include "zindle/binary/node.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/types/jid.h"

namespace zindle::fakewa {

// Builders for the nodes the service sends, so tests push the same shapes the service answers
// with.
namespace nodes {
// <success t=NOW props="1" abprops="1" location="lla" creation=NOW-1d/>, `extra` added or
// overriding.
binary::Node Success(binary::AttrMap extra = {});
// <failure reason=R location="lla"/>, `extra` added or overriding (e.g. 402's "code"/"expire").
binary::Node Failure(int reason, binary::AttrMap extra = {});
// <failure reason="402" code=CODE expire=SECONDS/>.
binary::Node TempBan(int code, std::int64_t expireSeconds);
// <stream:error code=CODE/>.
binary::Node StreamError(std::string code);
// <stream:error code="401"><conflict type="device_removed"/></stream:error>.
binary::Node DeviceRemoved();
// <stream:error><conflict type="replaced"/></stream:error>.
binary::Node Replaced();
// <ib>children</ib>.
binary::Node IB(std::vector<binary::Node> children);
// <iq id=REQUEST.id type="result" from="s.whatsapp.net">content</iq>.
binary::Node IQResult(const binary::Node& request, binary::NodeContent content = {});
// <iq id=REQUEST.id type="error" from="s.whatsapp.net"><error code=CODE text=TEXT/></iq>.
binary::Node IQError(const binary::Node& request, int code, std::string text);
}  // namespace nodes

// How the service ends a connection on its own.
enum class Hangup {
  None,        // keeps it open
  CloseFrame,  // WebSocket close frame with code 1000, as the service does after refusing
  Abort,       // TCP connection dropped, no close frame
};

// What the service answers to a connection's login (or registration) payload.
struct LoginAnswer {
  enum class Kind {
    Default,  // key check: success for a known device with its paired key, else failure 401 +
              // close; a registration payload gets nothing and goes to the registration hook
    Send,     // `node`, then `hangup`, whatever the device and key
    Silent,   // no answer at all (the connection stays and queries are still answered)
  };
  Kind kind = Kind::Default;
  binary::Node node;
  Hangup hangup = Hangup::None;

  static LoginAnswer Default() { return {}; }
  static LoginAnswer Silent() { return {Kind::Silent, {}, Hangup::None}; }
  static LoginAnswer Send(binary::Node node, Hangup hangup) { return {Kind::Send, std::move(node), hangup}; }
  // Success even for an unknown device or a wrong key.
  static LoginAnswer Success(binary::AttrMap extra = {}) {
    return Send(nodes::Success(std::move(extra)), Hangup::None);
  }
  // The refusals below close the connection afterwards, as the real service does.
  static LoginAnswer Failure(int reason, binary::AttrMap extra = {}) {
    return Send(nodes::Failure(reason, std::move(extra)), Hangup::CloseFrame);
  }
  static LoginAnswer TempBan(int code, std::int64_t expireSeconds) {
    return Send(nodes::TempBan(code, expireSeconds), Hangup::CloseFrame);
  }
  static LoginAnswer StreamError(std::string code) {
    return Send(nodes::StreamError(std::move(code)), Hangup::CloseFrame);
  }
  static LoginAnswer DeviceRemoved() { return Send(nodes::DeviceRemoved(), Hangup::CloseFrame); }
  static LoginAnswer Replaced() { return Send(nodes::Replaced(), Hangup::CloseFrame); }
};

// How the service answers one client "iq" of a namespace: the answer node, or nullopt for none.
struct IQAnswer {
  std::function<std::optional<binary::Node>(const binary::Node& request)> answer;

  // <iq type="result"> with `content`.
  static IQAnswer Result(binary::NodeContent content = {});
  // <iq type="error"><error code text/></iq>.
  static IQAnswer Error(int code, std::string text);
  static IQAnswer Silent();
  static IQAnswer With(std::function<std::optional<binary::Node>(const binary::Node& request)> fn) {
    return {std::move(fn)};
  }
};

// How one connection ended.
struct ConnEnd {
  bool byServer = false;    // the service closed or aborted it (a refusal, a drop, a test call)
  bool closeFrame = false;  // a close frame was exchanged (from the client, or its echo)
  int code = 0;             // that frame's code: the client's own, or its echo of ours
};

// One node the client sent, and on which connection.
struct ClientNode {
  std::size_t conn = 0;
  binary::Node node;
};

// The first frame after the handshake (the login answer, unless it is silent). Frames of a
// connection are numbered from 1 in the order the service handles them, both directions
// together: 1 the client hello, 2 the server hello, 3 the client finish (which carries the
// login payload), 4 the login answer, then every client frame as the service reads it and every
// server frame as the service sends it (answers, pushes, raw frames).
inline constexpr std::size_t LoginAnswerFrame = 4;

class Service;

// One connection that finished the Noise handshake. Its methods may be called from any thread;
// sends are serialised so frames leave in the order their nonces were taken.
// NB: release every Session before its Service (it holds a socket of the service's thread).
class Session {
 public:
  // 1 for the first connection the service accepted, 2 for the next, ...
  std::size_t Number() const { return number_; }
  const proto::ClientPayload& Payload() const { return noise_->Payload(); }
  const curve25519::Key& ClientStatic() const { return noise_->ClientStatic(); }
  // A login payload (it names a user); otherwise a registration payload.
  bool IsLogin() const { return Payload().has_username(); }

  Status Send(const binary::Node& node);
  // Sealed as given, not encoded: for already-encoded nodes, or garbage the client must drop.
  Status SendPlain(ByteView plaintext);
  // A frame as given, not sealed: breaks the Noise layer.
  Status SendFrame(ByteView frame);
  // A close frame with `code`; returns once the client echoed it (or the attempt failed).
  Status Close(int code = 1000);
  void Abort();
  bool Ended() const;

 private:
  friend class Service;
  Session(Service& svc, std::size_t number, std::shared_ptr<NoiseConn> noise)
      : svc_(svc), number_(number), noise_(std::move(noise)) {}
  Status send(const std::function<Status()>& op);
  void markEndedByServer();

  Service& svc_;
  const std::size_t number_;
  std::shared_ptr<NoiseConn> noise_;
  std::mutex sendMu_;
};

// A scriptable stand-in for the WhatsApp service on loopback. Each accepted connection runs, on
// its own thread, the Noise responder, the login answer, then a session loop that records every
// client node and answers its queries. The test thread configures it and observes through the
// methods below; all of them are thread-safe, and every wait takes a deadline.
//
// NB: hooks run on a connection's thread; they may call Session methods but must not wait for
// another connection.
class Service {
 public:
  explicit Service(ServerOptions options = {}, NoiseServerOptions noise = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string URL() const { return server_.URL(); }
  // The service's Noise static key (its public half is in the certificate it sends).
  const keys::KeyPair& StaticKey() const { return noiseOptions_.staticKey; }

  // --- Configuration ---

  // A paired device: a login naming this JID's user and device number succeeds only with this
  // Noise public key.
  void AddDevice(const types::JID& device, const curve25519::Key& noisePub);
  void RemoveDevice(const types::JID& device);

  // Answers for the next connections' payloads, in order: each connection that finishes the
  // handshake takes the first queued answer; once the queue is empty, LoginAnswer::Default.
  void QueueLogin(LoginAnswer answer);

  // Answer to the client's get/set "iq" queries of namespace `xmlns` (attribute "xmlns").
  // Defaults: "w:p" (ping) and "passive" get an empty result; any other namespace gets
  // error 501 "feature-not-implemented" (see SetDefaultIQ).
  void SetIQ(std::string xmlns, IQAnswer answer);
  void SetDefaultIQ(IQAnswer answer);
  // While on, pings get no answer, whatever SetIQ said for "w:p".
  void SilentPings(bool silent);

  // Drops (TCP abort, no close frame) connection `conn` (1 = the first) at its frame number
  // `frame` (see LoginAnswerFrame): a client frame with that number is read and discarded (not
  // recorded, not answered), a server frame is not sent. 0 removes the rule. Other connections
  // are left alone, so a reconnecting client finds a healthy service.
  void DropAtFrame(std::size_t frame, std::size_t conn = 1);

  // Runs for a registration payload (no user) answered by LoginAnswer::Default, after the
  // handshake; the place for pairing.
  void OnRegistration(std::function<void(Session&)> hook);
  // Sees every client node (after it is recorded), in order, before the iq table; true means
  // handled, so no iq answer is sent. Handlers run in the order added.
  void AddNodeHandler(std::function<bool(Session&, const binary::Node&)> handler);

  // --- Acting on the current session: the latest connection whose handshake finished and that
  // has not ended. They fail (or do nothing) when there is none. ---

  std::shared_ptr<Session> Current() const;
  Status Push(const binary::Node& node);
  Status PushPlain(ByteView plaintext);
  Status PushFrame(ByteView frame);
  Status Close(int code = 1000);
  void Abort();

  // --- Observation ---

  std::size_t Accepted() const;
  bool WaitAccepted(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Connection `conn`'s session once its handshake finished; nullptr if that did not happen in
  // time (or its handshake failed).
  std::shared_ptr<Session> WaitSession(std::size_t conn, std::chrono::milliseconds timeout = 5s) const;
  // The payloads of every finished handshake, in order.
  std::vector<proto::ClientPayload> Payloads() const;
  // How connection `conn` ended, once it has.
  std::optional<ConnEnd> WaitEnded(std::size_t conn, std::chrono::milliseconds timeout = 5s) const;

  // Every node the client sent, in arrival order across connections.
  std::vector<ClientNode> Nodes() const;
  // The next node the client sent that this cursor has not returned yet.
  std::optional<ClientNode> NextNode(std::chrono::milliseconds timeout = 5s);
  // Advances the same cursor to the next node that `match` accepts, passing over the others.
  std::optional<ClientNode> WaitForNode(const std::function<bool(const ClientNode&)>& match,
                                        std::chrono::milliseconds timeout = 5s);
  // A matcher for WaitForNode: an "iq" of namespace `xmlns` (and of `type`, unless empty).
  static std::function<bool(const ClientNode&)> IsIQ(std::string xmlns, std::string type = "");

 private:
  friend class Session;
  struct Connection;

  void acceptLoop();
  void run(const std::shared_ptr<Connection>& c);
  void answerLogin(Session& s);
  void handleNode(Session& s, const binary::Node& node);
  // Counts the next frame of connection `number`; false when it is the one to drop.
  bool countFrame(std::size_t number);
  std::shared_ptr<Connection> find(std::size_t number) const;

  NoiseServerOptions noiseOptions_;
  // Declared first: connections hold sockets of its thread and must go before it.
  Server server_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::uint64_t, std::uint32_t>, curve25519::Key> devices_;  // (user, device) -> key
  std::vector<LoginAnswer> logins_;
  std::map<std::string, IQAnswer, std::less<>> iqs_;
  IQAnswer defaultIQ_;
  bool silentPings_ = false;
  std::map<std::size_t, std::size_t> dropAt_;  // connection -> frame
  std::function<void(Session&)> onRegistration_;
  std::vector<std::function<bool(Session&, const binary::Node&)>> nodeHandlers_;
  std::vector<std::shared_ptr<Connection>> conns_;  // index = number - 1
  std::vector<proto::ClientPayload> payloads_;
  std::vector<ClientNode> nodes_;
  std::size_t cursor_ = 0;

  std::thread acceptThread_;
};

}  // namespace zindle::fakewa
