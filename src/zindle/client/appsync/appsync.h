#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zindle/appstate/appstate.h"
#include "zindle/base/async_mutex.h"
#include "zindle/client/core/core.h"
#include "zindle/client/media/media.h"
#include "zindle/client/send/send.h"
#include "zindle/client/types/events.h"

// The client's app-state sync pieces that tests and fuzzers reach directly.
namespace zindle {

using AppStateBlobDownload = std::function<Task<Result<Bytes>>(proto::ExternalBlobReference)>;

// The patch list of an answer to an app-state query, external blobs fetched with `download`.
// Attribute errors of the collection come beside the finished list.
Task<std::pair<appstate::PatchList, Status>> ParsePatchList(binary::Node node, AppStateBlobDownload download);

// Splits contact mutations off the others (kept in order) as entries for the contact store.
std::pair<std::vector<appstate::Mutation>, std::vector<store::ContactEntry>> filterContacts(
    std::vector<appstate::Mutation> mutations);

// Applies one mutation to the device's stores and appends the events it raises to `out`.
void dispatchAppState(store::Device& device, const log::LoggerPtr& log, const appstate::Mutation& mutation,
                      bool fullSync, bool emitOnFullSync,
                      std::vector<std::shared_ptr<const events::Event>>& out);

// A full sync of a large account downloads and decodes several blobs.
inline constexpr auto appStateFetchTimeout = std::chrono::minutes(10);

// The account's app state (contacts, chat settings, push name) kept in step with the phone.
class AppSync : public Part, public std::enable_shared_from_this<AppSync> {
 public:
  AppSync(std::shared_ptr<Core> core, std::shared_ptr<Media> media, std::shared_ptr<Sender> sender);

  // Fetches one collection (from a snapshot when it was never synced or `fullSync` is set),
  // applies it to the device's stores and emits its events. `onlyIfNotSynced` skips a collection
  // that was synced before.
  Task<Status> FetchAppState(std::string name, bool fullSync, bool onlyIfNotSynced);
  // Stores the keys the own phone shared and fetches every collection they open.
  Task<void> handleAppStateSyncKeyShare(proto::AppStateSyncKeyShare keys);
  // Any thread.
  void SetEmitAppStateEventsOnFullSync(bool emit) { emitOnFullSync_ = emit; }

 private:
  Task<Result<appstate::PatchList>> fetchAppStatePatches(std::string name, std::uint64_t fromVersion,
                                                         bool snapshot);
  Task<Result<Bytes>> downloadExternalAppStateBlob(proto::ExternalBlobReference ref);
  Task<void> requestMissingAppStateKeys(std::shared_ptr<const appstate::PatchList> list);
  Task<void> requestAppStateKeys(std::vector<Bytes> keyIDs);
  // The processor of the current device record (made anew after SetStore).
  std::shared_ptr<appstate::Processor> appStateProcessor();

  std::shared_ptr<Media> media_;
  std::shared_ptr<Sender> sender_;
  // Whole fetches run one at a time, across collections too.
  AsyncMutex appStateSyncLock_;
  std::shared_ptr<appstate::Processor> appStateProc_;
  // When each missing key (lower-case hex ID) was last asked of the phone.
  std::map<std::string, Clock::TimePoint> appStateKeyRequests_;
  std::atomic<bool> emitOnFullSync_{false};
};

}  // namespace zindle
