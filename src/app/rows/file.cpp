#include "app/rows/file.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/google/sheet.h"
#include "app/mime/attachment.h"
#include "app/rows/csv.h"
#include "app/rows/range.h"
#include "app/rows/xlsx.h"

namespace quillmate {
namespace {

using zindle::Error;

constexpr std::string_view kDefaultRange = "Sheet1!A2:E";

std::string lowerExtension(std::string_view path) {
  auto name = LastElement(path);
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return ext;
}

}  // namespace

zindle::Result<std::vector<std::vector<Json>>> RowsFromFile(const std::string& path,
                                                            std::string_view rangeText) {
  if (path.empty()) return Error("Lokasi berkas CSV atau Excel belum diisi");
  const std::string ext = lowerExtension(path);
  if (ext != ".csv" && ext != ".xlsx") {
    return Error(fmt::format("Berkas {} tidak didukung: pilih berkas .csv atau .xlsx", path));
  }
  ZTRY(auto range, rows::ParseRange(rangeText.empty() ? kDefaultRange : rangeText));
  auto data = ReadAttachment(path, kMaxRowFileBytes, [&](std::optional<std::uint64_t>) {
    return Error(fmt::format("ukuran berkas melebihi batas {} MB", kMaxRowFileBytes >> 20));
  });
  if (!data)
    return Error::WithCause("Tidak dapat membaca berkas " + path + ": " + data.error().Message(),
                            data.error());

  if (ext == ".xlsx") return rows::ReadXLSX(*data, range);

  ZTRY(auto records, rows::ParseCSV(zindle::AsChars(*data)));
  std::vector<std::vector<Json>> out;
  for (auto& record : rows::ApplyRange(std::move(records), range)) {
    auto& row = out.emplace_back();
    row.reserve(record.size());
    for (auto& field : record) row.emplace_back(std::move(field));
  }
  return out;
}

void GetFileData(Msg& M) {
  std::string path;
  std::string range;
  {
    auto lock = M.Lock();
    if (M.Sheet) {
      path = M.Sheet->File;
      range = M.Sheet->Range;
    }
  }
  // The file is read without the lock; other writers may report meanwhile.
  auto rows = RowsFromFile(path, range);

  auto lock = M.Lock();
  M.Status = "get_sheet_response";
  if (!rows) {
    M.Message = "Gagal membaca berkas : " + HtmlEscape(rows.error().Message());
  } else {
    if (!M.Sheet) M.Sheet.emplace();
    M.Sheet->Values = std::move(*rows);
    M.Sheet->ID.clear();  // the rows now come from the file
    (void)sheet::Save(*M.Sheet);
    M.Message = fmt::format("Berhasil mendapatkan data berkas {} baris", M.Sheet->Values.size());
  }
  M.Notify();
}

}  // namespace quillmate
