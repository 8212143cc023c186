/*
 * Puts a blocking interface in front of coroutine parts that share one thread owned by the client.
 * NewClient builds the parts around a common core and installs their handlers; after that most
 * blocking methods copy their arguments into a coroutine, run it on that thread and wait up to a
 * limit. Simple queries and settings go straight to a part on the calling thread. Media transfers
 * are also started there and use the client's thread only to obtain a media connection.
 */
#include "zindle/client/client.h"

#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/parts.h"

namespace zindle {

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr log,
                                  ClientOptions options) {
  if (!log) log = log::Noop();
  std::unique_ptr<Client> cli(new Client());
  cli->io_ = std::make_unique<IoThread>("zindle-client");
  // Must be read before options is moved into the core below.
  cli->slack_ = options.callSlack;
  auto& p = *cli->parts_;
  p.core = Core::New(cli->io_->Executor(), std::move(device), std::move(log), std::move(options));
  // The order follows the constructors: each part receives the ones it depends on, so those must
  // exist already. Handlers are installed only after the last part is built.
  p.lookup = std::make_shared<Lookup>(p.core);
  p.prekeys = std::make_shared<PreKeys>(p.core);
  p.pairing = std::make_shared<Pairing>(p.core);
  p.media = std::make_shared<Media>(p.core);
  p.sender = std::make_shared<Sender>(p.core, p.lookup, p.prekeys);
  p.appsync = std::make_shared<AppSync>(p.core, p.media, p.sender);
  p.receiver = std::make_shared<Receiver>(p.core, p.prekeys, p.sender, p.media, p.appsync);
  p.notifications =
      std::make_shared<Notifications>(p.core, p.lookup, p.prekeys, p.media, p.appsync, p.receiver);
  p.prekeys->install();
  p.pairing->install();
  p.receiver->install();
  p.notifications->install();
  return cli;
}

Client::Client() : parts_(std::make_unique<ClientParts>()) {}

// Shuts down in stages: the core on its own thread, then event delivery, then the thread itself.
// The result of the shutdown is ignored, so a failed or late one does not keep the client from
// being destroyed.
Client::~Client() {
  // Without a core, construction ended early; there is nothing to shut down and io_ may still be
  // null.
  if (!parts_->core) return;
  auto core = parts_->core;
  (void)io_->RunAndWait(
      [core]() -> Task<Status> {
        co_await core->shutdown();
        co_return Ok();
      },
      slack_);
  // Goes before io_->Stop(), because an event handler may be inside a blocking call that needs the
  // client's thread to finish.
  core->stopDispatcher();
  io_->Stop();
  // The last references to the parts go with the coroutine frames when io_ is destroyed.
  core.reset();
  parts_.reset();
}

// The two limits add up to 50 s, so waiting 60 s plus the slack (90 s by default) lets the core's
// own error arrive before this wait gives up.
Status Client::Connect() {
  auto core = parts_->core;
  // Dial and handshake carry their own limits (30 s and 20 s).
  return io_->RunAndWait([core]() -> Task<Status> { co_return co_await core->Connect(); },
                         std::chrono::seconds(60) + slack_);
}

void Client::Disconnect() {
  // The coroutine holds its own reference to the core, which stays valid if the wait ends before
  // the work does. The other blocking calls do the same with their part.
  auto core = parts_->core;
  (void)io_->RunAndWait(
      [core]() -> Task<Status> {
        co_await core->Disconnect();
        co_return Ok();
      },
      slack_);
}

Status Client::Logout() {
  auto core = parts_->core;
  return io_->RunAndWait([core]() -> Task<Status> { co_return co_await core->Logout(); },
                         defaultRequestTimeout + slack_);
}

Status Client::SetPassive(bool passive) {
  auto core = parts_->core;
  return io_->RunAndWait([core, passive]() -> Task<Status> { co_return co_await core->SetPassive(passive); },
                         defaultRequestTimeout + slack_);
}

bool Client::IsConnected() const { return parts_->core->IsConnected(); }
bool Client::IsLoggedIn() const { return parts_->core->IsLoggedIn(); }
bool Client::WaitForConnection(std::chrono::nanoseconds timeout) {
  return parts_->core->WaitForConnectionBlocking(timeout);
}
std::uint32_t Client::AddEventHandler(EventHandler handler) {
  return parts_->core->AddEventHandler(std::move(handler));
}
bool Client::RemoveEventHandler(std::uint32_t id) { return parts_->core->RemoveEventHandler(id); }
void Client::SetAutoReconnect(bool enabled) { parts_->core->SetAutoReconnect(enabled); }
int Client::AutoReconnectErrors() const { return parts_->core->AutoReconnectErrors(); }
std::chrono::system_clock::time_point Client::LastSuccessfulConnect() const {
  return parts_->core->LastSuccessfulConnect();
}
std::shared_ptr<store::Device> Client::Store() const { return parts_->core->Store(); }

Status Client::SetStore(std::shared_ptr<store::Device> device) {
  auto core = parts_->core;
  // Runs on the client's thread, so the swap cannot fall between two steps of a coroutine there
  // that does not suspend in between.
  return io_->RunAndWait(
      [core, device = std::move(device)]() mutable -> Task<Status> {
        co_return co_await core->SetStore(device);
      },
      slack_);
}

Result<std::shared_ptr<QRChannel>> Client::GetQRChannel(CancelTokenPtr ctx) {
  return zindle::GetQRChannel(parts_->core, std::move(ctx));
}

void Client::SetPrePairCallback(PrePairCallback callback) {
  parts_->pairing->SetPrePairCallback(std::move(callback));
}

SendResult Client::SendMessage(const types::JID& to, const proto::Message& message,
                               std::span<const SendRequestExtra> extra) {
  std::vector<SendRequestExtra> extras(extra.begin(), extra.end());
  // The ID is chosen here so that a send that outlives its deadline still reports it.
  if (extras.empty()) extras.emplace_back();
  // With several entries no ID is filled in, and the sender gets the list as it is.
  if (extras.size() == 1 && extras.front().ID.empty()) extras.front().ID = types::GenerateMessageID();
  SendResult out;
  out.Response.ID = extras.front().ID;
  auto sender = parts_->sender;
  // The coroutine gets its own copy, since it may still be running after the deadline, when the
  // caller's message is gone.
  auto msg = std::make_shared<proto::Message>(message);
  auto r = io_->RunAndWait<SendResult>(
      [sender, to, msg, extras]() -> Task<Result<SendResult>> {
        co_return co_await sender->SendMessage(nullptr, to, *msg, extras);
      },
      messageSendDeadline + slack_);
  // Covers a wait that ended without a SendResult. A send that failed in the sender comes back as
  // a value with its own Err and leaves through the last line.
  if (!r) {
    // Running out of time is reported as a timed-out message with the deadline error as its cause;
    // Response.ID stays set, so the caller can still match a late delivery.
    out.Err = is(r.error(), ErrDeadlineExceeded) ? Error::WithCause(ErrMessageTimedOut.Message(), r.error())
                                                 : r.error();
    return out;
  }
  return std::move(*r);
}

Result<std::vector<types::JID>> Client::GetUserDevices(std::span<const types::JID> users) {
  auto lookup = parts_->lookup;
  // Copied because the span's memory belongs to the caller, who may return first.
  std::vector<types::JID> list(users.begin(), users.end());
  return io_->RunAndWait<std::vector<types::JID>>(
      [lookup, list]() -> Task<Result<std::vector<types::JID>>> {
        co_return co_await lookup->GetUserDevicesContext(nullptr, list);
      },
      defaultRequestTimeout + slack_);
}

Status Client::FetchAppState(std::string_view name, bool fullSync, bool onlyIfNotSynced) {
  auto appsync = parts_->appsync;
  // Time spent waiting for another fetch to release the lock counts towards this limit too.
  return io_->RunAndWait(
      [appsync, name = std::string(name), fullSync, onlyIfNotSynced]() -> Task<Status> {
        co_return co_await appsync->FetchAppState(name, fullSync, onlyIfNotSynced);
      },
      appStateFetchTimeout);
}

void Client::SetEmitAppStateEventsOnFullSync(bool emit) {
  // Takes effect with the next fetch that reads the flag; one already past that point keeps its
  // value.
  parts_->appsync->SetEmitAppStateEventsOnFullSync(emit);
}
void Client::SetAutoTrustIdentity(bool on) { parts_->core->SetAutoTrustIdentity(on); }
void Client::SetGetMessageForRetry(GetMessageForRetryFn fn) {
  parts_->receiver->SetGetMessageForRetry(std::move(fn));
}
void Client::SetPreRetryCallback(PreRetryFn fn) { parts_->receiver->SetPreRetryCallback(std::move(fn)); }

Result<MediaConn> Client::mediaConn() {
  auto media = parts_->media;
  return io_->RunAndWait<MediaConn>(
      [media]() -> Task<Result<MediaConn>> { co_return co_await media->refreshMediaConn(false); },
      defaultRequestTimeout + slack_);
}

Result<UploadResponse> Client::Upload(ByteView data, MediaType type) {
  // The transfer does not occupy the client's thread, so a large file does not hold up the
  // connection. The callback waits for that thread, though, with its own limit per call, so this
  // must not be called from it.
  return uploadMedia(*parts_->media->httpClient(), data, type, [this] { return mediaConn(); });
}

Result<Bytes> Client::Download(const DownloadableMessage& msg) {
  return downloadMedia(
      *parts_->media->httpClient(), msg, [this] { return mediaConn(); }, parts_->core->Log());
}

Result<Bytes> Client::DownloadMediaWithPath(std::string_view directPath, ByteView encFileHash,
                                            ByteView fileHash, ByteView mediaKey, std::int64_t expectedLength,
                                            MediaType type, std::string_view mmsType) {
  return downloadMediaWithPath(
      *parts_->media->httpClient(), directPath, encFileHash, fileHash, mediaKey, expectedLength, type,
      mmsType, [this] { return mediaConn(); }, parts_->core->Log());
}

}  // namespace zindle
