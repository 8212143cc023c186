#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "zindle/base/error.h"

// Start-up: the database, the browser.
namespace quillmate {

// Opens the database named by `source` (dbAddress in the product), makes it the process-wide
// handle and creates the settings table. The WhatsApp device store joins here when it lands.
zindle::Status ConnectDB(std::string_view source);

// Starts the system's browser on `url` without waiting for it: "cmd /c start URL" on Windows,
// xdg-open elsewhere when it is on the PATH. False when nothing could be started.
bool OpenBrowser(const std::string& url);

// "2006/01/02 15:04:05 " in local time: the prefix of a start-up failure on standard error.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace quillmate
