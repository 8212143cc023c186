// A CSV file from the user's disk. Whatever it holds, the parser ends with records or a clear
// error, never invents bytes, and the records written back out with proper quoting read in
// again as the very same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/csv.h"

namespace {

using quillmate::rows::ParseCSV;
using Records = std::vector<std::vector<std::string>>;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "CSV parser broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// A ";" is quoted in a "," file too, or the first record could make it the separator; the ";"
// file states its separator on a "sep=" line instead.
bool needsQuotes(std::string_view field, char sep) {
  return field.find_first_of(std::string{sep, ';', '"', '\r', '\n'}) != std::string_view::npos;
}

// Quotes only what has to be quoted, so unquoted fields are read back too. A lone empty field
// is quoted to tell it from an empty line; in the "," file the very first field is quoted when
// it could pass for a byte-order mark or a "sep=" line.
std::string encode(const Records& records, char sep) {
  std::string out = sep == ';' ? "sep=;\r\n" : "";
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& record = records[r];
    for (std::size_t i = 0; i < record.size(); ++i) {
      const std::string& f = record[i];
      bool quote = needsQuotes(f, sep) || (record.size() == 1 && f.empty());
      if (sep == ',' && r == 0 && i == 0 && !f.empty()) {
        quote = quote || f[0] == '\xEF' || f[0] == 's' || f[0] == 'S';
      }
      if (i > 0) out.push_back(sep);
      if (!quote) {
        out += f;
        continue;
      }
      out.push_back('"');
      for (char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out += "\r\n";
  }
  return out;
}

void roundTrip(const Records& records, char sep, std::string_view input) {
  const std::string text = encode(records, sep);
  auto again = ParseCSV(text);
  if (!again) fail("written records do not parse", input);
  if (*again != records)
    fail(sep == ',' ? "records change through a ',' file" : "records change through a ';' file", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    auto got = ParseCSV(input);
    if (!got) {
      if (got.error().Message().rfind("Berkas ", 0) != 0) fail("an error without a clear text", input);
      return 0;
    }
    const Records& records = *got;

    std::size_t bytes = 0;
    for (const auto& record : records) {
      for (const auto& f : record) bytes += f.size();
    }
    if (bytes > size) fail("more field bytes than the input has", input);

    roundTrip(records, ',', input);
    roundTrip(records, ';', input);

    // A line break after the last record adds no record.
    std::string_view body = input.starts_with("\xEF\xBB\xBF") ? input.substr(3) : input;
    if (!body.empty() && body.back() != '\r' && body.back() != '\n') {
      auto ended = ParseCSV(std::string(input) + "\n");
      if (!ended || *ended != records) fail("a final line break changes the records", input);
    }
    // A byte-order mark in front changes nothing.
    if (!input.starts_with("\xEF\xBB\xBF")) {
      auto marked = ParseCSV("\xEF\xBB\xBF" + std::string(input));
      if (!marked || *marked != records) fail("a byte-order mark changes the records", input);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception out of the CSV parser: %s\n", e.what());
    std::abort();
  }
  return 0;
}
