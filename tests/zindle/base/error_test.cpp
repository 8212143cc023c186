/*
 * Checks how errors are chained, compared and passed up. wrap puts text in front and keeps the
 * wrapped error as the cause, and is() searches from its first argument down through the causes. A
 * link matches by identity, by the rule of its attached detail, or by a library error code. The
 * small half, quarter and check functions drive the macros that return early on failure.
 */
#include "zindle/base/error.h"

#include <gtest/gtest.h>

namespace zindle {
namespace {

const Error ErrSentinel{"info query timed out"};
const Error ErrOther{"info query timed out"};  // same text, different identity

// Matches by code and (when the target gives one) text, like an info-query error.
struct CodeDetail final : ErrorDetail {
  CodeDetail(int c, std::string t) : code(c), text(std::move(t)) {}
  // The rule runs one way. A target with empty text accepts any text under its code, so 403
  // "whatever" matches the target 403 "", but with the roles swapped "" would be compared with
  // "whatever" and fail. A target without a CodeDetail makes the cast give null and never matches
  // here.
  bool Matches(const Error& target) const override {
    auto* other = dynamic_cast<const CodeDetail*>(target.Detail());
    return other != nullptr && other->code == code && (other->text.empty() || other->text == text);
  }
  int code;
  std::string text;
};

Error codeError(int code, std::string text) {
  return Error("info query returned status " + std::to_string(code) + ": " + text,
               std::make_shared<CodeDetail>(code, text));
}

TEST(Error, WrapKeepsCauseAndText) {
  Error inner = wrap(ErrSentinel, "failed to send usync query");
  Error outer = wrap(inner, "failed to get device list");
  EXPECT_EQ(outer.Message(), "failed to get device list: failed to send usync query: info query timed out");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "failed to send usync query: info query timed out");
  EXPECT_TRUE(is(outer, ErrSentinel));
  EXPECT_FALSE(is(outer, ErrOther)) << "identity, not text, decides";
  // The search follows causes only, so an inner error does not match the outer one built around
  // it.
  EXPECT_FALSE(is(ErrSentinel, outer));
}

TEST(Error, CopiesKeepIdentity) {
  Error copy = ErrSentinel;
  Result<int> r = copy;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSentinel));
  // Copying into a Result and reading it back must still give the same identity, since sentinels
  // are compared that way.
  EXPECT_TRUE(r.error().SameAs(ErrSentinel));
}

TEST(Error, WithCausePlacesTextFreely) {
  Error e = Error::WithCause("bad thing (info query timed out) happened", ErrSentinel);
  EXPECT_EQ(e.Message(), "bad thing (info query timed out) happened");
  EXPECT_TRUE(is(wrap(e, "outer"), ErrSentinel));
}

TEST(Error, DetailMatchRule) {
  const Error notFound = codeError(404, "item-not-found");
  const Error anyForbidden = Error("forbidden", std::make_shared<CodeDetail>(403, ""));
  struct Case {
    Error err;
    const Error& target;
    bool want;
  } cases[] = {
      {codeError(404, "item-not-found"), notFound, true},
      {wrap(wrap(codeError(404, "item-not-found"), "a"), "b"), notFound, true},
      {codeError(404, "other"), notFound, false},
      {codeError(403, "whatever"), anyForbidden, true},
      {codeError(500, "x"), anyForbidden, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is(c.err, c.target), c.want) << c.err.Message();
  }
  Error wrapped = wrap(codeError(404, "item-not-found"), "lookup");
  // The detail sits on the wrapped cause, not on the outer error, so As has to walk the chain to
  // find it.
  const auto* d = wrapped.As<CodeDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 404);
  EXPECT_EQ(Error("plain").As<CodeDetail>(), nullptr);
}

TEST(Error, LibraryCodes) {
  auto ec = std::make_error_code(std::errc::connection_refused);
  Error e = wrap(Error(ec, "dial"), "failed to connect");
  EXPECT_TRUE(is(e, ec));
  EXPECT_FALSE(is(e, std::make_error_code(std::errc::timed_out)));
  // The text for a code differs between platforms, so the expected string takes it from ec itself.
  EXPECT_EQ(e.Message(), "failed to connect: dial: " + ec.message());
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

// Shows both macro forms: 3 fails in the first step and gains the prefix, while 6 gives 3, fails
// in the second step and passes "odd" on unchanged.
Result<int> quarter(int v) {
  ZTRY_WRAP(auto h, half(v), "first half");
  ZTRY(auto q, half(h));
  return q;
}

// Drops the value on success, so a Result can be checked inside a function that returns Status.
Status check(int v) {
  ZTRY_STATUS_WRAP(half(v), "check");
  return Ok();
}

TEST(Error, TryMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().Message(), "first half: odd");
  EXPECT_EQ(quarter(6).error().Message(), "odd");
  EXPECT_TRUE(check(2));
  EXPECT_EQ(check(1).error().Message(), "check: odd");
}

}  // namespace
}  // namespace zindle
