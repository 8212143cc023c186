/*
 * Builds the message one row would become and answers the page's request for it, without sending.
 * The command handler copies the rows and headings out of the Msg, PreviewRow fills the chosen row
 * and inspects its attachments, and the result goes back as JSON. An unsupported type or a failed
 * fill does not end the preview but is listed among its problems; only a missing row or an
 * unreadable row number gives an error.
 */
#include "app/preflight/preview.h"

#include <fmt/format.h>

namespace quillmate {

Json RowPreview::ToJson() const {
  Json files = Json::array();
  for (const auto& f : attachments) {
    files.push_back({{"path", f.path}, {"kind", f.kind}, {"size", f.size}, {"problem", f.problem}});
  }
  return Json{{"row", row},          {"total", total},         {"channel", channel},
              {"type", type},        {"recipient", recipient}, {"subject", subject},
              {"body", body},        {"html", html},           {"attachments", std::move(files)},
              {"problems", problems}};
}

zindle::Result<RowPreview> PreviewRow(const std::vector<std::vector<Json>>& rows,
                                      const std::optional<HeadingRow>& headings, const Channels& channels,
                                      std::int64_t position) {
  if (rows.empty()) return zindle::Error("belum ada baris, ambil data spreadsheet dulu");
  // The empty sheet is handled first, so the range in this message is never "1 sampai 0". With 3
  // rows, positions 0 and 4 are both refused, and position 3 reads index 2.
  if (position < 1 || static_cast<std::size_t>(position) > rows.size()) {
    return zindle::Error(fmt::format("baris {} tidak ada, pilih baris 1 sampai {}", position, rows.size()));
  }
  const auto& cells = rows[static_cast<std::size_t>(position) - 1];
  RowPreview p;
  p.row = static_cast<int>(position);
  p.total = static_cast<int>(rows.size());
  RowMessage row = channels.Normalize(cells);
  const Channel* channel = channels.Find(row.type);
  if (channel == nullptr) {
    p.problems.push_back(fmt::format("tipe \"{}\" tidak didukung, tipe yang didukung hanya {}", row.type,
                                     channels.TypesText()));
  } else {
    p.channel = std::string(channel->Name());
    p.html = channel->HtmlBody();
  }
  // Tried for an unsupported type too, with a null channel, so its text can still be shown. When
  // filling fails, row keeps the unfilled text and the fields below show that beside the problem.
  auto filled = RowFiller(headings).Fill(row, cells, channel, p.row);
  if (filled) {
    row = std::move(*filled);
  } else {
    p.problems.push_back(filled.error().Message());
  }
  p.type = row.type;
  p.recipient = row.recipient;
  p.subject = row.subject;
  p.body = row.body;
  // Attachment names that are still templates name no file.
  if (channel != nullptr && filled) {
    for (auto& a : channel->Attachments(row)) {
      const FileInfo info = InspectFile(a.path);
      // The same text goes to the row's problems and to the file's own entry, so the page can show
      // it in either place.
      if (!info.problem.empty()) p.problems.push_back(info.problem);
      p.attachments.push_back({std::move(a.path), std::move(a.kind), info.size, info.problem});
    }
  }
  return p;
}

void InstallPreview(App& app, std::shared_ptr<const Channels> channels) {
  app.HandleCommand("preview_row", [channels = std::move(channels)](Msg& M, const Json& frame) {
    auto position = IntegerField(frame, "row");
    if (!position) return M.ErrorHandler("Pratinjau tidak dapat dibuat : " + position.error().Message());
    std::vector<std::vector<Json>> rows;
    std::optional<HeadingRow> headings;
    {
      // Copied under the lock and used after it, so inspecting files does not hold up others that
      // need M, and a fetch meanwhile cannot change the rows being read.
      auto lock = M.Lock();
      if (M.Sheet) rows = M.Sheet->Values;
      headings = M.Headings;
    }
    static const Channels none;
    // A frame without "row" becomes position 0, which PreviewRow refuses like any other row that
    // does not exist.
    auto preview = PreviewRow(rows, headings, channels ? *channels : none, position->value_or(0));
    if (!preview)
      return M.ErrorHandler("Pratinjau tidak dapat dibuat : " + HtmlEscape(preview.error().Message()));
    auto lock = M.Lock();
    M.Status = status::Preview;
    M.Message = "";
    M.Extra = Json{{"preview", preview->ToJson()}};
    M.Notify();
  });
}

}  // namespace quillmate
