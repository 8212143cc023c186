/*
 * Checks the Google client in two layers. The first tests call the token, JSON and answer-parsing
 * functions directly with handwritten input and a fixed time. The later ones use a fixture whose
 * client sends HTTP requests over loopback to an in-process fake of the service and reads the time
 * from a clock the test moves by hand. Such a test signs in to get a token, changes the fake's
 * state or the clock where needed, calls the client, then compares the result or exact error text
 * and sometimes the request the fake recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/google/google.h"
#include "app/json_limit.h"
#include "fake_google.h"

namespace quillmate::google {
namespace {

using namespace std::chrono;
using fakes::FakeGoogle;
using nlohmann::json;
using zindle::http::HttpResponse;

// 2026-12-15T04:00:00Z, the same second that the RFC 3339 cases and the fixture's clock use.
const system_clock::time_point kNow{seconds{1797307200}};

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Parsing has three outcomes: an error, a valid time, or success with no time inside, which stands
// for year 1. A valid text is parsed, compared in nanoseconds and written back, so the third
// column also pins the normal form: UTC with a Z and no trailing zeros in the fraction.
TEST(GoogleToken, RFC3339) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> unixNanos;  // nullopt: the zero time
    std::string formatted;                  // "" when the text is invalid
  };
  // 11:00:00.5 at +07:00 is 04:00:00.5Z, and 23:30 at -04:30 is 04:00 on the next day. The bounds
  // are tested after that shift: 1699-12-31T23:30-01:00 is 00:30 in 1700 and passes, while
  // 1700-01-01T00:00+01:00 is 23:00 in 1699 and fails. The 0 in rows with an empty third column is
  // a filler that is not compared.
  const Case cases[] = {
      {"2026-12-15T04:00:00Z", 1797307200'000000000, "2026-12-15T04:00:00Z"},
      {"2026-12-15T11:00:00.5+07:00", 1797307200'500000000, "2026-12-15T04:00:00.5Z"},
      {"2026-12-14T23:30:00.123456789-04:30", 1797307200'123456789, "2026-12-15T04:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", std::nullopt, "0001-01-01T00:00:00Z"},
      {"2026-02-30T00:00:00Z", 0, ""},
      {"2026-12-15 04:00:00Z", 0, ""},
      {"2026-12-15T04:00:00", 0, ""},
      {"2026-12-15T04:00:00.Z", 0, ""},
      {"9999-12-31T23:59:59Z", 0, ""},  // beyond what a nanosecond clock holds
      // The year bound holds in UTC, the zone the time is written back in.
      {"1699-12-31T23:30:00-01:00", -8520334200'000000000, "1700-01-01T00:30:00Z"},
      {"1700-01-01T00:00:00+01:00", 0, ""},
      {"2200-12-31T23:30:00-01:00", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.formatted.empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    // The outer has_value says that parsing succeeded, the inner one that there is a time. Both
    // are needed, since the zero time succeeds without one.
    if (c.unixNanos) {
      ASSERT_TRUE(t->has_value()) << c.text;
      EXPECT_EQ(duration_cast<nanoseconds>((*t)->time_since_epoch()).count(), *c.unixNanos) << c.text;
    } else {
      EXPECT_FALSE(t->has_value()) << c.text;
    }
    EXPECT_EQ(FormatRFC3339(*t), c.formatted) << c.text;
  }
}

TEST(GoogleToken, JsonKeysAndPartialDecoding) {
  Token t{"ya29.a", "", "", std::nullopt};
  // Empty token_type and refresh_token are left out, but a missing expiry is still written, as the
  // zero time. The exact dump also relies on nlohmann::json sorting object keys by name.
  EXPECT_EQ(TokenToJson(t).dump(), R"({"access_token":"ya29.a","expiry":"0001-01-01T00:00:00Z"})");
  t.TokenType = "Bearer";
  t.RefreshToken = "1//r";
  t.Expiry = system_clock::time_point{seconds{1797307200}};
  json j = TokenToJson(t);
  EXPECT_EQ(
      j.dump(),
      R"({"access_token":"ya29.a","expiry":"2026-12-15T04:00:00Z","refresh_token":"1//r","token_type":"Bearer"})");
  Token back;
  ASSERT_TRUE(TokenFromJson(j, back).has_value());
  EXPECT_EQ(back, t);

  // A wrong type is reported, and what could be read is kept.
  Token partial;
  // The bad token_type sits between two good fields in the text, so both surviving values show
  // that decoding goes on past a mismatch. A caller that ignores the returned status would work
  // with a half-filled token.
  auto st =
      TokenFromJson(json::parse(R"({"access_token":"keep","token_type":7,"refresh_token":"r2"})"), partial);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(partial.AccessToken, "keep");
  EXPECT_EQ(partial.RefreshToken, "r2");
  Token bad;
  EXPECT_FALSE(TokenFromJson(json::parse(R"({"access_token":"a","expiry":"tomorrow"})"), bad).has_value());
  EXPECT_FALSE(TokenFromJson(json::parse("[1]"), bad).has_value());
}

TEST(GoogleTokenAnswer, ExpiresInGivesAnExpiryFromOneSecondToTenYears) {
  struct Case {
    std::string expiresIn;             // the value's JSON text
    std::optional<std::int64_t> secs;  // nullopt: no expiry
  };
  // A fraction is cut off before the upper bound is tested, so 315360000.5 still counts as ten
  // years (3650 days of 86400 seconds). Numbers in quotes are read like plain ones, but "3599s" is
  // not read up to its letter. The huge values are there because converting an out-of-range double
  // to an integer is undefined in C++, so the range must be tested before the conversion.
  const Case cases[] = {
      {"3599", 3599},
      {"3599.9", 3599},
      {R"("3599")", 3599},
      {"1", 1},
      {"315360000", 315360000},  // ten years
      {"315360000.5", 315360000},
      {"315360001", std::nullopt},
      {"0.5", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"1e19", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {R"("1e300")", std::nullopt},
      {R"("9999999999999999999999")", std::nullopt},
      {R"("-9999999999999999999999")", std::nullopt},
      {R"("3599s")", std::nullopt},
      {"null", std::nullopt},
      {"[3599]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    // The text is pasted into the body unquoted, so a case can hold a number, a string, null or an
    // array.
    HttpResponse resp{
        200, "application/json", R"({"access_token":"a","expires_in":)" + c.expiresIn + "}", {}};
    auto t = ParseTokenAnswer(resp, kNow, nullptr);
    // An unusable expires_in does not fail the answer. The token is still accepted and just has no
    // expiry.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    if (c.secs) {
      EXPECT_EQ(t->Expiry, kNow + seconds{*c.secs});
    } else {
      EXPECT_FALSE(t->Expiry.has_value()) << FormatRFC3339(t->Expiry);
    }
  }

  // A form answer carries every value as text.
  for (auto [body, secs] : {std::pair{"access_token=a&expires_in=3599", std::optional<std::int64_t>{3599}},
                            std::pair{"access_token=a&expires_in=1e300", std::optional<std::int64_t>{}}}) {
    // The body is read as a form although it is labelled text/plain with a charset parameter, so
    // neither the label nor the parameter may get in the way.
    auto t = ParseTokenAnswer({200, "text/plain; charset=utf-8", body, {}}, kNow, nullptr);
    ASSERT_TRUE(t.has_value()) << body;
    EXPECT_EQ(t->Expiry, secs ? std::optional{kNow + seconds{*secs}} : std::nullopt) << body;
  }
}

TEST(GoogleAnswers, NestingBeyondTheLimitIsAClearError) {
  // Two million bytes of brackets. A parser that recursed once per level could exhaust the stack
  // here, so the depth has to be limited before or during parsing.
  const std::string deepBody = nested(1'000'000);
  // Error messages quote at most the first 1024 bytes of a body and mark the cut with an ellipsis.
  const std::string quoted = std::string(1024, '[') + "…";
  struct Case {
    const char* name;
    bool token;  // the token endpoint's answer, else an API answer
    long status;
    std::string body;
    std::string error;  // "" when the answer is read
  };
  // The limit is 64 levels, counting the wrapping objects and arrays. A token answer has one
  // object around the nested part, so 1 + 63 passes and 1 + 64 fails. A sheet answer has an object
  // and two arrays, so 3 + 61 passes and 3 + 62 fails.
  const Case cases[] = {
      {"token answer at the limit", true, 200, R"({"access_token":"a","x":)" + nested(63) + "}", ""},
      {"token answer one level beyond", true, 200, R"({"access_token":"a","x":)" + nested(64) + "}",
       "oauth2: cannot parse token response: JSON nested too deeply"},
      {"token answer a million levels deep", true, 200, deepBody,
       "oauth2: cannot parse token response: JSON nested too deeply"},
      {"token failure quoted, not read", true, 400, deepBody,
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: " + quoted},
      {"sheet cells at the limit", false, 200, R"({"values":[[)" + nested(61) + "]]}", ""},
      {"sheet cells one level beyond", false, 200, R"({"values":[[)" + nested(62) + "]]}",
       "googleapi: cannot decode answer: JSON nested too deeply"},
      {"sheet answer a million levels deep", false, 200, R"({"range":"A1","values":[[)" + deepBody + "]]}",
       "googleapi: cannot decode answer: JSON nested too deeply"},
      {"API failure quoted, not read", false, 403, deepBody,
       "googleapi: got HTTP response code 403 with body: " + quoted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse resp{c.status, "application/json", c.body, {}};
    std::optional<zindle::Error> err;
    if (c.token) {
      auto t = ParseTokenAnswer(resp, kNow, nullptr);
      if (!t) err = t.error();
    } else {
      auto j = ParseApiAnswer(resp);
      if (!j) err = j.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Message();
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.error);
    // The failing cases with status 200 are those rejected for depth. With 400 or 403 the body is
    // quoted instead of reported as too deep, so the service's status is not hidden behind a JSON
    // error.
    EXPECT_EQ(is(*err, ErrJsonTooDeep), c.status == 200);
  }
}

// Gives each test its own fake service, clock and client, with two known users. Alice has a
// refresh token and Bob has none, which the expiry test depends on.
class GoogleClientTest : public ::testing::Test {
 protected:
  GoogleClientTest() {
    // Loopback never goes through a proxy the machine may have configured.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    clock->Advance(seconds{1797307200});
    fake.AddUser("ya29.alice", "1//alice-refresh",
                 {{"id", "111"}, {"email", "alice@example.com"}, {"name", "Alice"}});
    fake.AddUser("ya29.bob", "", {{"id", "222"}, {"email", "bob@example.com"}});
  }
  ~GoogleClientTest() override {
    // Runs after the test body while the fake still exists, so a problem the fake noted fails the
    // test even if its own checks passed. front() is evaluated only when the list is not empty,
    // because gtest builds the message only on failure.
    auto problems = fake.Problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // Plays the browser's part of the sign-in: requests the consent address, takes the code from the
  // redirect's query, checks that state came back unchanged and exchanges the code. It uses EXPECT
  // because ASSERT needs a function returning void, so on a failed exchange the test gets an empty
  // Token and goes on.
  Token signIn(const std::string& access) {
    fake.SetConsentingUser(access);
    auto consent = http->Do({"GET", client.AuthCodeURL("1797307200000000000"), {}, {}});
    EXPECT_TRUE(consent.has_value());
    // The redirect must reach the test unfollowed, since the code is read from its Location
    // header.
    EXPECT_EQ(consent->status, 302);
    auto loc = consent->Header("location");
    auto query = FormDecode(loc.substr(loc.find('?') + 1));
    EXPECT_TRUE(query.has_value());
    std::string code;
    for (auto& [k, v] : *query) {
      if (k == "code") code = v;
      if (k == "state") {
        EXPECT_EQ(v, "1797307200000000000");
      }
    }
    auto tok = client.Exchange(code);
    EXPECT_TRUE(tok.has_value()) << tok.error().Message();
    return tok.value_or(Token{});
  }

  // Members are built in this order and client takes fake's configuration, http and clock, so it
  // must stay last. It is also destroyed first, before the fake it talks to.
  std::shared_ptr<zindle::ManualClock> clock = std::make_shared<zindle::ManualClock>();
  FakeGoogle fake;
  std::shared_ptr<zindle::http::HttpClient> http = std::make_shared<zindle::http::HttpClient>();
  Client client{fake.Config(), http, clock};
};

TEST_F(GoogleClientTest, SignInAddressHoldsSortedParameters) {
  std::string url = client.AuthCodeURL("42");
  // The scope value is encoded under a dummy one-letter key, and substr(2) cuts off the leading
  // "s=" to leave just the encoded text.
  EXPECT_EQ(url, fake.Endpoints().authURL +
                     "?client_id=fake-client-id&redirect_uri=http%3A%2F%2Flocalhost%3A4444%2Fauth" +
                     "&response_type=code&scope=" + FormEncode({{"s", DefaultScopes()}}).substr(2) +
                     "&state=42");
  EXPECT_EQ(
      DefaultScopes(),
      "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile "
      "https://www.googleapis.com/auth/spreadsheets.readonly https://www.googleapis.com/auth/gmail.send");
}

TEST_F(GoogleClientTest, ExchangeGivesTokenWithExpiryFromExpiresIn) {
  Token t = signIn("ya29.alice");
  EXPECT_EQ(t.AccessToken, "ya29.alice");
  EXPECT_EQ(t.TokenType, "Bearer");
  EXPECT_EQ(t.RefreshToken, "1//alice-refresh");
  ASSERT_TRUE(t.Expiry.has_value());
  // Exact equality works because nothing advances the clock between the exchange and this check.
  EXPECT_EQ(*t.Expiry, clock->WallNow() + seconds{3599});

  // The code is good once; the second exchange shows the service's error with its status.
  auto again = client.Exchange(fake.LastCode());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "oauth2: cannot fetch token: 400 Bad Request: invalid_grant: Bad Request");
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE(again.error().As<ServiceError>(), nullptr);
  EXPECT_EQ(again.error().As<ServiceError>()->Status(), 400);
}

TEST_F(GoogleClientTest, TokenEndpointFailures) {
  struct Case {
    long status;
    std::string body, contentType, error;
  };
  // A 200 status alone is not success: the body must parse and hold an access_token. An empty
  // error column marks the one case that succeeds, a form body.
  const Case cases[] = {
      {200, "<html>garbage</html>", "text/html",
       "oauth2: cannot parse token response: the answer is not a JSON object"},
      {200, R"({"token_type":"Bearer"})", "application/json", "oauth2: server response missing access_token"},
      {502, "upstream down", "text/plain",
       "oauth2: cannot fetch token: 502 Bad Gateway\nResponse: upstream down"},
      {200, "access_token=form-token&token_type=bearer", "application/x-www-form-urlencoded", ""},
      {200, R"({"access_token":"deep","x":)" + nested(100'000) + "}", "application/json",
       "oauth2: cannot parse token response: JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    // The canned answer decides the outcome, so the code passed to Exchange need not be one the
    // fake has issued.
    fake.SetTokenAnswer(c.status, c.body, c.contentType);
    auto t = client.Exchange("any");
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      EXPECT_EQ(t->AccessToken, "form-token");
      // The service sent "bearer" in lower case; Type() gives the spelling used in the
      // Authorization header.
      EXPECT_EQ(t->Type(), "Bearer");
    } else {
      ASSERT_FALSE(t.has_value()) << c.body;
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
}

TEST_F(GoogleClientTest, RefreshesWithinTenSecondsOfExpiryAndNeverWithout) {
  fake.AddSheet("sheet-1", "A1:B", {{{"x"}}, 200});
  Token t = signIn("ya29.alice");
  // 11 seconds before expiry the token is still used as it is.
  clock->Advance(seconds{3599 - 11});
  ASSERT_TRUE(client.SheetValues(t, "sheet-1", "A1:B").has_value());
  EXPECT_EQ(fake.Requests().back().headers["authorization"], "Bearer ya29.alice");
  // 10 seconds before expiry it is refreshed first, and the old refresh token is kept.
  clock->Advance(seconds{1});
  auto fresh = client.Fresh(t);
  ASSERT_TRUE(fresh.has_value());
  // Fresh returns a new token and leaves the one passed in as it was. The caller has to keep the
  // result, or later calls with the old token must refresh again.
  EXPECT_NE(fresh->AccessToken, t.AccessToken);
  EXPECT_EQ(fresh->RefreshToken, t.RefreshToken);
  ASSERT_TRUE(client.SheetValues(t, "sheet-1", "A1:B").has_value());
  EXPECT_TRUE(fake.Requests().back().headers["authorization"].starts_with("Bearer ya29.alice-refreshed-"));

  // Expired without a refresh token: no request at all.
  Token bob = signIn("ya29.bob");
  // Bob's token also lives 3599 seconds, so this puts it one second past expiry.
  clock->Advance(seconds{3600});
  // Counted after Bob's sign-in, whose own requests would otherwise spoil the comparison.
  auto n = fake.Requests().size();
  auto r = client.SheetValues(bob, "sheet-1", "A1:B");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrTokenExpired));
  EXPECT_EQ(fake.Requests().size(), n);
  // No token at all fails the same way.
  EXPECT_TRUE(is(client.SheetValues(Token{}, "sheet-1", "A1:B").error(), ErrTokenExpired));

  // A refresh token the service no longer honours.
  Token stale = t;
  stale.RefreshToken = "1//revoked";
  auto refused = client.Fresh(stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "oauth2: cannot fetch token: 400 Bad Request: invalid_grant: Token has been expired or revoked.");
}

TEST_F(GoogleClientTest, SheetValuesEscapesPathAndReportsServiceErrors) {
  fake.AddSheet("1Bx-_~", "'Data 2024'!A2:E", {{{"email", "a@b.c", "", ""}, {"", "", ""}, {"", ""}}, 200});
  fake.AddSheet("secret", "A1", {{}, 403});
  Token t = signIn("ya29.alice");

  auto v = client.SheetValues(t, "1Bx-_~", "'Data 2024'!A2:E");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Three rows go in and one comes out: the blank cells at the end of a row and the blank rows at
  // the end of the range are gone. Code reading the values can't count on rows of equal length.
  EXPECT_EQ((*v)["values"].dump(), R"([["email","a@b.c"]])");
  // The range is one path segment, so its quotes, blank, exclamation mark and colon are
  // percent-encoded, with the blank as %20 and not as a plus sign. The characters - _ ~ in the id
  // stay as they are.
  EXPECT_EQ(fake.Requests().back().target,
            "/v4/spreadsheets/1Bx-_~/values/%27Data%202024%27%21A2%3AE?alt=json&prettyPrint=false");

  struct Case {
    std::string id, range, error;
  };
  // The message is built from status, text and reason. "found., notFound" has both marks because
  // the service's text ends with a full stop of its own.
  const Case cases[] = {
      {"secret", "A1", "googleapi: Error 403: The caller does not have permission, forbidden"},
      {"missing", "A1", "googleapi: Error 404: Requested entity was not found., notFound"},
  };
  for (const auto& c : cases) {
    auto r = client.SheetValues(t, c.id, c.range);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The clock has not moved, so the token still looks valid to the client. It is sent as it is,
  // and the service's 401 comes back to the caller.
  fake.RevokeAccessToken("ya29.alice");
  auto revoked = client.SheetValues(t, "1Bx-_~", "'Data 2024'!A2:E");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().As<ServiceError>()->Status(), 401);
}

TEST_F(GoogleClientTest, GmailSendPostsRawAndUserInfoIgnoresStatus) {
  Token t = signIn("ya29.alice");
  // GmailSend takes text that is already base64-encoded, and the fake stores it decoded. Seven
  // bytes leave one over after two groups of three, hence the two equals signs.
  std::string raw = "RnJvbTogYQ==";  // "From: a"
  auto sent = client.GmailSend(t, "me", raw);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ((*sent)["labelIds"][0], "SENT");
  ASSERT_EQ(fake.Sent().size(), 1u);
  EXPECT_EQ(fake.Sent()[0].message, "From: a");
  EXPECT_EQ(fake.Sent()[0].userID, "me");

  fake.SetGmailStatus(400);
  auto refused = client.GmailSend(t, "me", raw);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "googleapi: Error 400: Gmail refused the message, failedPrecondition");

  // UserInfo takes the bare access token and hands back the response itself. A 401 therefore
  // counts as a result, not an error, and the caller must look at the status before using the
  // body.
  auto me = client.UserInfo("ya29.alice");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(json::parse(me->body)["email"], "alice@example.com");
  auto nobody = client.UserInfo("ya29.unknown&x=1");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->status, 401);
  EXPECT_EQ(json::parse(nobody->body)["error"]["status"], "UNAUTHENTICATED");
}

}  // namespace
}  // namespace quillmate::google
