/*
 * Turns the session record and its nested records into JSON and back, and sends the result to the
 * connected page. Outgoing data runs from Notify, NotifyWithRows or Tell through record, which
 * calls the nested ToJson methods, and leaves as text through Conn. Incoming text runs through
 * Decode, which merges it over what is held, so absent keys keep their values. The sending methods
 * hold the recursive lock until Conn has taken the frame, so they can call one another.
 */
#include "app/web/msg.h"

#include <algorithm>

#include "app/json_limit.h"
#include "app/util.h"

namespace quillmate {
namespace {

// Go-like merge of one text field: a string replaces, null leaves it, any other type is skipped.
void mergeText(const Json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

// An empty value leaves its key out, and mergeText reads a missing key as no change, so clearing a
// field does not carry over to a record merged from this JSON.
void putText(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// A nested record: an object merges into the existing record (made when missing), null clears
// it, any other type is skipped.
template <class R>
void mergeRecord(const Json& obj, const char* key, std::optional<R>& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    field.reset();
  } else if (it->is_object()) {
    if (!field) field.emplace();
    field->MergeJson(*it);
  }
}

}  // namespace

Json Token::ToJson() const {
  Json j = Json::object();
  j["access_token"] = AccessToken;
  putText(j, "token_type", TokenType);
  putText(j, "refresh_token", RefreshToken);
  putText(j, "expiry", Expiry);
  return j;
}

bool Token::MergeJson(const Json& j) {
  if (!j.is_object()) return false;
  mergeText(j, "access_token", AccessToken);
  mergeText(j, "token_type", TokenType);
  mergeText(j, "refresh_token", RefreshToken);
  mergeText(j, "expiry", Expiry);
  return true;
}

Json Sheet::ToJson(bool withRows) const {
  Json j = Json::object();
  putText(j, "id", ID);
  putText(j, "range", Range);
  putText(j, "file", File);
  if (withRows && !Values.empty()) {
    Json rows = Json::array();
    for (const auto& row : Values) {
      Json cells = Json::array();
      for (const auto& cell : row) cells.push_back(cell);
      rows.push_back(std::move(cells));
    }
    j["values"] = std::move(rows);
  }
  return j;
}

bool Sheet::MergeJson(const Json& j) {
  if (!j.is_object()) return false;
  mergeText(j, "id", ID);
  mergeText(j, "range", Range);
  mergeText(j, "file", File);
  if (auto it = j.find("values"); it != j.end()) {
    if (it->is_null()) {
      Values.clear();
    } else if (it->is_array()) {
      // Rows are built aside and swapped in only when each one is an array or null. [["a"], null]
      // gives two rows, the second empty; [["a"], 5] keeps the old Values, though id, range and
      // file are already merged.
      std::vector<std::vector<Json>> rows;
      bool ok = true;
      for (const auto& row : *it) {
        if (row.is_null()) {
          rows.emplace_back();
        } else if (row.is_array()) {
          rows.emplace_back(row.begin(), row.end());
        } else {
          ok = false;
          break;
        }
      }
      if (ok) Values = std::move(rows);
    }
  }
  return true;
}

// Empty values are written too, so merging this JSON clears an old Problem.
Json HeadingRow::ToJson() const {
  return Json{{"cells", Cells}, {"first_column", FirstColumn}, {"problem", Problem}};
}

bool HeadingRow::MergeJson(const Json& j) {
  if (!j.is_object()) return false;
  if (auto it = j.find("cells"); it != j.end() && it->is_array()) {
    Cells.clear();
    // A cell that is no string becomes an empty text rather than being dropped, so later cells
    // keep their column: ["A", 5, "B"] gives "A", "", "B".
    for (const auto& c : *it) Cells.push_back(c.is_string() ? c.get<std::string>() : std::string());
  }
  if (auto it = j.find("first_column"); it != j.end() && it->is_number_integer()) {
    // The upper bound is applied in 64 bits, before the cast to int: 5000000000 becomes 1048576,
    // and -3 becomes 0.
    FirstColumn = std::max(0, static_cast<int>(std::min<std::int64_t>(it->get<std::int64_t>(), 1 << 20)));
  }
  mergeText(j, "problem", Problem);
  return true;
}

Json Gmail::ToJson() const {
  Json j = Json::object();
  putText(j, "id", ID);
  putText(j, "name", Name);
  putText(j, "email", Email);
  return j;
}

bool Gmail::MergeJson(const Json& j) {
  if (!j.is_object()) return false;
  mergeText(j, "id", ID);
  mergeText(j, "name", Name);
  mergeText(j, "email", Email);
  return true;
}

std::string Msg::Encode(bool withRows) const {
  // Cell values and texts from outside may hold invalid UTF-8; replace rather than throw.
  return record(withRows).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Msg::record(bool withRows) const {
  auto lock = Lock();
  Json j = Json::object();
  if (Sheet) j["sheet"] = Sheet->ToJson(withRows);
  if (Gmail) j["gmail"] = Gmail->ToJson();
  putText(j, "phone", Phone);
  putText(j, "status", Status);
  putText(j, "message", Message);
  if (IsProcessing) j["is_processing"] = true;
  if (Extra.is_object()) {
    for (const auto& [k, v] : Extra.items()) {
      // The record's own keys win over an Extra key of the same name.
      if (!j.contains(k)) j[k] = v;
    }
  }
  return j;
}

void Msg::Tell(std::string_view status, std::string_view message, const Json& extra) {
  auto lock = Lock();
  if (!Conn) return;
  Json j = record(false);
  // Without this, a call with an empty message would repeat the stored Message.
  j.erase("message");
  j["status"] = status;
  if (!message.empty()) j["message"] = message;
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      if (!j.contains(k)) j[k] = v;
    }
  }
  Conn->Send(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Msg::Decode(std::string_view text) {
  // The record is a few levels deep; a frame nested beyond the shared limit is refused whole.
  auto parsed = ParseJsonLimited<Json>(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  // Taken only after parsing, so a long text does not hold up other writers.
  auto lock = Lock();
  mergeRecord(j, "sheet", Sheet);
  mergeRecord(j, "gmail", Gmail);
  mergeText(j, "phone", Phone);
  mergeText(j, "status", Status);
  mergeText(j, "message", Message);
  return true;
}

void Msg::Notify() {
  auto lock = Lock();
  if (Conn) Conn->Send(Encode());
  // Extra travels with one record only.
  Extra = nullptr;
}

void Msg::NotifyWithRows() {
  auto lock = Lock();
  if (Conn) Conn->Send(Encode(true));
  // Cleared even when no page is connected, so the keys cannot turn up in a later record.
  Extra = nullptr;
}

void Msg::ErrorHandler(std::string text) {
  auto lock = Lock();
  // Status and Message stay set after the send, so later records repeat them until a writer
  // replaces them.
  Status = status::Error;
  Message = std::move(text);
  Notify();
}

// Escape a text once only: "<" becomes "&lt;", and a second pass would make that "&amp;lt;".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

}  // namespace quillmate
