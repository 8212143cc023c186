#include "app/web/msg.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/json_limit.h"
#include "app/web/app.h"
#include "recording_page.h"

namespace quillmate {
namespace {

// The session record as the program holds it before a frame arrives.
void populate(Msg& m) {
  m.Token = Token{"secret-access", "Bearer", "secret-refresh", "2026-01-01T00:00:00Z"};
  m.Sheet = Sheet{"sid", "Sheet1!A2:E", {{"email", "a@b.c"}, {"whatsapp", "08123", 7}}};
  m.Gmail = Gmail{"42", "Budi", "budi@example.com"};
  m.Phone = "628123";
  m.Status = "get_whatsapp_qr_code";
  m.Message = "halo";
}

struct EncodeCase {
  const char* name;
  std::function<void(Msg&)> setup;
  std::string want;
};

TEST(MsgEncode, KeyOrderAndOmittedFields) {
  const EncodeCase cases[] = {
      {"fresh install",
       [](Msg& m) {
         m.Sheet.emplace();
         m.Gmail.emplace();
         m.Status = "connected";
       },
       R"({"sheet":{},"gmail":{},"status":"connected"})"},
      {"nothing at all", [](Msg&) {}, "{}"},
      {"every field, token left out",
       [](Msg& m) {
         populate(m);
         m.IsProcessing = true;
       },
       R"({"sheet":{"id":"sid","range":"Sheet1!A2:E"},)"
       R"("gmail":{"id":"42","name":"Budi","email":"budi@example.com"},"phone":"628123",)"
       R"("status":"get_whatsapp_qr_code","message":"halo","is_processing":true})"},
      {"partial nested records",
       [](Msg& m) {
         m.Sheet = Sheet{"", "R", {}};
         m.Gmail = Gmail{"", "", "x@y.z"};
         m.Message = "<b>markup</b> \"quoted\"";
       },
       R"({"sheet":{"range":"R"},"gmail":{"email":"x@y.z"},"message":"<b>markup</b> \"quoted\""})"},
      {"invalid UTF-8 from outside is replaced", [](Msg& m) { m.Message = "a\xff"; },
       "{\"message\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m;
    c.setup(m);
    EXPECT_EQ(m.Encode(), c.want);
  }
  // The rows travel only when asked for: with the fetch and the greeting, not every report.
  Msg m;
  populate(m);
  EXPECT_EQ(Json::parse(m.Encode(true))["sheet"]["values"],
            Json::parse(R"([["email","a@b.c"],["whatsapp","08123",7]])"));
}

// A report told apart from the record: it carries its own status, message and keys, and a page
// that connects later is greeted with the record as it was.
TEST(MsgTell, AReportLeavesTheRecordAsItWas) {
  auto page = std::make_shared<testing::RecordingPage>();
  Msg m;
  m.Conn = page;
  m.Status = "sending";
  m.Message = "Mengirim whatsapp ke 0812 berhasil";
  m.Tell("deliveries", "", Json{{"deliveries", {{"run_id", 3}}}});
  m.Notify();
  const auto frames = page->Texts();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"status":"deliveries","deliveries":{"run_id":3}})");
  EXPECT_EQ(frames[1], R"({"status":"sending","message":"Mengirim whatsapp ke 0812 berhasil"})");
}

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct DecodeCase {
  const char* name;
  std::string frame;
  bool ok;
  std::function<void(Msg&)> want;  // applied to populate()'s record to give the expected record
};

TEST(MsgDecode, MergesOnlyWhatIsPresent) {
  const DecodeCase cases[] = {
      {"status only", R"({"status":"send"})", true, [](Msg& m) { m.Status = "send"; }},
      {"sheet merges id and range, rows stay",
       R"({"sheet":{"id":"new","range":"B1:C"},"status":"get_sheet_data"})", true,
       [](Msg& m) {
         m.Sheet->ID = "new";
         m.Sheet->Range = "B1:C";
         m.Status = "get_sheet_data";
       }},
      {"values replace the rows", R"({"sheet":{"values":[["x"],null]}})", true,
       [](Msg& m) {
         m.Sheet->Values = {{"x"}, {}};
       }},
      {"wrong-typed keys skipped, others apply",
       R"({"status":5,"message":"m","phone":["p"],"gmail":"g","sheet":{"id":1,"range":"R","values":[1]}})",
       true,
       [](Msg& m) {
         m.Message = "m";
         m.Sheet->Range = "R";
       }},
      {"null text keeps, null record clears", R"({"status":null,"gmail":null})", true,
       [](Msg& m) { m.Gmail.reset(); }},
      {"gmail merges", R"({"gmail":{"email":"lain@example.com"}})", true,
       [](Msg& m) { m.Gmail->Email = "lain@example.com"; }},
      {"token and is_processing are not taken from a page",
       R"({"token":{"access_token":"evil"},"is_processing":true})", true, [](Msg&) {}},
      {"not JSON", R"({"status":"send")", false, [](Msg&) {}},
      {"JSON but no object", R"(["status","send"])", false, [](Msg&) {}},
      {"empty frame", "", false, [](Msg&) {}},
      {"unknown keys ignored", R"({"what":1})", true, [](Msg&) {}},
      {"cells nested a few levels apply", R"({"sheet":{"values":[[)" + nested(40) + "]]}}", true,
       [](Msg& m) { m.Sheet->Values = {{Json::parse(nested(40))}}; }},
      // The record's own three levels and the row count towards the limit.
      {"cells nested to the limit apply", R"({"sheet":{"values":[[)" + nested(60) + "]]}}", true,
       [](Msg& m) { m.Sheet->Values = {{Json::parse(nested(60))}}; }},
      {"one level beyond the limit is refused",
       R"({"status":"send","sheet":{"values":[[)" + nested(61) + "]]}}", false, [](Msg&) {}},
      {"nesting deep enough to exhaust the stack is refused",
       R"({"status":"send","sheet":{"values":[[)" + nested(1'000'000) + "]]}}", false, [](Msg&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg got;
    populate(got);
    EXPECT_EQ(got.Decode(c.frame), c.ok);
    Msg want;
    populate(want);
    c.want(want);
    EXPECT_EQ(got.Encode(), want.Encode());
    EXPECT_EQ(got.Token, want.Token);
    EXPECT_EQ(got.IsProcessing, want.IsProcessing);
  }
}

// Both JSON flavours the program reads obey the one limit, and a value built in memory is measured
// the same way a text is.
template <class J>
class JsonLimit : public ::testing::Test {};
using JsonFlavours = ::testing::Types<nlohmann::json, nlohmann::ordered_json>;
TYPED_TEST_SUITE(JsonLimit, JsonFlavours);

// `depth` arrays, one inside the other, built without recursing.
template <class J>
J built(std::size_t depth) {
  J j = J::array();
  for (std::size_t i = 1; i < depth; ++i) {
    J outer = J::array();
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

TYPED_TEST(JsonLimit, DepthUpToTheLimitIsReadAndBeyondIsRefused) {
  using J = TypeParam;
  const struct {
    std::size_t depth;
    bool ok;
  } cases[] = {{1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {1'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    auto j = ParseJsonLimited<J>(nested(c.depth));
    EXPECT_EQ(j.has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ(j->dump(), nested(c.depth));
      EXPECT_TRUE(WithinJsonDepth(*j));
    } else {
      ASSERT_FALSE(j.has_value());
      EXPECT_TRUE(is(j.error(), ErrJsonTooDeep));
      EXPECT_EQ(j.error().Message(), "JSON nested too deeply");
    }
    EXPECT_EQ(WithinJsonDepth(built<J>(c.depth)), c.ok);
  }
  // Objects count as arrays do, and scalars add no level.
  std::string objects;
  for (int i = 0; i < kMaxJsonDepth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(ParseJsonLimited<J>(objects).has_value());
  EXPECT_FALSE(ParseJsonLimited<J>(R"({"k":)" + objects + "}").has_value());

  // A malformed text keeps the parser's own account of it.
  auto bad = ParseJsonLimited<J>(R"({"a":)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(is(bad.error(), ErrJsonTooDeep));
  EXPECT_TRUE(bad.error().Message().starts_with("[json.exception.parse_error.101]")) << bad.error().Message();
}

// A command reads its own fields from the frame: absent and null are none, the wrong type is an
// error that names the field.
TEST(CommandFields, EachFieldIsReadAsItsTypeOrRefusedByName) {
  const Json frame = Json::parse(
      R"({"status":"x","text":"new","number":3,"big":18446744073709551615,"float":2.5,"object":{"a":1},)"
      R"("null":null,"list":[1]})");
  EXPECT_EQ(TextField(frame, "text").value(), "new");
  EXPECT_EQ(TextField(frame, "missing").value(), std::nullopt);
  EXPECT_EQ(TextField(frame, "null").value(), std::nullopt);
  EXPECT_EQ(TextField(frame, "number").error().Message(), "kolom \"number\" harus berupa teks");
  EXPECT_EQ(IntegerField(frame, "number").value(), 3);
  EXPECT_EQ(IntegerField(frame, "missing").value(), std::nullopt);
  for (const char* wrong : {"big", "float", "text", "list"}) {
    EXPECT_EQ(IntegerField(frame, wrong).error().Message(),
              std::string("kolom \"") + wrong + "\" harus berupa bilangan bulat");
  }
  EXPECT_EQ(ObjectField(frame, "object").value(), Json::parse(R"({"a":1})"));
  EXPECT_EQ(ObjectField(frame, "list").error().Message(), "kolom \"list\" harus berupa objek");
  EXPECT_EQ(TextField(Json::array(), "text").value(), std::nullopt)
      << "a frame that is no object has no fields";
}

TEST(MsgDecode, NestedRecordsAreCreatedWhenMissing) {
  Msg m;
  ASSERT_TRUE(m.Decode(R"({"sheet":{"id":"abc","range":"Sheet1!A2:E"},"status":"get_sheet_data"})"));
  EXPECT_EQ(m.Encode(), R"({"sheet":{"id":"abc","range":"Sheet1!A2:E"},"status":"get_sheet_data"})");
}

TEST(TokenJson, RoundTripWithOmittedFields) {
  Token t{"a", "", "", ""};
  EXPECT_EQ(t.ToJson().dump(), R"({"access_token":"a"})");
  Token full{"a", "Bearer", "r", "2026-12-15T03:00:00Z"};
  Token back;
  ASSERT_TRUE(back.MergeJson(full.ToJson()));
  EXPECT_EQ(back, full);
  EXPECT_FALSE(back.MergeJson(Json::array()));
}

TEST(MsgNotify, ErrorHandlerSendsTheWholeRecordAndNoConnDropsIt) {
  Msg m;
  m.ErrorHandler("tanpa koneksi");  // no page yet: nothing to send to, no crash
  auto conn = std::make_shared<testing::RecordingPage>();
  m.Conn = conn;
  m.Phone = "62";
  m.ErrorHandler("Whatsapp : gagal");
  EXPECT_EQ(conn->Texts(),
            std::vector<std::string>{R"({"phone":"62","status":"error","message":"Whatsapp : gagal"})"});
}

// Writers that change two fields and notify under the lock: every frame must carry one writer's
// own pair, never a mix.
TEST(MsgNotify, ConcurrentWritersNeverMixTheirFields) {
  Msg m;
  auto conn = std::make_shared<testing::RecordingPage>();
  m.Conn = conn;
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto lock = m.Lock();
        m.Status = "s" + std::to_string(w);
        m.Message = "m" + std::to_string(w);
        m.Notify();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto frames = conn->Texts();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kWriters * kEach));
  for (const auto& f : frames) {
    auto j = Json::parse(f);
    EXPECT_EQ(j["status"].get<std::string>().substr(1), j["message"].get<std::string>().substr(1)) << f;
  }
}

}  // namespace
}  // namespace quillmate
