#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "zindle/base/error.h"
#include "zindle/store/sqlstore/sqlstore.h"

// Start-up: the database, the browser.
namespace quillmate {

// Opens the database named by `source` (dbAddress in the product), makes it the process-wide
// handle, brings the WhatsApp device store's schema up to date, reads the linked device (or a
// fresh unlinked one) and creates the settings table.
zindle::Status ConnectDB(std::string_view source);

// The WhatsApp device container on the shared handle (`storeContainer`) and the device read at
// start (`device`); both set by ConnectDB and kept for the life of the process.
std::shared_ptr<zindle::store::sqlstore::Container> StoreContainer();
std::shared_ptr<zindle::store::Device> CurrentDevice();

// Starts the system's browser on `url` without waiting for it: "cmd /c start URL" on Windows,
// xdg-open elsewhere when it is on the PATH. False when nothing could be started.
bool OpenBrowser(const std::string& url);

// "2006/01/02 15:04:05 " in local time: the prefix of a start-up failure on standard error.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace quillmate
