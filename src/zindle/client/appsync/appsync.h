#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zindle/appstate/appstate.h"
#include "zindle/client.h"
#include "zindle/events.h"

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

}  // namespace zindle
