#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zindle/base/error.h"
#include "zindle/client/client.h"
#include "zindle/store/sqlstore/sqlstore.h"

// Start-up: the database, the browser.
namespace quillmate {

// Opens the database named by `source` (dbAddress in the product), makes it the process-wide
// handle, brings the WhatsApp device store's schema up to date, reads the linked device (or a
// fresh unlinked one), creates the WhatsApp client on it and the settings table, and connects to
// WhatsApp when the device is linked. A failed connection never fails start-up. `whatsapp` says
// how the client reaches the service (the defaults in the product). `beforeConnect` runs once the
// client and the settings table exist, before the client connects.
zindle::Status ConnectDB(std::string_view source, zindle::ClientOptions whatsapp = {},
                         const std::function<zindle::Status(zindle::Client&)>& beforeConnect = {});

// The WhatsApp device container on the shared handle (`storeContainer`), set by ConnectDB and kept
// for the life of the process, and the client's device: the one read at start (`device`) until
// a new pairing after a logout puts a fresh one under the client.
std::shared_ptr<zindle::store::sqlstore::Container> StoreContainer();
std::shared_ptr<zindle::store::Device> CurrentDevice();
// The one WhatsApp client (`wa`), created by ConnectDB.
zindle::Client* WhatsApp();
// Closes the client's connection and ends its threads while the rest of the process (its
// crypto library among it) is still up; for an orderly end in tests.
void CloseWhatsApp();

// The phone of the client's device: its user when it is linked, else its business or push name;
// empty without a client. Start-up connects only a device that has one.
std::string WaUserPhone();

// Starts the system's browser on `url` without waiting for it: "cmd /c start URL" on Windows,
// xdg-open elsewhere when it is on the PATH. False when nothing could be started.
bool OpenBrowser(const std::string& url);

// "2006/01/02 15:04:05 " in local time: the prefix of a start-up failure on standard error.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace quillmate
