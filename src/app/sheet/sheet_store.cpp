/*
 * Keeps the chosen sheet and its heading row as two separate JSON texts in the settings store, and
 * moves fetched rows into the session. SourceOf works out where rows come from without changing
 * anything; TakeRows records a fetch that worked, FetchFailed one that did not. Both hold the
 * session's lock while they set the status and notify the page, but of the two only TakeRows
 * touches the rows and the store.
 */
#include "app/sheet/sheet_store.h"

#include "app/db.h"
#include "app/json_limit.h"
#include "app/web/app.h"

namespace quillmate {
namespace {

constexpr std::string_view kSheetFile = "sheet.json";

}  // namespace

Sheet SheetFromDB() {
  Sheet s;
  if (auto text = GetData(kSheetFile)) {
    if (auto j = ParseJsonLimited<Json>(*text)) (void)s.MergeJson(*j);
  }
  return s;
}

std::optional<HeadingRow> HeadingsFromDB() {
  auto text = GetData(kHeadingsKey);
  if (!text || text->empty()) return std::nullopt;
  auto j = ParseJsonLimited<Json>(*text);
  if (!j || !j->is_object()) return std::nullopt;
  HeadingRow h;
  (void)h.MergeJson(*j);
  return h;
}

bool RowsUsePlaceholders(const std::vector<std::vector<Json>>& rows) {
  // The bound on the row's size lets short rows through: one of three cells has only its third
  // looked at.
  for (const auto& row : rows) {
    // Subject, body and attachments; a number never holds braces.
    for (std::size_t i = 2; i < 5 && i < row.size(); ++i) {
      if (row[i].is_string() && row[i].get_ref<const std::string&>().find("{{") != std::string::npos)
        return true;
    }
  }
  return false;
}

namespace sheet {

zindle::Status Save(const Sheet& s) {
  // Cells of a local file may hold bytes that are no UTF-8; the page is shown them replaced too.
  return SetData(kSheetFile, s.ToJson().dump(-1, ' ', false, Json::error_handler_t::replace));
}

zindle::Result<SheetSource> SourceOf(const Json& frame, const Sheet& current) {
  SheetSource source{current.ID, current.Range, current.File};
  ZTRY(auto named, ObjectField(frame, "sheet"));
  if (!named) return source;
  // A part that is absent keeps the current value: with a current ID "a", a frame naming only the
  // range "A2:E20" gives "a" with that range.
  for (auto [key, field] : {std::pair{"id", &source.ID}, {"range", &source.Range}, {"file", &source.File}}) {
    ZTRY(auto text, TextField(*named, key));
    if (text) *field = std::move(*text);
  }
  return source;
}

void TakeRows(Msg& M, const SheetSource& from, std::vector<std::vector<Json>> rows, std::string message,
              std::optional<HeadingRow> headings) {
  auto lock = M.Lock();
  // Rows without headings delete the stored ones, or HeadingsFromDB would later pair these rows
  // with the headings of an earlier fetch.
  if (headings) {
    (void)SetData(kHeadingsKey, headings->ToJson().dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    (void)DeleteData(kHeadingsKey);
  }
  M.Headings = std::move(headings);
  if (!M.Sheet) M.Sheet.emplace();
  M.Sheet->ID = from.ID;
  M.Sheet->Range = from.Range;
  M.Sheet->File = from.File;
  M.Sheet->Values = std::move(rows);
  (void)Save(*M.Sheet);
  M.Status = status::GetSheetResponse;
  M.Message = std::move(message);
  M.NotifyWithRows();
}

void FetchFailed(Msg& M, std::string message) {
  auto lock = M.Lock();
  M.Status = status::GetSheetResponse;
  M.Message = std::move(message);
  M.Notify();
}

}  // namespace sheet
}  // namespace quillmate
