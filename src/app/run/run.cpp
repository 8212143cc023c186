#include "app/run/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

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
    case Json::value_t::number_unsigned:
      return std::to_string(cell.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double v = cell.get<double>();
      // Whole numbers up to 2^53 are exact as integers; a phone number stored as a number must
      // not come out as "6.28123456789e+12".
      if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
        return std::to_string(static_cast<std::int64_t>(v));
      }
      return fmt::format("{}", v);
    }
    default:
      return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

RowMessage GetMessage(const std::vector<Json>& row) {
  RowMessage m;
  std::string* fields[] = {&m.type, &m.recipient, &m.subject, &m.body, &m.attachments};
  for (std::size_t i = 0; i < std::size(fields) && i < row.size(); ++i) *fields[i] = CellText(row[i]);
  return m;
}

SendRun::SendRun(RowSenders senders, std::shared_ptr<zindle::Clock> clock)
    : senders_(std::move(senders)), clock_(std::move(clock)) {}

void SendRun::Install(App& app) {
  app.HandleCommand("send", [this](Msg& M) { (*this)(M); });
}

std::pair<std::string, std::string> SendRun::sendRow(Msg& M, const std::vector<Json>& cells) {
  RowMessage row = GetMessage(cells);
  std::replace(row.attachments.begin(), row.attachments.end(), '\\', '/');
  std::transform(row.type.begin(), row.type.end(), row.type.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  if (row.type.empty()) row.type = "whatsapp";
  const std::string lead = fmt::format("Mengirim {} ke {}", row.type, row.recipient);

  zindle::Status sent = zindle::Ok();
  try {
    if (row.type == "email") {
      std::optional<Token> token;
      Gmail sender;
      {
        auto lock = M.Lock();
        token = M.Token;
        if (M.Gmail) sender = *M.Gmail;
      }
      sent = senders_.email(row, token, sender);
    } else if (row.type == "whatsapp" || row.type == "whatsapp.group" || row.type == "chat") {
      (void)zindle::SleepFor(*clock_, kWhatsappPause);
      sent = senders_.whatsapp(row);
    } else {
      return {"error",
              fmt::format("{} gagal : saat ini tipe {} tidak didukung, tipe yang didukung hanya email, "
                          "whatsapp dan whatsapp.group",
                          lead, row.type)};
    }
  } catch (const std::exception& e) {
    // A row that breaks its sender is that row's failure; the run and the page's busy button must
    // still reach "finished".
    sent = zindle::Error(e.what());
  }
  if (!sent) return {"error", fmt::format("{} gagal : {}", lead, sent.error().Message())};
  return {"sending", lead + " berhasil"};
}

void SendRun::operator()(Msg& M) {
  // The rows as they stand now: a fetch during the run replaces the record's rows, not these.
  std::vector<std::vector<Json>> rows;
  {
    auto lock = M.Lock();
    if (M.Sheet) rows = M.Sheet->Values;
  }
  for (const auto& cells : rows) {
    auto [status, message] = sendRow(M, cells);
    auto lock = M.Lock();
    M.Status = std::move(status);
    M.Message = std::move(message);
    M.Notify();
  }
  auto lock = M.Lock();
  M.Status = "finished";
  M.Message = rows.empty() ? "Spreadsheet is empty" : "finished";
  M.IsProcessing = false;
  M.Notify();
}

}  // namespace quillmate
