// An Excel file from the user's disk. The first byte picks what the rest is: the whole file, or
// one XML part (the sheet, the shared texts, the styles, the workbook) of an otherwise valid
// workbook packed in memory, so the XML readers are reached without the fuzzer building a zip.
// Whatever the bytes, the read ends in rows shaped like the values answer or in an error text.
#include <zip.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rows/xlsx.h"

namespace {

using quillmate::Json;
using quillmate::rows::CellRange;
using quillmate::rows::ReadXLSX;
using quillmate::rows::XlsxLimits;

const char* const kRootRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";
const char* const kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/><sheet name="My Sheet" sheetId="2" r:id="rId2"/></sheets></workbook>)";
// The Ids tie to the r:id values in the workbook part. One sheet target is relative to xl/ and the
// other is absolute from the package root, so both ways of resolving a target are exercised.
const char* const kWorkbookRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";
// Cells refer to these by position: index 0 is "email", and index 1 is split into two runs that
// together read "Halo dunia", the first keeping its trailing blank.
const char* const kShared =
    R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<si><t>email</t></si><si><r><t xml:space="preserve">Halo </t></r><r><t>dunia</t></r></si></sst>)";
// A cell's s attribute is a zero-based position in cellXfs, not a format id: s="2" picks the third
// xf, whose id 164 is declared in numFmts. Ids 14 and 46 have no numFmt here because they are
// built in.
const char* const kStyles =
    R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts><numFmt numFmtId="164" formatCode="dd/mm/yyyy h:mm"/></numFmts>)"
    R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="46"/></cellXfs></styleSheet>)";
// The first row gives every cell a reference. The second gives none, so its cells get their places
// from their order alone, and the bare c element still takes up column B.
const char* const kSheet =
    R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
    R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" s="1"><v>46371</v></c>)"
    R"(<c r="D1" s="2"><v>46371.5</v></c><c r="E1" t="b"><v>1</v></c></row>)"
    R"(<row><c t="inlineStr"><is><t>x</t></is></c><c/><c t="str"><v>y</v></c><c s="3"><v>1.5</v></c></row>)"
    R"(</sheetData></worksheet>)";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "xlsx read broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// A workbook of the fixed parts, part `replaced` (if any) holding `payload` instead.
zindle::Bytes workbook(int replaced, std::string_view payload) {
  // The entries are views, not copies. The payload and the constants must stay alive until
  // zip_close has read them.
  std::pair<const char*, std::string_view> parts[] = {
      {"_rels/.rels", kRootRels},
      {"xl/workbook.xml", kWorkbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/sharedStrings.xml", kShared},
      {"xl/styles.xml", kStyles},
      {"xl/worksheets/sheet1.xml", kSheet},
      {"xl/worksheets/sheet2.xml", kSheet},
  };
  // These indexes depend on the order of the table above, so moving an entry means changing them
  // too. Only sheet1 is ever replaced; sheet2 keeps the valid sheet in every mode.
  if (replaced == 1) parts[5].second = payload;
  if (replaced == 2) parts[3].second = payload;
  if (replaced == 3) parts[4].second = payload;
  if (replaced == 4) parts[1].second = payload;

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (mem == nullptr) fail("zip_source_buffer_create", "");
  // The archive takes over one reference to the source and drops it on zip_close. This extra one
  // keeps the finished bytes readable afterwards, and the zip_source_free at the end releases it.
  zip_source_keep(mem);
  zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  if (z == nullptr) fail("zip_open_from_source", zip_error_strerror(&err));
  for (const auto& [name, data] : parts) {
    // The last argument, 0, tells libzip not to free the data, which it also does not copy.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // Once added, the source belongs to the archive, so it is not freed here. A null source takes
    // the same failure path through -1.
    const zip_int64_t idx = src ? zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) fail("zip_file_add", zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // The archive is really written here, into the memory source; until now the parts were only
  // registered.
  if (zip_close(z) != 0) fail("zip_close", zip_strerror(z));
  zindle::Bytes out;
  if (zip_source_open(mem) == 0) {
    zip_source_seek(mem, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(mem);
    zip_source_seek(mem, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size));
    if (zip_source_read(mem, out.data(), out.size()) != size) fail("zip_source_read", "");
    zip_source_close(mem);
  }
  zip_source_free(mem);
  zip_error_fini(&err);
  return out;
}

// Accepts either outcome, an error with a text or rows, and holds the rows to the shape and limits
// the caller asked for.
void check(zindle::ByteView file, const CellRange& range, const XlsxLimits& limits) {
  auto rows = ReadXLSX(file, range, limits);
  if (!rows) {
    if (rows.error().Message().empty()) fail("an error without a text", "");
    return;
  }
  std::size_t cells = 0;
  for (const auto& row : *rows) {
    cells += row.size();
    // A lastCol of 0 means no right edge, so there is no width to check. For A2:E the bound is 5 -
    // 1 + 1 = 5 cells.
    if (range.lastCol != 0 && row.size() > static_cast<std::size_t>(range.lastCol - range.firstCol + 1)) {
      fail("a row wider than the range", Json(row).dump());
    }
    // An empty row between filled ones is allowed, and back() must not be called on it, hence the
    // first test.
    if (!row.empty() && quillmate::rows::IsEmptyCell(row.back()))
      fail("a row ends in an empty cell", Json(row).dump());
    for (const auto& cell : row) {
      if (!cell.is_string() && !cell.is_number() && !cell.is_boolean())
        fail("a cell of another type", cell.dump());
      // JSON has no NaN or infinity, and dump() would write them as null. Integers are always
      // finite, so only floats are tested.
      if (cell.is_number_float() && !std::isfinite(cell.get<double>()))
        fail("a number that is none", cell.dump());
    }
  }
  if (!rows->empty() && rows->back().empty()) fail("the rows end in an empty row", "");
  // Each row counts as one on top of its cells, so long runs of empty rows are bounded too: rows
  // of 5, 0 and 2 cells count as 7 + 3 = 10.
  if (cells + rows->size() > limits.maxCells) fail("more cells than the limit", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Mode 0 takes the payload as the whole file, and 1 to 4 name the part to replace: a first byte
  // of 7 gives 7 % 5 = 2, the shared texts.
  const int mode = data[0] % 5;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  // Smaller than the defaults, so a far cell costs the fuzzer little time; the logic is the same.
  XlsxLimits limits;
  limits.maxPartBytes = 4 << 20;
  limits.maxCells = 100000;
  limits.maxTextBytes = 4 << 20;
  try {
    // Both reads below only view these bytes, so the buffer has to outlive them.
    const zindle::Bytes file =
        mode == 0 ? zindle::Bytes(payload.begin(), payload.end()) : workbook(mode, payload);
    check(file, CellRange{"", 1, 2, 5, 0}, limits);  // the page's "A2:E"
    // This range has no last column or row, and its sheet is the one reached through the absolute
    // target.
    check(file, CellRange{"My Sheet", 1, 1, 0, 0}, limits);
  } catch (const std::exception& e) {
    // Failures must come back as an error value, so any exception that gets out counts as a
    // finding.
    fail("exception", e.what());
  }
  return 0;
}
