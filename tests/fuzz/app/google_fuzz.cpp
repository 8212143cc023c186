// Google's answers as they come off the wire, and the token as it comes back from the store. The
// first byte picks how the token endpoint labels its answer and which failure status the services
// report; the rest is the body. Whatever the body, every reader answers with a value or an error,
// and what it accepts holds together.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/google/google.h"
#include "app/google/oauth.h"
#include "app/google/sheet.h"
#include "app/json_limit.h"

namespace {

using namespace std::chrono;
using nlohmann::json;
using quillmate::google::ParseApiAnswer;
using quillmate::google::ParseTokenAnswer;
using quillmate::google::ServiceError;
using quillmate::google::Token;
using zindle::http::HttpResponse;

// Aborting makes the fuzzer keep the input. The body is not null-terminated, hence the explicit
// length in the format.
[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "google answer mishandled: %s\nbody: %.*s\n", what, static_cast<int>(body.size()),
               body.data());
  std::abort();
}

// Indexed by the input's first byte, so reordering or resizing either table changes what saved
// inputs exercise.
constexpr std::string_view kContentTypes[] = {
    "application/json; charset=utf-8", "application/x-www-form-urlencoded", "text/plain; charset=utf-8"};
constexpr long kFailures[] = {400, 401, 403, 404, 418, 429, 500, 502, 503};

// 2026-12-15T04:00:00Z.
const system_clock::time_point kNow{seconds{1797307200}};

// Reads each body twice: without an earlier token, as in a first exchange, and with one, as in a
// refresh.
void tokenAnswer(std::string_view contentType, std::string_view body) {
  const Token previous{"old-access", "Bearer", "old-refresh", kNow};
  HttpResponse resp{200, std::string(contentType), std::string(body), {}};
  for (const Token* prev : {static_cast<const Token*>(nullptr), &previous}) {
    auto t = ParseTokenAnswer(resp, kNow, prev);
    if (!t) {
      if (!t.error().Message().starts_with("oauth2: ")) fail("token error without its lead-in", body);
      continue;
    }
    if (t->AccessToken.empty()) fail("token without an access token", body);
    // Only a refresh has this guarantee: when the answer names no refresh token, the previous one
    // has to be carried over.
    if (prev != nullptr && t->RefreshToken.empty()) fail("refresh answer dropped the refresh token", body);
    // Both ends are allowed: kNow plus 1 second and kNow plus 87600 hours pass. A token without an
    // expiry is accepted too.
    if (t->Expiry && (*t->Expiry < kNow + seconds{1} || *t->Expiry > kNow + hours{24 * 365 * 10})) {
      fail("expiry outside one second .. ten years", body);
    }
    // What the store keeps reads back as the same token.
    Token back;
    if (!quillmate::google::TokenFromJson(quillmate::google::TokenToJson(*t), back) || back != *t) {
      fail("token does not survive the store", body);
    }
  }
}

// The status alone must decide: even a body that would parse as a good token has to come back as
// an error from both readers.
void failures(long status, std::string_view body) {
  HttpResponse resp{status, "application/json", std::string(body), {}};
  auto token = ParseTokenAnswer(resp, kNow, nullptr);
  if (token || !token.error().Message().starts_with("oauth2: cannot fetch token: ")) {
    fail("token endpoint failure not reported", body);
  }
  auto api = ParseApiAnswer(resp);
  if (api || !api.error().Message().starts_with("googleapi: ")) fail("API failure not reported", body);
  // Callers can get at the HTTP status only if a ServiceError is found inside the error, so its
  // presence and its number are both checked.
  for (const auto* e : {&token.error(), &api.error()}) {
    auto* detail = e->As<ServiceError>();
    if (detail == nullptr || detail->Status() != status) fail("failure lost its status", body);
  }
}

void apiAnswer(std::string_view body) {
  auto answer = ParseApiAnswer(HttpResponse{200, "application/json", std::string(body), {}});
  if (!answer) {
    if (!answer.error().Message().starts_with("googleapi: cannot decode answer: ")) {
      fail("undecodable answer without its lead-in", body);
    }
    return;
  }
  // Checked ahead of the dump() calls below, which recurse as deep as the value is nested.
  if (!quillmate::WithinJsonDepth(*answer)) fail("answer nested beyond the limit", body);

  // A refused or empty result ends the comparison, as "values" may then be absent and at() would
  // throw.
  if (auto rows = quillmate::sheet::RowsOf(*answer); rows && !rows->empty()) {
    const json& values = answer->at("values");
    // Sizes are compared before indexing, since reading past the end of a const JSON array is
    // undefined.
    if (rows->size() != values.size()) fail("rows lost", body);
    for (std::size_t r = 0; r < rows->size(); ++r) {
      if ((*rows)[r].size() != values[r].size()) fail("cells lost", body);
      for (std::size_t c = 0; c < (*rows)[r].size(); ++c) {
        // Comparing the dumped text is stricter than ==, which treats the numbers 1 and 1.0 as
        // equal.
        if ((*rows)[r][c].dump() != values[r][c].dump()) fail("cell changed in conversion", body);
      }
    }
  }

  auto g = quillmate::GmailFromProfile(*answer);
  if (answer->is_object() && answer->contains("email") && (*answer)["email"].is_string() &&
      g.Email != (*answer)["email"].get<std::string>()) {
    fail("profile email lost", body);
  }

  // The same answer as the stored token.
  Token stored;
  (void)quillmate::google::TokenFromJson(*answer, stored);
}

// Compares instants, not text, because one instant has several spellings: 04:00:00Z and
// 11:00:00+07:00 on the same day are equal. Text that does not parse is a valid outcome.
void rfc3339(std::string_view text) {
  auto t = quillmate::google::ParseRFC3339(text);
  if (!t) return;
  auto again = quillmate::google::ParseRFC3339(quillmate::google::FormatRFC3339(*t));
  if (!again || *again != *t) fail("time does not survive formatting", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no first byte to pick with.
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    // The remainder by 3 picks the label and the quotient picks the status, so the two vary
    // independently. For pick 16, 16 % 3 = 1 gives the form-urlencoded label and 16 / 3 = 5 gives
    // status 429.
    tokenAnswer(kContentTypes[pick % std::size(kContentTypes)], body);
    failures(kFailures[(pick / std::size(kContentTypes)) % std::size(kFailures)], body);
    apiAnswer(body);
    rfc3339(body);
  } catch (const std::exception& e) {
    // The readers report bad input through their return values, so an exception that reaches this
    // point counts as a failure.
    std::fprintf(stderr, "exception out of a Google answer reader: %s\n", e.what());
    std::abort();
  }
  return 0;
}
