/*
 * Takes a sheet row from raw JSON cells to the texts a channel sends. Channels::Normalize reads
 * the first five cells through CellText and settles the row's type, which Find can then match to a
 * channel. RowFiller::Fill replaces the placeholders, drawing on the whole row, and FilledCells
 * puts the filled texts back into cell form. Normalize comes before Fill, since Fill needs the
 * channel to choose how the body is escaped. A RowFiller changes its text buffer and template set
 * without a lock, so one instance serves one thread at a time.
 */
#include "app/channel/channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/util.h"

namespace quillmate {

std::string CellText(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::string:
      return cell.get<std::string>();
    case Json::value_t::boolean:
      return cell.get<bool>() ? "TRUE" : "FALSE";
    case Json::value_t::null:
      return {};
    case Json::value_t::number_integer:
      return std::to_string(cell.get<std::int64_t>());
    // Read separately from signed integers: a value above the int64 range would come out negative
    // through the case above.
    case Json::value_t::number_unsigned:
      return std::to_string(cell.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double v = cell.get<double>();
      // Whole numbers up to 2^53 are exact as integers; a phone number stored as a number must
      // not come out as "6.28123456789e+12".
      if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
        // The cast stays defined because infinity fails the bound and NaN fails the comparison
        // with itself. 12.0 gives "12"; 12.5 falls through to the line below.
        return std::to_string(static_cast<std::int64_t>(v));
      }
      return fmt::format("{}", v);
    }
    default:
      // With the replace handler, invalid UTF-8 inside a list or object becomes a replacement
      // character instead of an exception.
      return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

RowMessage GetMessage(const std::vector<Json>& row) {
  RowMessage m;
  std::string* fields[] = {&m.type, &m.recipient, &m.subject, &m.body, &m.attachments};
  for (std::size_t i = 0; i < std::size(fields) && i < row.size(); ++i) *fields[i] = CellText(row[i]);
  return m;
}

std::vector<Json> FirstFiveCells(const std::vector<Json>& cells) {
  // The minimum keeps the end iterator inside the row: three cells give three back, with no
  // padding to five.
  return {cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(cells.size(), 5))};
}

FileInfo InspectFile(const std::string& path) {
  if (path.empty()) return {"nama file lampiran kosong (ada koma berlebih?)", 0};
  // Opening the file proves it is readable, which a stat by path would not. O_NONBLOCK keeps the
  // open from hanging on a named pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {"file lampiran tidak ditemukan : " + path, 0};
    if (e == EACCES || e == EPERM) return {"file lampiran tidak dapat dibaca (izin ditolak) : " + path, 0};
    if (e == EISDIR) return {"lampiran adalah folder, bukan file : " + path, 0};
    return {fmt::format("file lampiran tidak dapat dibuka : {} ({})", path, std::strerror(e)), 0};
  }
  struct stat st {};
  const int r = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno; it means something only when fstat failed.
  const int e = errno;
  ::close(fd);
  if (r != 0) return {fmt::format("file lampiran tidak dapat dibaca : {} ({})", path, std::strerror(e)), 0};
  // A read-only open of a folder succeeds, so folders are recognised here by their mode.
  if (S_ISDIR(st.st_mode)) return {"lampiran adalah folder, bukan file : " + path, 0};
  if (!S_ISREG(st.st_mode)) return {"lampiran bukan file biasa : " + path, 0};
  return {"", static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

std::string Megabytes(std::uint64_t bytes) {
  // Rounds up to the next tenth, so a file just over a limit is not shown as equal to it:
  // 1,048,577 bytes are a little over 10 tenths, become 11 and read "1.1 MB". One byte reads "0.1
  // MB", zero "0.0 MB".
  const double tenths = std::ceil(static_cast<double>(bytes) * 10.0 / static_cast<double>(1u << 20));
  return fmt::format("{:.1f} MB", tenths / 10.0);
}

// The result is a view into the caller's text and lives no longer than it; a text of blanks alone
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  while (!s.empty() && kBlank.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlank.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

namespace {

std::shared_ptr<const Headings> headingsOf(const std::optional<HeadingRow>& row) {
  if (!row)
    return std::make_shared<const Headings>(Headings::None("baris judul belum dibaca; ambil data lagi"));
  if (!row->Problem.empty()) return std::make_shared<const Headings>(Headings::None(row->Problem));
  // A negative first column is raised to 0 before the conversion, where -1 would become a huge
  // unsigned offset.
  return std::make_shared<const Headings>(row->Cells,
                                          static_cast<std::size_t>(std::max(row->FirstColumn, 0)));
}

}  // namespace

RowFiller::RowFiller(const std::optional<HeadingRow>& headings) : templates_(headingsOf(headings)) {}

zindle::Result<RowMessage> RowFiller::Fill(RowMessage row, const std::vector<Json>& cells,
                                           const Channel* channel, int position) {
  struct Field {
    std::string* text;
    std::string_view name;
    FillContext context;
  };
  // The order decides which error a row reports when several fields cannot be filled: subject,
  // then body, then attachments. The pointers refer to the by-value `row`, so the caller's own
  // copy is untouched by a failure halfway.
  const Field fields[] = {
      {&row.subject, "subjek", FillContext::Text},
      {&row.body, "isi pesan",
       channel != nullptr && channel->HtmlBody() ? FillContext::Html : FillContext::Text},
      {&row.attachments, "lampiran", FillContext::FileName},
  };
  // Cells are converted at the first field that has a template, then shared by the later ones; a
  // row without templates skips the work.
  bool cellsRead = false;
  for (const Field& f : fields) {
    if (!HasTemplate(*f.text)) continue;
    if (!cellsRead) {
      // Resizing to this row's width also drops the texts left by a wider row before it.
      texts_.resize(cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) texts_[i] = CellText(cells[i]);
      cellsRead = true;
    }
    const auto& parsed = templates_.Get(*f.text);
    if (!parsed)
      return zindle::Error(fmt::format("baris {}: {} : {}", position, f.name, parsed.error().Message()));
    std::string out;
    // A value returned by Render means failure. Filling goes into `out`, so the field is replaced
    // only once its whole text is ready.
    if (auto problem = parsed->Render(texts_, f.context, out)) {
      return zindle::Error(DescribeFill(*problem, position, f.name));
    }
    *f.text = std::move(out);
  }
  return row;
}

// Type and recipient are copied from `cells`, so "Email" keeps its capital even where
// `filled.type` is "email".
std::vector<Json> FilledCells(const std::vector<Json>& cells, const RowMessage& filled) {
  std::vector<Json> out = FirstFiveCells(cells);
  const std::string* texts[] = {&filled.subject, &filled.body, &filled.attachments};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // A cell without a template stays the value it was (a number stays a number), so the row's
    // journal record, and what it is compared by, are those of today's rows.
    if (2 + i < out.size() && out[2 + i].is_string() &&
        HasTemplate(out[2 + i].get_ref<const std::string&>())) {
      // Index i maps to cell 2 + i: subject to 2, body to 3, attachments to 4. A row of three
      // cells can take only the subject.
      out[2 + i] = *texts[i];
    }
  }
  return out;
}

const std::optional<SendWindow>& Channels::PacedWindow(const Pacing& pacing) const {
  // Static because the function returns a reference, which must outlive the call when no channel
  // is paced.
  static const std::optional<SendWindow> anyHour;
  const std::optional<SendWindow>* window = &anyHour;
  for (const auto& c : channels_) {
    if (c->Paced()) window = &c->Window(pacing);
  }
  return *window;
}

zindle::Status Channels::Add(std::shared_ptr<const Channel> channel, bool emptyType) {
  if (!channel || channel->Types().empty()) return zindle::Error("a channel must send at least one type");
  // All checks precede the first change, so a refused channel leaves the registry as it was.
  for (auto type : channel->Types()) {
    if (Find(type) != nullptr) return zindle::Error(fmt::format("two channels send the type \"{}\"", type));
  }
  // Must run before the move below, which empties `channel`. A later Add with `emptyType` replaces
  // the earlier default.
  if (emptyType) emptyType_ = std::string(channel->Types().front());
  channels_.push_back(std::move(channel));
  return zindle::Ok();
}

// The comparison is exact, hence the need for a lower-case type. The registry keeps ownership of
// the returned channel.
const Channel* Channels::Find(std::string_view type) const {
  for (const auto& c : channels_) {
    const auto types = c->Types();
    if (std::find(types.begin(), types.end(), type) != types.end()) return c.get();
  }
  return nullptr;
}

const Channel* Channels::ByName(std::string_view name) const {
  for (const auto& c : channels_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::vector<std::string> Channels::ReceiptTypes() const {
  std::vector<std::string> out;
  for (const auto& c : channels_) {
    // Begin and end come from two calls of Types(), so a channel must return a view of the same
    // storage each time.
    if (c->Receipts()) out.insert(out.end(), c->Types().begin(), c->Types().end());
  }
  return out;
}

std::string Channels::TypesText() const {
  std::vector<std::string_view> all;
  for (const auto& c : channels_) {
    for (auto t : c->Types()) all.push_back(t);
  }
  // Handles zero and one type first, since the join below needs a last element to set apart: a, b,
  // c become "a, b dan c".
  if (all.size() <= 1) return all.empty() ? "" : std::string(all.front());
  return fmt::format("{} dan {}", fmt::join(all.begin(), all.end() - 1, ", "), all.back());
}

RowMessage Channels::Normalize(const std::vector<Json>& cells) const {
  RowMessage row = GetMessage(cells);
  std::replace(row.attachments.begin(), row.attachments.end(), '\\', '/');
  row.type = AsciiLower(std::move(row.type));
  // If no channel was added with `emptyType`, the default is itself empty and the type stays so.
  if (row.type.empty()) row.type = emptyType_;
  return row;
}

}  // namespace quillmate
