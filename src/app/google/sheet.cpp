/*
 * Fetches the rows of a spreadsheet range with the signed-in account's token and hands them to the
 * sheet store. The page's command copies the sheet and token out of M under its lock, makes its
 * requests without the lock, and ends in either TakeRows or FetchFailed. A second request, for the
 * heading row, is made only when the fetched rows use placeholders.
 */
#include "app/google/sheet.h"

#include <fmt/format.h>

#include "app/channel/channel.h"
#include "app/json_limit.h"
#include "app/rows/range.h"
#include "app/sheet/sheet_store.h"

namespace quillmate {
namespace {

using nlohmann::json;
using zindle::Error;

}  // namespace

namespace sheet {

HeadingRow ReadHeadings(const GoogleAccount& g, const Sheet& s, const std::optional<Token>& token) {
  HeadingRow h;
  auto range = rows::ParseRange(s.Range);
  if (!range) {
    h.Problem = "baris judul tidak dapat dicari : " + range.error().Message();
    return h;
  }
  // Columns count from 1 in a parsed range and from 0 here: a range starting in column C has
  // firstCol 3 and gives FirstColumn 2.
  h.FirstColumn = range->firstCol - 1;
  auto above = rows::HeadingRange(*range);
  if (!above) {
    h.Problem = std::string(kNoHeadingRow);
    return h;
  }
  // The same request as for the rows, for the one row above them.
  Sheet headingSheet = s;
  headingSheet.Range = rows::RangeText(*above);
  auto answer = Get(g, headingSheet, token);
  auto cells = answer ? RowsOf(*answer) : zindle::Result<std::vector<std::vector<Json>>>(answer.error());
  if (!cells) {
    h.Problem = "baris judul tidak dapat dibaca (" + cells.error().Message() + ")";
    return h;
  }
  // A heading row with no values is not a Problem: Cells just stays empty. The return also
  // protects front() below, which needs at least one row.
  if (cells->empty()) return h;
  auto& row = cells->front();
  // A range open to the right asks for the whole row, which starts in column A.
  const std::size_t skip = above->lastCol == 0 ? static_cast<std::size_t>(range->firstCol - 1) : 0;
  for (std::size_t i = skip; i < row.size(); ++i) h.Cells.push_back(CellText(row[i]));
  return h;
}

}  // namespace sheet

namespace sheet {

zindle::Result<json> Get(const GoogleAccount& g, const Sheet& s, const std::optional<Token>& token) {
  // A missing token is reported as an expired one, without a request being sent.
  if (!token) return google::ErrTokenExpired;
  ZTRY(google::Token t, ToClientToken(*token));
  return g.Client().SheetValues(t, s.ID, s.Range);
}

zindle::Result<std::vector<std::vector<Json>>> RowsOf(const json& valueRange) {
  std::vector<std::vector<Json>> rows;
  // Converting a cell recurses once per level.
  if (!WithinJsonDepth(valueRange)) return wrap(ErrJsonTooDeep, "googleapi: cannot decode answer");
  // An answer without "values" is a success with no rows, since the Sheets service leaves the key
  // out for an empty range.
  if (!valueRange.is_object() || !valueRange.contains("values")) return rows;
  const json& values = valueRange["values"];
  if (!values.is_array()) return Error("googleapi: \"values\" is not a list of rows");
  for (const json& row : values) {
    if (!row.is_array()) return Error("googleapi: a row of \"values\" is not a list of cells");
    // The reference is good only until the next emplace_back on rows, which may move the elements;
    // it is renewed for each row.
    auto& out = rows.emplace_back();
    for (const json& cell : row) out.emplace_back(cell);
  }
  return rows;
}

}  // namespace sheet

std::string SheetHelp(std::string_view errorText) {
  // This is an fmt format string, so a literal brace added to the text must be doubled.
  return fmt::format(
      "{}.<br>"
      "1. Pastikan kamu sudah membuat / duplikat data spreadsheet seperti contoh berikut : <br>"
      "   <a href=\"{}\" target=\"_blank\">{}</a><br>"
      "   Catatan : tidak perlu dibagikan sebagai public link, hal ini terkait privasi orang yang akan kita "
      "kirimkan "
      "pesan<br>"
      "2. Pastikan kamu sudah mengisi Spreasheet URL sesuai dengan alamat url dari spreadsheet yang sudah "
      "kamu "
      "buat<br>"
      "3. Pastikan kamu telah mengklik tombol Hubungkan Ke Google, dan mencentang opsi persetujuan nya<br>"
      "4. Apabila sesi token google nya sudah expired, silakan klik tombol Logout yang ada di samping tombol "
      "google, "
      "ulangi point 4<br>",
      HtmlEscape(errorText), kSampleSpreadsheetURL, kSampleSpreadsheetURL);
}

void GetSheetData(const GoogleAccount& g, Msg& M, const Json& frame) {
  Sheet current;
  std::optional<Token> token;
  {
    // Works on copies, so the requests below do not hold up other users of M.
    auto lock = M.Lock();
    if (M.Sheet) current = *M.Sheet;
    token = M.Token;
  }
  auto source = sheet::SourceOf(frame, current);
  if (!source)
    return sheet::FetchFailed(M, "Perintah ambil spreadsheet ditolak : " + source.error().Message());
  source->File.clear();  // the rows now come from the spreadsheet
  current.ID = source->ID;
  current.Range = source->Range;
  // The fetch runs without the lock; other writers may report meanwhile.
  auto answer = sheet::Get(g, current, token);
  // A failed request and an unreadable answer end in the same Result, so both show the same help
  // text.
  zindle::Result<std::vector<std::vector<Json>>> rows =
      answer ? sheet::RowsOf(*answer) : zindle::Result<std::vector<std::vector<Json>>>(answer.error());
  if (!rows) return sheet::FetchFailed(M, SheetHelp(rows.error().Message()));
  // Taken now because the rows are moved into TakeRows at the end.
  const auto count = rows->size();
  std::string message = fmt::format("Berhasil mendapatkan data spreadsheet {} baris", count);
  std::optional<HeadingRow> headings;
  // A heading failure only adds a note to the success message; the rows are stored all the same.
  // Without placeholders, headings stays nullopt.
  if (RowsUsePlaceholders(*rows)) {
    headings = sheet::ReadHeadings(g, current, token);
    if (!headings->Problem.empty())
      message += " ; placeholder {{...}} tidak dapat diisi : " + HtmlEscape(headings->Problem);
  }
  sheet::TakeRows(M, *source, std::move(*rows), std::move(message), std::move(headings));
}

}  // namespace quillmate
