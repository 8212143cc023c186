/*
 * Checks how content types are found from bytes, parsed from text and guessed from file names. Two
 * tests run JSON vector files from a shared directory through the sniffer, one with bytes alone
 * and one with a context, a supplied type and flags. The others use small tables written here for
 * the edge cases: the 512-byte window, markup signatures, parameter handling and suffix matching.
 */
#include "app/mime/mimesniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/mime/mimetype.h"
#include "test_env.h"

namespace quillmate::mimesniff {
namespace {

using nlohmann::json;

// QM_SHARED_DIR must point to the shared test data. If the file can't be opened, the failed check
// names it, and then json::parse throws on the empty input and ends the test.
json loadVectors(const std::string& name) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/mimesniff/" + name);
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in);
}

// Takes a copy because the blanks between byte pairs are erased in place. Bad hex is recorded as a
// failure and yields no bytes, so the loop over the vectors can go on.
zindle::Bytes fromHex(std::string hex) {
  std::erase(hex, ' ');
  auto b = zindle::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? *b : zindle::Bytes{};
}

// Cases where a vector set follows an older revision of the standard; the value is what the
// current one computes.
const std::map<std::pair<std::string, int>, std::string> kOlderRevision = {
    // "Rar " with a blank: the RAR signature is "Rar!", so these bytes are just binary.
    {{"ladybird", 97}, "application/octet-stream"},
    {{"ladybird", 98}, "application/octet-stream"},
};

TEST(MimeSniff, UnknownTypeVectorsFromTheWebPlatformTests) {
  json cases = loadVectors("wpt-unknown-mime-types.json");
  int checked = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    // contains() is false for a JSON value that is not an object, so plain strings are skipped
    // too.
    if (!c.contains("payload")) continue;  // comment records
    auto bytes = fromHex(c["payload"].get<std::string>());
    EXPECT_EQ(DetectContentType(bytes), c["expected_mime_type"].get<std::string>())
        << "case " << i << ": " << c["description"].get<std::string>();
    ++checked;
  }
  // Guards against a vector file whose keys or contents changed: without the count, a loop that
  // skipped every record would still pass.
  EXPECT_EQ(checked, 79);
}

TEST(MimeSniff, ContextVectorsFromABrowserTestTable) {
  const std::map<std::string, Context> contexts = {
      {"none", Context::None},   {"browsing", Context::Browsing},
      {"image", Context::Image}, {"audio_or_video", Context::AudioOrVideo},
      {"font", Context::Font},   {"text_or_binary", Context::TextOrBinary},
  };
  json cases = loadVectors("ladybird-mimesniff-cases.json")["cases"];
  ASSERT_EQ(cases.size(), 150u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    auto bytes = fromHex(c["bytes"].get<std::string>());
    Input in;
    in.header = bytes;
    // at() throws on a context name missing from the map, so a new name in the vectors can't
    // quietly run with a default context.
    in.context = contexts.at(c["context"].get<std::string>());
    // The three optional keys fall back to the defaults: no supplied type is set, noSniff is
    // false, and fromHttp is true just for a scheme of exactly "http".
    if (c.contains("supplied_type")) in.suppliedType = c["supplied_type"].get<std::string>();
    in.noSniff = c.value("no_sniff", false);
    in.fromHttp = c.value("scheme", "") == "http";

    std::string expected = c["expected"].get<std::string>();
    // The key is the vector's zero-based position in the file, so inserting or removing cases
    // before it means the numbers in kOlderRevision must be updated.
    if (auto o = kOlderRevision.find({"ladybird", static_cast<int>(i)}); o != kOlderRevision.end()) {
      expected = o->second;
    }
    std::string got = Compute(in);
    // These vectors compare type and subtype alone, so parameters are dropped from the computed
    // value first.
    if (c["compare"] == "essence") {
      auto parsed = ParseMimeType(got);
      ASSERT_TRUE(parsed.has_value()) << got;
      got = parsed->Essence();
    }
    EXPECT_EQ(got, expected) << "case " << i << " (" << c["group"].get<std::string>() << ", " << c["bytes"]
                             << ")";
  }
}

TEST(MimeSniff, LooksOnlyAtTheFirst512Bytes) {
  std::string text(600, 'a');
  // Index 511 is the 512th byte and the last one looked at. The zero byte goes first to index 599,
  // where it changes nothing, and then to 511, where it turns the result binary.
  text[511] = 'b';
  EXPECT_EQ(DetectContentType(zindle::AsBytes(text)), "text/plain");
  text[600 - 1] = '\0';
  EXPECT_EQ(DetectContentType(zindle::AsBytes(text)), "text/plain") << "binary byte past 512 is not seen";
  text[511] = '\0';
  EXPECT_EQ(DetectContentType(zindle::AsBytes(text)), "application/octet-stream");
}

TEST(MimeSniff, ScriptableTypesOfAttachments) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Tag names match in any case and after leading blanks, but must be followed by a blank or ">".
  // So "<htmlx>" stays plain text, while "<!-->" counts because its last character ends the
  // comment opener. Empty input is reported as text, not as binary.
  const Case cases[] = {
      {"  \n<hTmL lang=id>", "text/html"},
      {"<html", "text/plain"},  // no tag-terminating byte
      {"<htmlx>", "text/plain"},
      {"<!-->", "text/html"},
      {"\t<?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", "text/plain"},  // the PDF signature allows no leading blanks
      {"", "text/plain"},
      {std::string("PK\x03\x04", 4) + "rest", "application/zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(zindle::AsBytes(c.bytes)), c.expected) << c.bytes;
  }
}

TEST(MimeSniff, ParsesAndSerializesMimeTypes) {
  struct Case {
    std::string in;
    std::string out;  // empty: invalid
  };
  // Type and parameter names become lower case while values keep theirs. The first of two equal
  // parameter names wins, and parameters without a value are dropped without making the type
  // invalid. A value with a quote or a blank is written back in quotes, with the inner quote
  // escaped.
  const Case cases[] = {
      {"text/plain", "text/plain"},
      {" Text/HTML ;Charset=UTF-8", "text/html;charset=UTF-8"},
      {"a/b; x=\"q\\\"uo ted\"; y=", "a/b;x=\"q\\\"uo ted\""},
      {"a/b; x=1; x=2", "a/b;x=1"},
      {"a/b;;novalue;z=3", "a/b;z=3"},
      {"text", ""},
      {"/plain", ""},
      {"te xt/plain", ""},
      {"text/", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMimeType(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(m.has_value()) << c.in;
    } else {
      ASSERT_TRUE(m.has_value()) << c.in;
      EXPECT_EQ(m->Serialize(), c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace quillmate::mimesniff

namespace quillmate {
namespace {

TEST(MimeType, ByFileNameSuffix) {
  struct Case {
    std::string name;
    std::string type;
    MediaKind kind;
  };
  // Suffixes match by exact case, so photo.JPG is an unknown type and is handled as a document. A
  // .gif is deliberately typed as video, and .docx and .xlsx share the types of .doc and .xls. An
  // empty name gives an empty type, unlike README, which has no suffix.
  const Case cases[] = {
      {"a/photo.jpeg", "image/jpeg", MediaKind::Image},
      {"photo.jpg", "image/jpeg", MediaKind::Image},
      {"photo.JPG", "application/octet-stream", MediaKind::Document},
      {"x.png", "image/png", MediaKind::Image},
      {"clip.mp4", "video/mp4", MediaKind::Video},
      {"anim.gif", "video/gif", MediaKind::Video},
      {"doc.pdf", "application/pdf", MediaKind::Document},
      {"voice.ogg", "audio/ogg; codecs=opus", MediaKind::Audio},
      {"song.mp3", "audio/mpeg", MediaKind::Audio},
      {"a.doc", "application/msword", MediaKind::Document},
      {"a.docx", "application/msword", MediaKind::Document},
      {"a.xls", "application/vnd.ms-excel", MediaKind::Document},
      {"a.xlsx", "application/vnd.ms-excel", MediaKind::Document},
      {"a.csv", "text/csv", MediaKind::Document},
      {"card.vcf", "text/x-vcard", MediaKind::Document},
      {"README", "application/octet-stream", MediaKind::Document},
      {"", "", MediaKind::Document},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMimeType(c.name), c.type) << c.name;
    // The kind is worked out from the type string, not from the name, so changing a type in the
    // mapping can also change how the file is classed.
    EXPECT_EQ(MediaKindOf(GetMimeType(c.name)), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace quillmate
