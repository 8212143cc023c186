// The matching rules callers rely on when they ask is(err, ErrX), and the texts of refusals.
#include "zindle/client/api/errors.h"

#include <gtest/gtest.h>

#include "zindle/client/types/events.h"

namespace zindle {
namespace {

// Leaves the code and text at their defaults, so a match between two such errors can come only
// from the error node.
Error iqWithNode(binary::Node errorNode) {
  IQError e;
  e.ErrorNode = std::move(errorNode);
  return e.ToError();
}

TEST(Errors, InfoQueryErrorsMatchByCodeAndTextOrByErrorNode) {
  struct Case {
    const char* name;
    Error err;
    // Held by reference, so whatever a row names here must outlive the table; conflictA is
    // therefore a local declared before it.
    const Error& target;
    bool match;
  };
  // These two nodes differ in one attribute value, which must be enough to keep them from
  // matching. The row that builds reason "a" afresh shows that equal content matches without being
  // the same object.
  const Error conflictA = iqWithNode(binary::Node("error", {{"reason", "a"}}));
  const Error conflictB = iqWithNode(binary::Node("error", {{"reason", "b"}}));
  // The rows with a human error over a 404 check that one value answers to both layers: it matches
  // ErrGroupNotFound and ErrIQNotFound, but not ErrNotInGroup. For disconnects the action is part
  // of the match, so "info query (retry)" does not match ErrIQDisconnected.
  const Case cases[] = {
      {"same code and text", MakeIQError(404, "item-not-found"), ErrIQNotFound, true},
      {"same code, other text", MakeIQError(404, "gone"), ErrIQNotFound, false},
      {"other code", MakeIQError(403, "forbidden"), ErrIQNotFound, false},
      {"forbidden", MakeIQError(403, "forbidden"), ErrIQForbidden, true},
      {"no code, same node", iqWithNode(binary::Node("error", {{"reason", "a"}})), conflictA, true},
      {"no code, other node", conflictB, conflictA, false},
      {"code against a node-only error", MakeIQError(404, "item-not-found"), conflictA, false},
      {"wrapped", wrap(MakeIQError(404, "item-not-found"), "failed to get group info"), ErrIQNotFound, true},
      {"human error over an iq error", wrapIQError(ErrGroupNotFound, MakeIQError(404, "item-not-found")),
       ErrGroupNotFound, true},
      {"the iq error under a human error", wrapIQError(ErrGroupNotFound, MakeIQError(404, "item-not-found")),
       ErrIQNotFound, true},
      {"another human error", wrapIQError(ErrGroupNotFound, MakeIQError(404, "item-not-found")),
       ErrNotInGroup, false},
      {"disconnected, same action", MakeDisconnectedError("info query", binary::Node("xmlstreamend")),
       ErrIQDisconnected, true},
      {"disconnected, retry action",
       MakeDisconnectedError("info query (retry)", binary::Node("xmlstreamend")), ErrIQDisconnected, false},
      {"plain text alike", Error("info query timed out"), ErrIQTimedOut, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, c.target), c.match) << c.name;
}

TEST(Errors, Texts) {
  // One object is filled in stepwise: with nothing set it reads as unknown, and once RawNode is
  // set the text quotes that node as XML.
  IQError e;
  EXPECT_EQ(e.ToError().Message(), "unknown info query error");
  e.RawNode = binary::Node("iq", {{"type", "weird"}});
  EXPECT_EQ(e.ToError().Message(), R"(info query returned unexpected response: <iq type="weird"/>)");
  // The human error's text replaces the inner one in the message; the inner error and its code
  // stay reachable through AsIQError.
  EXPECT_EQ(wrapIQError(ErrGroupNotFound, MakeIQError(404, "item-not-found")).Message(),
            "that group does not exist");
  // Fatal on null, because the next check dereferences the same lookup.
  ASSERT_NE(AsIQError(wrapIQError(ErrGroupNotFound, MakeIQError(404, "x"))), nullptr);
  EXPECT_EQ(AsIQError(wrapIQError(ErrGroupNotFound, MakeIQError(404, "x")))->Code, 404);
  EXPECT_EQ(MakeDisconnectedError("message send (retry)", {}).Message(),
            "websocket disconnected before message send (retry) returned response");
  EXPECT_EQ(MakeElementMissingError("list", "response to user info query").Message(),
            "missing <list> element in response to user info query");
}

TEST(Errors, RefusalReasonTexts) {
  EXPECT_EQ(ConnectFailureLoggedOut.String(), "401: logged out from another device");
  // A named constant may still lack a text of its own: 503 reads the same as the unnamed 418, and
  // the number is what tells them apart.
  EXPECT_EQ(ConnectFailureServiceUnavailable.String(), "503: unknown error");
  EXPECT_EQ(ConnectFailureReason{418}.String(), "418: unknown error");
  // Codes close to these three, such as 402 and 405, must not count as a logout, so the check
  // cannot be a range.
  for (int code : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason{code}.IsLoggedOut()) << code;
  for (int code : {402, 405, 409, 503}) EXPECT_FALSE(ConnectFailureReason{code}.IsLoggedOut()) << code;
  EXPECT_EQ(TempBanBroadcastList.String(), "106: you sent too many messages to a broadcast list");
  events::TemporaryBan ban;
  ban.Code = TempBanBlockedByUsers;
  EXPECT_EQ(ban.String(), "You've been temporarily banned: 102: too many people blocked you");
  // 90061 s = 25 × 3600 + 1 × 60 + 1, so the text is 25h1m1s: hours run past 24 and are not turned
  // into days.
  ban.Expire = std::chrono::seconds(90061);
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 102: too many people blocked you. The ban expires in 25h1m1s");
  // Below a minute the hour and minute parts are left out, giving 59s and not 0h0m59s.
  ban.Expire = std::chrono::seconds(59);
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 102: too many people blocked you. The ban expires in 59s");
}

}  // namespace
}  // namespace zindle
