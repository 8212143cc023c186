#pragma once

#include <memory>

#include "zindle/client/appsync/appsync.h"
#include "zindle/client/client.h"
#include "zindle/client/core/core.h"
#include "zindle/client/lookup/lookup.h"
#include "zindle/client/media/media.h"
#include "zindle/client/pairing/pair.h"
#include "zindle/client/pairing/prekeys.h"
#include "zindle/client/receive/receive.h"
#include "zindle/client/send/send.h"

// The parts a Client is put together from, lowest first; each reaches only the ones before it.
namespace zindle {

struct ClientParts {
  std::shared_ptr<Core> core;
  std::shared_ptr<Lookup> lookup;
  std::shared_ptr<PreKeys> prekeys;
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<Media> media;
  std::shared_ptr<Sender> sender;
  std::shared_ptr<AppSync> appsync;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<Notifications> notifications;
};

// The parts behind a Client, for the client's own tests, benchmarks and fuzz targets; the
// product reaches the client only through its blocking methods.
struct ClientInternals {
  static ClientParts& Of(Client& client) { return *client.parts_; }
};

}  // namespace zindle
