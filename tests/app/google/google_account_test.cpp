/*
 * Drives Google sign-in, logout and spreadsheet fetches through the app, with a fake Google server
 * and a hand-moved clock in place of the real ones. A test sends a command record as the web page
 * would, reads the record the page gets back, and for a sign-in follows the consent address to
 * obtain the query for the /auth route. Results are checked in the record sent to the page, in the
 * model read under its lock, and in the settings store. The last two tests cover client
 * credentials files and what happens when there is none.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/db.h"
#include "app/google/oauth.h"
#include "app/google/sheet.h"
#include "app/web/app.h"
#include "fake_google.h"
#include "recording_page.h"
#include "zindle/base/percent.h"

namespace quillmate {
namespace {

using namespace std::chrono;
using fakes::FakeGoogle;
using nlohmann::json;

// The app must not end the process during a test: a call of exit is recorded as a failure instead.
AppOptions noExit() {
  AppOptions o;
  o.exit = [](int) { ADD_FAILURE() << "exit"; };
  return o;
}

using Page = testing::RecordingPage;

// Signs in through the fake consent page and "/auth", the way the browser does.
class GoogleAccountTest : public ::testing::Test {
 protected:
  GoogleAccountTest() {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto db = zindle::sqlite::DB::Open(":memory:");
    EXPECT_TRUE(db.has_value());
    // The store comes first, then the account is installed in the app, then the page connects,
    // which already brings it a first record.
    SetDB(*db);
    EXPECT_TRUE(MigrateDataTable().has_value());
    // Puts the clock at 2026-12-15T04:00:00Z; the token stored by a sign-in expires 3599 seconds
    // later, at 04:59:59.
    clock->Advance(seconds{1797307200});
    fake.AddUser("ya29.alice", "1//alice",
                 {{"id", "111"},
                  {"email", "alice@example.com"},
                  {"name", "Alice"},
                  {"picture", "https://example.com/a.png"}});
    fake.AddUser("ya29.noemail", "", {{"id", "333"}, {"name", "No Mail"}});
    account.Install(app);
    app.Connected(page);
  }
  ~GoogleAccountTest() override {
    SetDB(nullptr);
    auto problems = fake.Problems();
    // front() is evaluated just when the check fails, and then the list is not empty.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  void command(const std::string& status) { app.Received(Json{{"status", status}}.dump()); }

  // The browser's visit to the consent page: the "/auth" request it is sent back with.
  Request consent(const std::string& url) {
    zindle::http::HttpClient http;
    auto r = http.Do({"GET", url, {}, {}});
    EXPECT_TRUE(r.has_value());
    // The redirect must not be followed: its Location holds the code and state that the browser
    // would bring back to the app.
    std::string loc = r.value_or(zindle::http::HttpResponse{}).Header("location");
    EXPECT_TRUE(loc.starts_with("http://localhost:4444/auth?")) << loc;
    Request req{"GET", "/auth", {}, {}};
    auto q = google::FormDecode(loc.substr(loc.find('?') + 1));
    EXPECT_TRUE(q.has_value());
    if (q) {
      // The request is built by hand from the decoded query, so a test can remove or add fields
      // before it calls auth.
      for (auto& [k, v] : *q) req.query.emplace(k, v);
    }
    return req;
  }

  Response auth(const Request& req) { return (*app.FindRoute("/auth"))(req); }

  static bool stored(std::string_view key) { return GetData(key).has_value(); }

  Response signIn(const std::string& user) {
    // The order matters: the user is chosen before the consent visit, and the command comes before
    // it too, because the command makes the page's last message the new consent address, with the
    // state that /auth will accept.
    fake.SetConsentingUser(user);
    command("get_google_user_data");
    return auth(consent(page->Last()["message"]));
  }

  // Declaration order counts: account is built from clock and from the fake's endpoints, so both
  // must stand above it.
  std::shared_ptr<zindle::ManualClock> clock = std::make_shared<zindle::ManualClock>();
  FakeGoogle fake;
  GoogleAccount account{GoogleOptions{Credentials{"fake-client-id", "fake-client-secret", false, {}},
                                      fake.Endpoints(),
                                      "http://localhost:4444",
                                      clock,
                                      {}}};
  App app{noExit()};
  std::shared_ptr<Page> page = std::make_shared<Page>();
};

TEST_F(GoogleAccountTest, SignInEndToEnd) {
  EXPECT_EQ(page->Last().dump(), R"({"sheet":{},"gmail":{},"status":"connected"})");

  command("get_google_user_data");
  Json out = page->Last();
  EXPECT_EQ(out["status"], "disconnected_to_google");
  std::string url = out["message"];
  EXPECT_TRUE(url.starts_with(fake.Endpoints().authURL + "?client_id=fake-client-id&redirect_uri="));
  // The state is random, and each consent-page address gets its own.
  const std::string state = url.substr(url.rfind("&state=") + 7);
  EXPECT_EQ(state.size(), 32u) << url;
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  // A second request makes a new state and the earlier address becomes stale, so the sign-in goes
  // on with the second one.
  command("get_google_user_data");
  const std::string second = page->Last()["message"];
  EXPECT_NE(second.substr(second.rfind("&state=") + 7), state);
  url = second;

  fake.SetConsentingUser("ya29.alice");
  Response r = auth(consent(url));
  EXPECT_EQ(r.status, 302);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Location", "http://localhost:4444"}));

  auto token = json::parse(GetData("token.json").value_or("null"));
  EXPECT_EQ(token["access_token"], "ya29.alice");
  EXPECT_EQ(token["refresh_token"], "1//alice");
  EXPECT_EQ(token["expiry"], "2026-12-15T04:59:59Z");
  EXPECT_EQ(json::parse(GetData("profile.json").value_or("null"))["picture"], "https://example.com/a.png")
      << "the whole user-info answer is kept";

  // The page left for the consent page; the next one that connects is told.
  auto next = std::make_shared<Page>();
  app.Connected(next);
  EXPECT_EQ(
      next->Last().dump(),
      R"({"sheet":{},"gmail":{"id":"111","name":"Alice","email":"alice@example.com"},"status":"connected",)"
      R"("message":"Success login to google"})");
  {
    // The model is read under its lock; the block releases it before the next command, whose
    // handler works on the same model.
    auto lock = app.M().Lock();
    ASSERT_TRUE(app.M().Token.has_value());
    EXPECT_EQ(app.M().Token->AccessToken, "ya29.alice");
  }

  command("get_google_user_data");
  EXPECT_EQ(next->Last()["status"], "success");
  EXPECT_EQ(next->Last()["message"], "Berhasil terhubung dengan akun Google");

  // Once Google no longer accepts the token, the page is sent to sign in again.
  fake.RevokeAccessToken("ya29.alice");
  // By the clock the token is still valid, so the refusal has to come from Google's answer and not
  // from the expiry.
  command("get_google_user_data");
  EXPECT_EQ(next->Last()["status"], "disconnected_to_google");
}

TEST_F(GoogleAccountTest, AuthRefusesWhatItDidNotAskFor) {
  fake.SetConsentingUser("ya29.alice");
  command("get_google_user_data");
  std::string older = page->Last()["message"];
  clock->Advance(nanoseconds{1});
  command("get_google_user_data");
  std::string latest = page->Last()["message"];
  ASSERT_NE(older, latest);

  Request stale = consent(older);
  Request noState = consent(latest);
  // Both altered requests come from the latest address, so the one fails for its missing state and
  // the other for its missing code.
  noState.query.erase("state");
  Request noCode = consent(latest);
  noCode.query.erase("code");
  // This is how an OAuth server reports a declined consent: error in place of code, with the state
  // still right.
  noCode.query.emplace("error", "access_denied");

  struct Case {
    const char* what;
    Request req;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"stale state", stale, 400, "state tidak cocok dengan permintaan login terakhir"},
      {"no state", noState, 400, "state tidak cocok dengan permintaan login terakhir"},
      {"declined", noCode, 400, "oauth2: access_denied"},
  };
  for (const auto& c : cases) {
    Response r = auth(c.req);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.contentType, "application/json") << c.what;
    EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.what;
  }
  EXPECT_FALSE(stored("token.json"));
  EXPECT_FALSE(stored("profile.json"));
  EXPECT_EQ(page->Last()["status"], "disconnected_to_google") << "no success record after a refused sign-in";

  // The latest state still works, once.
  Request ok = consent(latest);
  // The refusals have not used up the latest state, though the declined request carried it. The
  // first accepted request does, so repeating it gets 400.
  EXPECT_EQ(auth(ok).status, 302);
  EXPECT_EQ(auth(ok).status, 400);
}

TEST_F(GoogleAccountTest, FailedSignInStoresNothing) {
  struct Case {
    const char* what;
    std::string user;
    std::optional<std::pair<long, std::string>> tokenAnswer;
    int status;
    std::string message;
  };
  // Failures of the code exchange answer 400 with an oauth2 message; a profile without an email
  // answers 500 with the user info as its message.
  const Case cases[] = {
      {"code refused",
       "ya29.alice",
       {{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"}},
       400,
       "oauth2: cannot fetch token: 400 Bad Request: invalid_grant: Bad Request"},
      {"token endpoint garbage",
       "ya29.alice",
       {{200, "\x01\x02 not json"}},
       400,
       "oauth2: cannot parse token response: the answer is not a JSON object"},
      {"profile without email", "ya29.noemail", std::nullopt, 500, R"({"id":"333","name":"No Mail"})"},
  };
  for (const auto& c : cases) {
    if (c.tokenAnswer) {
      fake.SetTokenAnswer(c.tokenAnswer->first, c.tokenAnswer->second);
    } else {
      // Lets the fake give its normal token answer again, so the last case gets past the exchange
      // and fails at the profile.
      fake.ClearTokenAnswer();
    }
    Response r = signIn(c.user);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.what;
    // In the last case a token had been issued, yet it must not be left in the store without a
    // usable profile.
    EXPECT_FALSE(stored("token.json")) << c.what;
    EXPECT_FALSE(stored("profile.json")) << c.what;
  }
}

TEST_F(GoogleAccountTest, LogoutForgetsEverything) {
  fake.AddSheet("s1", "A1:E", {{{"email", "bob@example.com", "Hi", "Body"}}, 200});
  ASSERT_EQ(signIn("ya29.alice").status, 302);
  {
    auto lock = app.M().Lock();
    // The command below carries no sheet, so the fetch takes its source from the model.
    app.M().Sheet = Sheet{"s1", "A1:E", {}};
  }
  command("get_sheet_data");
  ASSERT_TRUE(stored("sheet.json"));
  // Rows with placeholders keep their heading row too.
  fake.AddSheet("s1", "A2:E", {{{"email", "bob@example.com", "Hi {{Nama}}", "Body"}}, 200});
  // The row above A2:E is A1:E1; the {{Nama}} placeholder causes it to be read and stored under
  // kHeadingsKey.
  fake.AddSheet("s1", "A1:E1", {{{"Tipe", "Penerima", "Subjek", "Isi", "Nama"}}, 200});
  app.Received(R"({"status":"get_sheet_data","sheet":{"id":"s1","range":"A2:E"}})");
  ASSERT_TRUE(stored(kHeadingsKey));

  command("logout_google");
  EXPECT_EQ(
      page->Last().dump(),
      R"({"sheet":{},"gmail":{},"status":"logout_to_google","message":"Berhasil logout dari akun google"})");
  for (std::string_view key : {std::string_view("token.json"), std::string_view("profile.json"),
                               std::string_view("sheet.json"), kHeadingsKey}) {
    EXPECT_FALSE(stored(key)) << key;
  }
  auto lock = app.M().Lock();
  EXPECT_FALSE(app.M().Headings);
  // After logout the token is present but empty, so has_value alone does not tell whether someone
  // is signed in.
  ASSERT_TRUE(app.M().Token.has_value());
  EXPECT_EQ(app.M().Token->AccessToken, "");
}

TEST_F(GoogleAccountTest, SheetFetchStoresRowsOrExplains) {
  // Trailing empty cells drop out: the first row loses its last cell and the third row vanishes,
  // hence 2 rows in the message. The empty cell inside the whatsapp row stays, so the cells after
  // it keep their columns.
  fake.AddSheet("sheet-1", "Sheet1!A2:E",
                {{{"email", "bob@example.com", "Hai", "<b>Isi</b>", ""},
                  {"whatsapp", "0812", "", "Halo", "docs/a.pdf"},
                  {"", "", "", "", ""}},
                 200});
  fake.AddSheet("sheet-1", "Kosong!A2:E", {{}, 200});
  fake.AddSheet("private", "A1", {{}, 403});
  ASSERT_EQ(signIn("ya29.alice").status, 302);

  auto fetch = [&](const std::string& id, const std::string& range) {
    app.Received(json{{"status", "get_sheet_data"}, {"sheet", {{"id", id}, {"range", range}}}}.dump());
    return page->Last();
  };

  Json ok = fetch("sheet-1", "Sheet1!A2:E");
  EXPECT_EQ(ok["status"], "get_sheet_response");
  EXPECT_EQ(ok["message"], "Berhasil mendapatkan data spreadsheet 2 baris");
  const std::string rows =
      R"([["email","bob@example.com","Hai","<b>Isi</b>"],["whatsapp","0812","","Halo","docs/a.pdf"]])";
  EXPECT_EQ(ok["sheet"]["values"].dump(), rows) << "trailing empty cells stay left out";
  EXPECT_EQ(json::parse(GetData("sheet.json").value_or("null")).dump(),
            R"({"id":"sheet-1","range":"Sheet1!A2:E","values":)" + rows + "}");

  // A failed fetch keeps the rows of the last good one and the source they came from, stores
  // nothing and explains; its record does not carry the rows again.
  Json bad = fetch("private", "A1");
  std::string msg = bad["message"];
  EXPECT_TRUE(msg.starts_with(
      "googleapi: Error 403: The caller does not have permission, forbidden.<br>1. Pastikan "))
      << msg;
  EXPECT_TRUE(msg.ends_with("ulangi point 4<br>"));
  EXPECT_EQ(bad["sheet"]["id"], "sheet-1");
  EXPECT_FALSE(bad["sheet"].contains("values"));
  {
    auto lock = app.M().Lock();
    ASSERT_TRUE(app.M().Sheet);
    EXPECT_EQ(Json(app.M().Sheet->Values).dump(), rows);
  }
  EXPECT_EQ(json::parse(GetData("sheet.json").value_or("null"))["id"], "sheet-1");

  // The service's text is shown as text, not as markup.
  Json unknown = fetch("<img src=x>", "A1");
  EXPECT_TRUE(
      unknown["message"].get<std::string>().starts_with("googleapi: Error 404: Requested entity was not "
                                                        "found., notFound.<br>"));
  fake.AddSheet("<img src=x>", "A1", {{}, 403});
  EXPECT_TRUE(fetch("<img src=x>", "A1")["message"].get<std::string>().find("<img") == std::string::npos);

  // A range without rows is a success, unlike a failed fetch: it replaces the stored rows, and the
  // stored record then has no values key.
  Json empty = fetch("sheet-1", "Kosong!A2:E");
  EXPECT_EQ(empty["message"], "Berhasil mendapatkan data spreadsheet 0 baris");
  EXPECT_FALSE(json::parse(GetData("sheet.json").value_or("null")).contains("values"));
}

// Headings are read, by a second values request for the row above the range, only when a row
// uses placeholders; a sheet without them makes the one request it always made and is stored as
// before. A heading row that cannot be read fails only the rows that need it.
TEST_F(GoogleAccountTest, HeadingsAreReadOnlyForRowsWithPlaceholders) {
  // Single braces are no placeholder, so this sheet makes one request.
  fake.AddSheet("plain", "Sheet1!A2:E", {{{"email", "bob@example.com", "Hai", "{ Isi }"}}, 200});
  fake.AddSheet("merge", "'Data Juni'!B3:H",
                {{{"email", "bob@example.com", "Hai {{Nama}}", "Isi", "", "Bob"}}, 200});
  fake.AddSheet("merge", "'Data Juni'!B2:H2",
                {{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", "Nama"}}, 200});
  fake.AddSheet("open", "Sheet1!C2:9", {{{"email", "bob@example.com", "Hai {{Nama}}"}}, 200});
  fake.AddSheet("open", "'Sheet1'!1:1", {{{"a", "b", "Tipe", "Penerima", "Subjek"}}, 200});
  // A range that starts in row 1 has no row above it, so no second request goes out and the
  // headings carry a problem text instead of cells.
  fake.AddSheet("first", "Sheet1!A1:E", {{{"email", "bob@example.com", "{{Nama}}"}}, 200});
  fake.AddSheet("lost", "Sheet1!A2:E", {{{"email", "bob@example.com", "{{Nama}}"}}, 200});
  fake.AddSheet("lost", "'Sheet1'!A1:E1", {{}, 403});
  ASSERT_EQ(signIn("ya29.alice").status, 302);
  auto valuesRequests = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      // The range follows /values/ (8 characters) up to the query string, percent-encoded.
      // Requests without that path, such as those of the sign-in, are passed over.
      const auto at = r.target.find("/values/");
      if (at == std::string::npos) continue;
      auto range = zindle::PercentDecode(r.target.substr(at + 8, r.target.find('?') - at - 8), false);
      out.push_back(range.value_or("(not escaped right)"));
    }
    return out;
  };
  struct Case {
    std::string id, range;
    std::vector<std::string> requests;
    std::optional<HeadingRow> headings;
  };
  // The heading range takes the row above and the same columns: B3:H asks for B2:H2. The number in
  // HeadingRow is the zero-based first column, B = 1 and C = 2. For C2:9 the whole of row 1 is
  // read and its first two cells, a and b, are cut off, so the remaining cells line up with the
  // rows.
  const Case cases[] = {
      {"plain", "Sheet1!A2:E", {"Sheet1!A2:E"}, std::nullopt},
      {"merge",
       "'Data Juni'!B3:H",
       {"'Data Juni'!B3:H", "'Data Juni'!B2:H2"},
       HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", "Nama"}, 1, ""}},
      // Open to the right: the whole row, from the range's first column on.
      {"open",
       "Sheet1!C2:9",
       {"Sheet1!C2:9", "'Sheet1'!1:1"},
       HeadingRow{{"Tipe", "Penerima", "Subjek"}, 2, ""}},
      {"first", "Sheet1!A1:E", {"Sheet1!A1:E"}, HeadingRow{{}, 0, std::string(kNoHeadingRow)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The fake's log grows over the cases, so the count taken before the command marks where this
    // case's requests begin.
    const auto before = valuesRequests().size();
    app.Received(json{{"status", "get_sheet_data"}, {"sheet", {{"id", c.id}, {"range", c.range}}}}.dump());
    const Json rec = page->Last();
    auto requests = valuesRequests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(requests, c.requests);
    {
      auto lock = app.M().Lock();
      EXPECT_EQ(app.M().Headings, c.headings);
    }
    EXPECT_EQ(HeadingsFromDB(), c.headings);
    // The stored sheet and the page's record are those of any sheet: no headings in them.
    EXPECT_EQ(json::parse(GetData("sheet.json").value_or("null")).size(), 3u);
    EXPECT_EQ(rec["sheet"].size(), 3u);
    EXPECT_FALSE(rec.contains("headings"));
  }
  // The fetch itself succeeds and counts its row; the heading failure is added to the message and
  // kept as Problem for the row that needs it.
  app.Received(R"({"status":"get_sheet_data","sheet":{"id":"lost","range":"Sheet1!A2:E"}})");
  const Json lost = page->Last();
  EXPECT_EQ(lost["message"],
            "Berhasil mendapatkan data spreadsheet 1 baris ; placeholder {{...}} tidak dapat diisi : baris "
            "judul tidak "
            "dapat dibaca (googleapi: Error 403: The caller does not have permission, forbidden)");
  auto lock = app.M().Lock();
  ASSERT_TRUE(app.M().Headings);
  EXPECT_EQ(app.M().Headings->Problem,
            "baris judul tidak dapat dibaca (googleapi: Error 403: The caller does not have permission, "
            "forbidden)");
  EXPECT_EQ(app.M().Sheet->Values.size(), 1u) << "the rows are kept";
}

TEST_F(GoogleAccountTest, BrokenStoredStateReadsAsNothingStored) {
  ASSERT_TRUE(SetData("token.json", "{not json").has_value());
  ASSERT_TRUE(SetData("profile.json", "[1,2").has_value());
  // The object parses, but id is a number. Just that key is skipped; range and values are still
  // taken.
  ASSERT_TRUE(
      SetData("sheet.json", R"({"id": 5, "range": "A1", "values": [[1, true, null, "x"]]})").has_value());

  EXPECT_FALSE(TokenFromDB().has_value());
  EXPECT_EQ(GmailFromDB(), Gmail{});
  Sheet s = SheetFromDB();
  EXPECT_EQ(s.ID, "") << "a key of the wrong type is skipped";
  EXPECT_EQ(s.Range, "A1");
  ASSERT_EQ(s.Values.size(), 1u);
  EXPECT_EQ(Json(s.Values[0]).dump(), R"([1,true,null,"x"])") << "cells of any JSON type are kept";

  command("get_google_user_data");
  EXPECT_EQ(page->Last()["status"], "disconnected_to_google");

  // A stored token whose access token has lapsed and that has no refresh token cannot fetch.
  ASSERT_TRUE(
      SetData("token.json", R"({"access_token":"ya29.gone","expiry":"2026-12-15T03:00:00Z"})").has_value());
  // The expiry lies an hour before the clock's 04:00:00Z, and without a refresh token there is no
  // way to renew, so the fetch ends with the token's error.
  app.Connected(page);
  app.Received(R"({"status":"get_sheet_data","sheet":{"id":"s","range":"A1"}})");
  EXPECT_TRUE(page->Last()["message"].get<std::string>().starts_with(
      "oauth2: token expired and refresh token is not set.<br>"));
}

TEST(GoogleCredentials, ClientFileFormats) {
  struct Case {
    std::string text;
    std::string id;  // "" when refused
  };
  // The client data may sit under installed or web, and both an id and a secret are needed: the
  // third row has no secret and is refused.
  const Case cases[] = {
      {R"({"installed":{"client_id":"1-abc.apps.googleusercontent.com","client_secret":"s1","redirect_uris":["http://localhost"]}})",
       "1-abc.apps.googleusercontent.com"},
      {R"({"web":{"client_id":"2-web","client_secret":"s2"}})", "2-web"},
      {R"({"installed":{"client_id":"3"}})", ""},
      {R"({"other":{}})", ""},
      {"not json", ""},
      {R"({"web":{"client_id":"","client_secret":""}})", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseCredentials(c.text);
    if (c.id.empty()) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->clientID, c.id);
      EXPECT_FALSE(r->placeholder);
    }
  }
  // A file that cannot be read gives placeholder credentials and no error; the flag tells them
  // from real ones.
  Credentials none = LoadCredentials("/nonexistent/credentials.json");
  EXPECT_TRUE(none.placeholder);
  EXPECT_EQ(none.clientID, kPlaceholderClientID);
}

TEST(GoogleCredentials, PlaceholdersExplainInsteadOfSigningIn) {
  auto db = zindle::sqlite::DB::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  SetDB(*db);
  ASSERT_TRUE(MigrateDataTable().has_value());
  GoogleOptions opts;
  opts.credentials = LoadCredentials("/nonexistent/credentials.json");
  // With placeholders the answer is an explanation and no consent address, so this URL is not
  // used.
  opts.endpoints.authURL = "http://127.0.0.1:1/never-called";
  GoogleAccount account(opts);
  App app(noExit());
  account.Install(app);
  auto page = std::make_shared<Page>();
  app.Connected(page);
  app.Received(R"({"status":"get_google_user_data"})");
  Json out = page->Last();
  EXPECT_EQ(out["status"], "error");
  std::string msg = out["message"];
  EXPECT_TRUE(msg.starts_with("Berkas credentials.json tidak ditemukan")) << msg;
  // The text must name the redirect address, which the client at Google has to have registered.
  EXPECT_NE(msg.find("http://localhost:4444/auth"), std::string::npos);
  // This test has no fixture, so it clears the shared handle itself.
  SetDB(nullptr);
}

}  // namespace
}  // namespace quillmate
