// Filling the messages of a 10,000-row sheet whose body names 20 columns, each row carrying its
// own copy of the body (as a sheet does): every row finds its template among those already read
// and fills it. The counter "per_placeholder" is the time per filled placeholder; the goal is at
// most 5 us, so that filling never is the slow part of a run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "app/template/template.h"

namespace quillmate {
namespace {

constexpr int kRows = 10000;
constexpr int kVariables = 20;

struct Sheet {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;  // type, recipient, subject, body, attachments, variables
};

Sheet makeSheet() {
  Sheet s;
  s.headings = {"Tipe", "Penerima", "Subjek", "Isi", "Lampiran"};
  std::string body = "<p>Yth. Bapak/Ibu,</p>";
  for (int v = 0; v < kVariables; ++v) {
    s.headings.push_back(fmt::format("Kolom Data {}", v));
    body += fmt::format("<p>Data {}: <b>{{{{ kolom data {} }}}}</b></p>", v, v);
  }
  for (int r = 0; r < kRows; ++r) {
    std::vector<std::string> row{"email", fmt::format("orang{}@contoh.id", r), "Data {{Kolom Data 0}}", body,
                                 ""};
    for (int v = 0; v < kVariables; ++v) row.push_back(fmt::format("nilai <{}> baris {} & seterusnya", v, r));
    s.rows.push_back(std::move(row));
  }
  return s;
}

void BM_FillSheet(benchmark::State& state, FillContext context) {
  const Sheet sheet = makeSheet();
  std::string out;
  std::int64_t placeholders = 0;
  for (auto _ : state) {
    // A run reads its templates afresh.
    TemplateSet set(std::make_shared<const Headings>(sheet.headings));
    for (const auto& row : sheet.rows) {
      const auto& t = set.Get(row[3]);
      if (!t) {
        state.SkipWithError("template not read");
        return;
      }
      out.clear();
      if (t->Render(row, context, out)) {
        state.SkipWithError("row not filled");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
    placeholders += std::int64_t{kRows} * kVariables;
  }
  state.counters["per_placeholder"] = benchmark::Counter(
      static_cast<double>(placeholders), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_FillSheet, html, FillContext::Html)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FillSheet, text, FillContext::Text)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmate
