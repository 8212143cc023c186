// Templates filled from a row's own cells: how headings match, how placeholders read, how a value
// is written into each place, and what a row that cannot be filled says.
#include "app/template/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmate {
namespace {

using Kind = FillProblem::Kind;

struct Filled {
  std::string text;
  std::optional<FillProblem> problem;
};

// Runs both stages: Parse reads the template against the headings, then Render fills it from one
// row. A syntax error fails the test here, while a row that can't be filled comes back in problem
// for the caller to judge.
Filled fill(std::string_view text, const Headings& headings, const std::vector<std::string>& cells,
            FillContext context = FillContext::Text) {
  auto t = MessageTemplate::Parse(text, headings);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().Message());
  // An empty Filled carries no problem and would look like a success, so it is the EXPECT above
  // that marks the test as failed.
  if (!t) return {};
  Filled f;
  f.problem = t->Render(cells, context, f.text);
  return f;
}

// Two headings match when their keys are equal. The key drops blanks at both ends and turns each
// run of blanks inside into one space, so the tab, line break and final newline around "Nama" and
// "Lengkap" leave "nama lengkap".
TEST(HeadingKey, IgnoresCaseAndBlanks) {
  struct Case {
    std::string in, key;
  };
  // A \x escape takes in every hex digit that follows it, so a letter from A to F right after one
  // of these bytes would change the byte; such a case needs a split literal.
  const Case cases[] = {
      {"Nama", "nama"},
      {"  NAMA  ", "nama"},
      {"Nama   Lengkap", "nama lengkap"},
      {"\tNama\r\nLengkap\n", "nama lengkap"},
      {"Nama\xC2\xA0Lengkap", "nama lengkap"},  // a no-break space pasted from a web page
      {"\xC2\xA0Kota\xC2\xA0", "kota"},
      {"\xEF\xBB\xBFTipe", "tipe"},  // a byte-order mark before a file's first heading
      {"\xC3\x9CMIT \xC4\xB0ZIN", "\xC3\x9Cmit \xC4\xB0zin"},  // only A-Z folds
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadingKey(c.in), c.key) << "[" << c.in << "]";
}

TEST(Template, FillsPlaceholdersFromTheRow) {
  const std::vector<std::string> heads{"Tipe",     "Penerima",        "Subjek", "Isi",
                                       "Lampiran", " Nama  Lengkap ", "KOTA",   "Nilai"};
  const Headings h(heads);
  // Cells belong to headings by position: index 5 is the full name, index 6 the city, and index 7
  // is left empty for the cases that need a default.
  const std::vector<std::string> row{"email", "a@b.c", "", "", "", "Budi Santoso", "Bandung", ""};
  struct Case {
    std::string text, want;
  };
  // Three closing braces read differently with and without a default. In "{{Nilai|{a}}}" the last
  // two close and the first belongs to the default, giving "{a}"; in "{{Kota}}}" the first two
  // close and the third is plain text, giving "Bandung}".
  const Case cases[] = {
      {"Halo {{Nama Lengkap}}", "Halo Budi Santoso"},
      {"Halo {{ nama   lengkap }} dari {{kota}}", "Halo Budi Santoso dari Bandung"},
      {"{{Kota}}{{Kota}}", "BandungBandung"},
      {"{{Nilai|belum ada}}", "belum ada"},
      {"{{Nilai|a|b}}", "a|b"},          // only the first bar ends the heading
      {"{{Nilai|{a}}}", "{a}"},          // a default may end in a brace
      {"{{Nilai|x}y}}", "x}y"},          // and hold one
      {"{{Kota|cadangan}}", "Bandung"},  // the default only stands in for an empty cell
      {"{{Nilai|}}", ""},                // an empty default says empty is fine
      {"tanpa placeholder", "tanpa placeholder"},
      {"{{{{Nama Lengkap}}", "{{Nama Lengkap}}"},  // "{{{{" is the way to write "{{"
      {"a }} b { c", "a }} b { c"},
      {"{{Kota}}}", "Bandung}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto f = fill(c.text, h, row);
    // The streamed part runs only when the check fails, which is when f.problem holds something to
    // describe.
    EXPECT_FALSE(f.problem) << c.text << ": " << DescribeFill(*f.problem, 1, "isi");
    EXPECT_EQ(f.text, c.want) << c.text;
  }
}

TEST(Template, ValuesAreNeverReadAsTemplates) {
  const std::vector<std::string> heads{"Nama", "Catatan"};
  const Headings h(heads);
  struct Case {
    std::string value;
    FillContext context;
    std::string want;
  };
  // Html context turns < > & and both quotes into entities, but a line break becomes a real <br>
  // tag that must not be escaped itself. "\r\n" counts as one break, so three lines give two tags.
  const Case cases[] = {
      {"{{Nama}}", FillContext::Text, "[{{Nama}}]"},
      {"<script>alert(1)</script>", FillContext::Text, "[<script>alert(1)</script>]"},
      {"<script>alert('x')&\"</script>", FillContext::Html,
       "[&lt;script&gt;alert(&#39;x&#39;)&amp;&quot;&lt;/script&gt;]"},
      {"baris satu\nbaris dua", FillContext::Text, "[baris satu\nbaris dua]"},
      {"baris satu\r\nbaris dua\ntiga", FillContext::Html, "[baris satu<br>baris dua<br>tiga]"},
      {"Selamat \xF0\x9F\x8E\x89\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", FillContext::Html,
       "[Selamat \xF0\x9F\x8E\x89\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD]"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", FillContext::Text,
       "[\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85]"},
      {"{{Nama}}", FillContext::Html, "[{{Nama}}]"},
  };
  for (const auto& c : cases) {
    // Nama holds "x", so a value of "{{Nama}}" that was read again as a template would show up as
    // "[x]" instead of staying as it is.
    const std::vector<std::string> row{"x", c.value};
    auto f = fill("[{{Catatan}}]", h, row, c.context);
    EXPECT_FALSE(f.problem) << c.value;
    EXPECT_EQ(f.text, c.want) << c.value;
  }
}

TEST(Template, AttachmentNamesStayInTheirFolder) {
  const std::vector<std::string> heads{"Berkas"};
  const Headings h(heads);
  struct Case {
    std::string value;
    bool ok;
  };
  // ".." is refused even inside a name, as in "a..b", while single dots pass, as in "Rp1.000.pdf".
  // The NUL case needs its length of 3, since a string built from the bare literal would end at
  // "a" and be an ordinary name.
  const Case cases[] = {
      {"sertifikat budi.pdf", true},
      {"Rp1.000.pdf", true},
      {"../rahasia", false},
      {"..", false},
      {".", false},
      {"a..b", false},
      {"sub/a.pdf", false},
      {"/etc/passwd", false},
      {"C:\\Windows\\a.pdf", false},
      {"a.pdf,b.pdf", false},  // would add a second attachment
      {"a\nb.pdf", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> row{c.value};
    // The template has a slash of its own and still fills: the file name rule applies to what goes
    // into the placeholder, not to the fixed text around it.
    auto f = fill("lampiran/{{Berkas}}", h, row, FillContext::FileName);
    if (c.ok) {
      EXPECT_FALSE(f.problem) << c.value;
      EXPECT_EQ(f.text, "lampiran/" + c.value);
    } else {
      ASSERT_TRUE(f.problem) << c.value;
      EXPECT_EQ(f.problem->kind, Kind::BadFileName) << c.value;
      EXPECT_EQ(f.problem->heading, "Berkas");
    }
    // The same value in a text is only text.
    EXPECT_FALSE(fill("{{Berkas}}", h, row, FillContext::Text).problem) << c.value;
  }
  // A default goes by the same rule.
  const std::vector<std::string> empty{""};
  // The empty cell brings the default "../x" into use, which then meets the same check as a cell's
  // value.
  auto f = fill("{{Berkas|../x}}", h, empty, FillContext::FileName);
  ASSERT_TRUE(f.problem);
  EXPECT_EQ(f.problem->kind, Kind::BadFileName);
}

// Parse accepts these templates, as an unknown heading or an empty cell is a problem of filling
// and is reported by Render. The heading in the problem is trimmed, so "{{ Kota }}" reports
// "Kota".
TEST(Template, RowsThatCannotBeFilled) {
  const std::vector<std::string> heads{"Nama", "Kota"};
  const Headings h(heads);
  struct Case {
    std::string text;
    std::vector<std::string> row;
    FillProblem want;
  };
  const Case cases[] = {
      {"Halo {{Nama}} {{Umur}}", {"Budi", "Bandung"}, {Kind::UnknownHeading, "Umur", ""}},
      {"{{Umur|20}}", {"Budi"}, {Kind::UnknownHeading, "Umur", ""}},  // a default does not excuse a typo
      {"Halo {{ Kota }}", {"Budi", ""}, {Kind::EmptyCell, "Kota", ""}},
      {"Halo {{Kota}}", {"Budi", "  "}, {Kind::EmptyCell, "Kota", ""}},  // blanks only
      {"Halo {{Kota}}", {"Budi"}, {Kind::EmptyCell, "Kota", ""}},        // a row shorter than the headings
  };
  for (const auto& c : cases) {
    auto f = fill(c.text, h, c.row);
    ASSERT_TRUE(f.problem) << c.text;
    // The whole problem is compared, so the third field must be empty for these kinds; a bad file
    // name is the kind that puts its reason there.
    EXPECT_EQ(*f.problem, c.want) << c.text;
  }
  // Cells past the heading row name nothing; the placeholders of the headings still fill.
  auto wide = fill("{{Nama}} {{Kota}}", h, {"Budi", "Bandung", "lebih", "lagi"});
  EXPECT_FALSE(wide.problem);
  EXPECT_EQ(wide.text, "Budi Bandung");
}

TEST(Template, NoHeadingRow) {
  // The text given to None is the reason for the lack of headings. DescribeFill below gets no
  // Headings, only the problem, so the reason has to travel inside it to end up in the message.
  const Headings none = Headings::None("rentang mulai di baris 1, jadi tidak ada baris judul");
  // A default doesn't help without headings: it covers an empty cell, and here no column can be
  // found at all.
  auto f = fill("Halo {{Nama|kawan}}", none, {"Budi"});
  ASSERT_TRUE(f.problem);
  EXPECT_EQ(f.problem->kind, Kind::NoHeadings);
  EXPECT_EQ(
      DescribeFill(*f.problem, 4, "isi pesan"),
      "baris 4: isi pesan memakai {{Nama}}, tetapi rentang mulai di baris 1, jadi tidak ada baris judul");
  // A text without placeholders needs no headings.
  auto plain = fill("Halo {{{{ semua", none, {});
  // The escape is still read when there are no headings, so "{{{{" comes out as "{{" here too.
  EXPECT_FALSE(plain.problem);
  EXPECT_EQ(plain.text, "Halo {{ semua");
}

// Errors in the template's own syntax come from Parse, before any row is seen. The message quotes
// from the opening braces onward, so "Halo {{Nama" is reported as "{{Nama".
TEST(Template, BrokenTemplatesAreRefusedWhenRead) {
  const std::vector<std::string> heads{"Nama"};
  const Headings h(heads);
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"Halo {{Nama", "\"{{\" tanpa \"}}\" penutup: {{Nama; tulis {{{{ untuk \"{{\" biasa"},
      {"Halo {{}}", "{{}} tidak menyebut judul kolom"},
      {"Halo {{  |kawan}}", "{{  |kawan}} tidak menyebut judul kolom"},
      {"{{a {{Nama}}", "\"{{\" di dalam {{a {{Nama}}; tulis {{{{ untuk \"{{\" biasa"},
  };
  for (const auto& c : cases) {
    auto t = MessageTemplate::Parse(c.text, h);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.message);
  }
}

// Find gives an index counted from the start of the range, while the warnings name sheet columns,
// which adds the offset. With offset 1, index 0 is column B and index 3 is column E.
TEST(Headings, LeftmostOfSharedHeadingsWinsWithAWarning) {
  const std::vector<std::string> heads{"Nama", "", "nama ", "Kota", "NAMA", "Kota"};
  const Headings h(heads, 1);  // the range starts in column B
  EXPECT_EQ(h.Find("Nama"), 0u);
  EXPECT_EQ(h.Find("kota"), 3u);
  // The blank heading at index 1 can't be looked up, so its column is out of reach for
  // placeholders.
  EXPECT_EQ(h.Find(""), std::nullopt);
  ASSERT_EQ(h.Warnings().size(), 2u);
  // The order of the warnings is part of the check: Kota comes before Nama, although Nama's first
  // column is further left.
  EXPECT_EQ(h.Warnings()[0],
            "Judul kolom \"Kota\" dipakai oleh kolom E, G; {{Kota}} memakai kolom E (yang paling kiri)");
  EXPECT_EQ(h.Warnings()[1],
            "Judul kolom \"Nama\" dipakai oleh kolom B, D, F; {{Nama}} memakai kolom B (yang paling kiri)");
  // The three Nama columns hold different words, so the result shows which one was read: "kiri"
  // comes from index 0.
  auto f = fill("{{nama}}", h, {"kiri", "", "tengah", "", "kanan"});
  EXPECT_EQ(f.text, "kiri");
}

// The row number and the field's name are passed in by the caller, as a FillProblem knows neither.
// The file name message leaves the field out and puts the problem's third text in brackets
// instead.
TEST(DescribeFill, NamesTheRowTheFieldAndTheHeading) {
  struct Case {
    FillProblem p;
    std::string want;
  };
  const Case cases[] = {
      {{Kind::UnknownHeading, "Umur", ""},
       "baris 7: subjek memakai {{Umur}}, tetapi tidak ada kolom berjudul \"Umur\" di baris judul"},
      {{Kind::EmptyCell, "Kota", ""},
       "baris 7: kolom \"Kota\" kosong, padahal subjek memakai {{Kota}}; isi selnya atau beri teks pengganti "
       "seperti {{Kota|...}}"},
      {{Kind::BadFileName, "Berkas", "berisi pemisah folder / atau \\"},
       "baris 7: nilai kolom \"Berkas\" tidak dapat dipakai sebagai nama file lampiran (berisi pemisah "
       "folder / "
       "atau \\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFill(c.p, 7, "subjek"), c.want);
}

// Get keeps the parse result for each text and returns a reference to it. Equal addresses for a
// and b show that the second call found the stored result.
TEST(TemplateSet, ReadsEachTextOnce) {
  auto h = std::make_shared<const Headings>(std::vector<std::string>{"Nama"});
  TemplateSet set(h);
  const auto& a = set.Get("Halo {{Nama}}");
  // A separate string with the same characters shows that the lookup goes by content and not by
  // where the text is stored.
  const auto& b = set.Get(std::string("Halo {{Nama}}"));
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &set.Get("Hai {{Nama}}"));
  // A broken template also comes back as a result, one that holds an error, so callers must check
  // it before they render.
  EXPECT_FALSE(set.Get("{{Nama").has_value());
}

}  // namespace
}  // namespace quillmate
