#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/status.h"

// The browser-session record exchanged with the page as JSON, and its nested records.
namespace quillmate {

using Json = nlohmann::ordered_json;

// The Google token record. JSON: "access_token"; "token_type", "refresh_token" and "expiry" (an
// RFC 3339 time, kept as text) omitted when empty.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string Expiry;

  Json ToJson() const;
  // Merges the keys present; a key of the wrong type is skipped. False when `j` is no object.
  bool MergeJson(const Json& j);
  bool operator==(const Token&) const = default;
};

// The chosen spreadsheet and its last fetched rows. The rows come from a Google spreadsheet (ID)
// or from a local CSV or Excel file (File, a path on this machine); the last fetch says which.
struct Sheet {
  std::string ID;
  std::string Range;
  std::vector<std::vector<Json>> Values;
  std::string File = {};

  // {"id", "range", "file"} (each left out when empty) and the rows as "values" when there are
  // any and `withRows`.
  Json ToJson(bool withRows = true) const;
  bool MergeJson(const Json& j);
  bool operator==(const Sheet&) const = default;
};

// The row above a sheet's range, whose cells name the columns for placeholders. It is read only
// when a row's subject, body or attachments hold "{{", and kept apart from the sheet's record,
// which stays as it was for a sheet without placeholders.
struct HeadingRow {
  std::vector<std::string> Cells;  // as texts, from the range's first column on
  int FirstColumn = 0;             // of the range, 0 for A
  std::string Problem;             // why there is no heading row; empty when Cells holds it

  // {"cells", "first_column", "problem"}.
  Json ToJson() const;
  bool MergeJson(const Json& j);
  bool operator==(const HeadingRow&) const = default;
};

// The signed-in Google identity.
struct Gmail {
  std::string ID;
  std::string Name;
  std::string Email;

  Json ToJson() const;
  bool MergeJson(const Json& j);
  bool operator==(const Gmail&) const = default;
};

// The session a row leaves from, as it stands at the row.
struct SendContext {
  std::optional<quillmate::Token> token;
  std::optional<quillmate::Gmail> sender;
};

// Where Notify sends: one page's WebSocket. Send queues a whole text frame and returns at once;
// frames of one connection go out whole, in the order Send was called. A closed connection drops
// what it is given.
class PageConn {
 public:
  virtual ~PageConn() = default;
  virtual void Send(std::string text) = 0;
};

// The one session record `M`. It is shared by the read loops of every page, the QR task and the
// sign-in callback, so every reader and writer holds Lock() while it touches the fields, and a
// writer that reports keeps holding it through Notify: the frame then carries exactly its own
// change, and frames leave in the order of the changes. Notify and ErrorHandler take the lock
// themselves (it is recursive). Never hold it across a network call.
class Msg {
 public:
  std::shared_ptr<PageConn> Conn;
  std::optional<quillmate::Token> Token;
  std::optional<quillmate::Sheet> Sheet;
  std::optional<quillmate::Gmail> Gmail;
  // The headings of the fetched rows; none when no row uses placeholders. Not in the record.
  std::optional<quillmate::HeadingRow> Headings;
  std::string Phone;
  std::string Status;
  std::string Message;
  bool IsProcessing = false;
  // To the page only: keys added to the record as they are (the interrupted run, the repeat
  // question, the run history), omitted when null. It goes with the next Notify only.
  Json Extra;

  [[nodiscard]] std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mu_); }
  // The Google sign-in as it stands, read under the lock.
  SendContext Session() const {
    auto lock = Lock();
    return SendContext{Token, Gmail};
  }

  // The record as the page receives it. The page never needs the Google token, so "token" is
  // left out: a secret does not travel to every page that connects. The sheet's rows go only
  // `withRows`: once when they are fetched and when a page connects, not with every report.
  std::string Encode(bool withRows = false) const;
  // Merges a record's JSON text into this one (a harness that plays the program's side): only
  // keys present change it, "sheet" and "gmail" merge into the existing records, a key of the
  // wrong type is skipped, text that is no JSON object changes nothing. "token" and
  // "is_processing" belong to the program and are not taken. False when the text was no JSON
  // object.
  bool Decode(std::string_view text);

  // Sends the record to the page, if one is connected; failures are dropped. Clears Extra.
  void Notify();
  // Notify with the sheet's rows.
  void NotifyWithRows();
  // Sends one record that carries `status`, `message` and the keys of `extra` in place of the
  // record's own status, message and Extra, and leaves the record as it is: a report (receipts
  // that came in) that a page connecting later is not greeted with.
  void Tell(std::string_view status, std::string_view message, const Json& extra);
  // Status "error" with `text` as the message, then Notify.
  void ErrorHandler(std::string text);

 private:
  Json record(bool withRows) const;

  mutable std::recursive_mutex mu_;
};

// The page shows messages as HTML: a text from outside (a service's error, a path the user typed)
// goes into one escaped, so it shows as text.
std::string HtmlEscape(std::string_view s);

}  // namespace quillmate
