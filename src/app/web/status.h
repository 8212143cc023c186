#pragma once

#include <string_view>

// The statuses of the records the page receives, each named here once; the page's script names
// them once too, in its STATUS table. A stored record or an open page knows them by these texts.
namespace quillmate::status {

// Greeting and errors.
inline constexpr std::string_view Connected = "connected";
inline constexpr std::string_view Error = "error";
// Google.
inline constexpr std::string_view Success = "success";
inline constexpr std::string_view DisconnectedToGoogle = "disconnected_to_google";
inline constexpr std::string_view LogoutToGoogle = "logout_to_google";
// WhatsApp.
inline constexpr std::string_view WhatsappQrCode = "whatsapp_qr_code";
inline constexpr std::string_view WhatsappLinked = "whatsapp_linked";
inline constexpr std::string_view LogoutToWhatsapp = "logout_to_whatsapp";
// The sheet.
inline constexpr std::string_view GetSheetResponse = "get_sheet_response";
// A run: its rows as they start, leave, fail or are left out, and its end.
inline constexpr std::string_view ConfirmSend = "confirm_send";
inline constexpr std::string_view Progress = "progress";
inline constexpr std::string_view Sending = "sending";
inline constexpr std::string_view Skipped = "skipped";
inline constexpr std::string_view Finished = "finished";
inline constexpr std::string_view TestSent = "test_sent";
// The check before a run.
inline constexpr std::string_view PreflightProgress = "preflight_progress";
inline constexpr std::string_view Preflight = "preflight";
// One row as its recipient would get it.
inline constexpr std::string_view Preview = "preview";
// Settings and history.
inline constexpr std::string_view Settings = "settings";
inline constexpr std::string_view Runs = "runs";
inline constexpr std::string_view RunRows = "run_rows";
inline constexpr std::string_view Deliveries = "deliveries";

}  // namespace quillmate::status
