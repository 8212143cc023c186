#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zindle/base/cancel_token.h"
#include "zindle/base/runtime.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/api/media.h"
#include "zindle/client/api/options.h"
#include "zindle/client/api/qr.h"
#include "zindle/client/api/send.h"
#include "zindle/client/types/events.h"
#include "zindle/store/device.h"
#include "zindle/types/jid.h"
#include "zindle/util/log/log.h"

// The blocking facade over the client's parts: one entry per feature.
namespace zindle {

struct ClientParts;

// The WhatsApp side's entry object: one linked device, one connection at a time. The blocking
// methods run their work on the client's own thread and must not be called from it (event
// handlers run elsewhere and may call them).
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and runs the Noise handshake; returns once the encrypted socket is up, before the
  // server answers the login.
  Status Connect();
  // Closes the connection as asked: no Disconnected event, no reconnect.
  void Disconnect();
  // Asks the server to remove this companion device, disconnects and deletes the device.
  Status Logout();
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // True as soon as the client is connected and logged in; false when `timeout` passes first.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  // Ids come from one counter for the whole process, starting at 1.
  std::uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  Status SetPassive(bool passive);

  void SetAutoReconnect(bool enabled);
  int AutoReconnectErrors() const;
  std::chrono::system_clock::time_point LastSuccessfulConnect() const;

  // The QR channel of a new device; call before Connect. Cancelling `ctx` ends it early (null:
  // never); it must be a token of this client's executor (Io()) and must not outlive the client.
  Result<std::shared_ptr<QRChannel>> GetQRChannel(CancelTokenPtr ctx = nullptr);
  // Not set by default: every pairing the phone confirms is accepted.
  void SetPrePairCallback(PrePairCallback callback);

  // Encrypts `message` for every device of `to` (a user, group or the status broadcast list) and
  // waits for the server's acknowledgement. At most one extra.
  SendResult SendMessage(const types::JID& to, const proto::Message& message,
                         std::span<const SendRequestExtra> extra = {});
  // The device JIDs of `users` (cached per user).
  Result<std::vector<types::JID>> GetUserDevices(std::span<const types::JID> users);

  // Fetches one app-state collection (from a snapshot when it was never synced or `fullSync` is
  // set), applies it to the device's stores and emits its events. `onlyIfNotSynced` skips a
  // collection that was synced before.
  Status FetchAppState(std::string_view name, bool fullSync, bool onlyIfNotSynced);
  // Off by default: a full sync then stores what it brings without an event per change.
  void SetEmitAppStateEventsOnFullSync(bool emit);

  // --- media (blocking; run on the caller's thread, never the client's) ---
  // Encrypts `data` under a fresh media key and uploads it to the first media host.
  Result<UploadResponse> Upload(ByteView data, MediaType type);
  // Downloads, checks and decrypts the file a media message points at. Bytes that decrypted but
  // failed the length or plaintext hash check come with the error (see DownloadedData).
  Result<Bytes> Download(const DownloadableMessage& msg);
  // Tries each media host in turn. `expectedLength` -1 skips the length check; an empty
  // `mmsType` means the kind's own.
  Result<Bytes> DownloadMediaWithPath(std::string_view directPath, ByteView encFileHash, ByteView fileHash,
                                      ByteView mediaKey, std::int64_t expectedLength, MediaType type,
                                      std::string_view mmsType = {});

  std::shared_ptr<store::Device> Store() const;
  // Puts another device record under the client (a fresh one before linking again after a
  // logout); refused while connected.
  Status SetStore(std::shared_ptr<store::Device> device);
  // Replaces the stored identity of a peer device that shows a new key, instead of refusing it.
  // On by default.
  void SetAutoTrustIdentity(bool on);
  // Supplies a message the client no longer holds when a peer asks for it again; none by default.
  void SetGetMessageForRetry(GetMessageForRetryFn fn);
  // May veto answering a peer's request to send a message again.
  void SetPreRetryCallback(PreRetryFn fn);
  IoThread& Io() { return *io_; }

 private:
  friend std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device>, log::LoggerPtr, ClientOptions);
  friend struct ClientInternals;
  Client();
  Result<MediaConn> mediaConn();

  // Declared first so it is destroyed last: coroutine frames still pending on it hold the parts,
  // and asio objects must go before the context that runs them.
  std::unique_ptr<IoThread> io_;
  std::unique_ptr<ClientParts> parts_;
  std::chrono::nanoseconds slack_{};
};

// A client over `device` with the defaults. A null logger discards everything. Does not connect.
std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr log,
                                  ClientOptions options = {});

}  // namespace zindle
