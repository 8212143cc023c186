#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/journal.h"
#include "app/run/run.h"
#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/error.h"
#include "zindle/types/jid.h"

namespace zindle {
class Client;
}

// The pre-flight check: every fetched row of the sheet looked at as the send run would take it,
// without sending anything. It finds rows the run would fail (an unsupported type, a recipient
// that is no address or number, a number without WhatsApp, a missing or too large attachment),
// what the whole sheet lacks (Google not signed in, WhatsApp not linked), rows an earlier run
// already sent, and how long the run's pauses will take.
namespace quillmate {

// Gmail takes at most this much in attachments per message (all of a row's files together).
inline constexpr std::uint64_t kGmailAttachmentLimitBytes = 25u << 20;
// The service refuses images, videos and audio larger than this; documents go up to
// kMaxWhatsappAttachmentBytes.
inline constexpr std::uint64_t kWhatsappMediaLimitBytes = 16u << 20;
// The most users one device lookup asks for. The client sets no cap; a group send asks for all of
// a group's members (up to 1,024) in one query, so queries of this size are ones the service
// answers every day. Larger sheets take one query per this many distinct numbers.
inline constexpr std::size_t kPreflightLookupChunk = 1000;

// The pacing a run would go by now (its pause before each WhatsApp row is `pauseSeconds` plus a
// uniformly drawn part of `jitterSeconds`, so `pauseSeconds + jitterSeconds / 2` on average).
using PauseFn = std::function<Pacing()>;

// Whether the WhatsApp device can be used now.
enum class WhatsappLink {
  NotLinked,  // no client, or no device linked to an account
  Offline,    // linked, but not connected and logged in right now
  Ready,
};

// Where the check is. Step "rows": `done` of `total` rows looked at. Step "whatsapp": `done` of
// `total` distinct numbers looked up.
struct PreflightProgress {
  std::string_view step;
  int done = 0;
  int total = 0;
};

// What the check needs from outside, each replaceable in tests.
struct PreflightEnv {
  // The device JIDs of `users` (user JIDs on the default server), as Client::GetUserDevices
  // answers: users without a device contribute none. Called once per kPreflightLookupChunk
  // distinct users. Null: numbers are not looked up (reported unchecked).
  std::function<zindle::Result<std::vector<zindle::types::JID>>(std::span<const zindle::types::JID> users)>
      lookupDevices;
  // Whether e-mail rows can leave: a Google token and the signed-in identity.
  std::function<bool()> googleSignedIn;
  std::function<WhatsappLink()> whatsapp;
  // Null: no row is reported as already sent.
  std::shared_ptr<journal::Journal> journal;
  // Null: the default pause (kWhatsappPause, no jitter).
  PauseFn pause;
  // Called now and then while checking (see progressRows and progressInterval) and before and
  // after each lookup query. May be null.
  std::function<void(const PreflightProgress&)> progress;
  // Asked between rows and between lookup queries; true ends the check early. May be null.
  std::function<bool()> stopped;
  std::size_t lookupChunk = kPreflightLookupChunk;
  // A "rows" progress goes out once at least this many rows and this much time have passed since
  // the last one.
  int progressRows = 100;
  std::chrono::milliseconds progressInterval{200};
};

// One row with something to say about it.
struct PreflightRow {
  int position = 0;       // 1-based, as the run counts
  std::string channel;    // the type as the run reads it ("whatsapp" when empty)
  std::string recipient;  // as in the sheet
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  bool unchecked = false;    // its number could not be looked up
  bool alreadySent = false;  // an earlier run sent this row to this recipient
};

struct PreflightResult {
  int total = 0;
  int ok = 0;           // no problem, and everything that could be checked was
  int problems = 0;     // at least one problem
  int unchecked = 0;    // no problem found, but the number could not be looked up
  int alreadySent = 0;  // a note, counted apart (these rows are also in ok or problems)
  int whatsappRows = 0;
  int emailRows = 0;
  // The pauses of a run of every WhatsApp row, and of one that leaves out the already sent rows.
  double expectedSeconds = 0;
  double expectedSecondsNew = 0;
  std::vector<std::string> sheetProblems;
  // Why numbers could not be looked up; empty when none was left unchecked for a failure.
  std::string lookupError;
  int distinctNumbers = 0;
  bool stopped = false;
  // Only rows with problems or notes, in order.
  std::vector<PreflightRow> rows;

  // The page's "preflight" key.
  Json ToJson() const;
  // The one-line summary in Indonesian.
  std::string Summary() const;
};

// Checks `rows` (the sheet's values) as the send run would send them. Makes no change anywhere.
PreflightResult CheckRows(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env);

// An e-mail address a sane sender accepts: one "@", a non-empty local part, a domain with a dot
// and no empty label, no blanks or control characters. Blanks around it are not taken off here.
bool ValidEmailAddress(std::string_view address);

// "1 jam 40 menit", "5 menit 30 detik", "45 detik" (rounded up to whole seconds).
std::string DurationText(double seconds);

// The command "preflight": checks the fetched rows of M.Sheet, reports progress records
// ("preflight_progress") and the result ("preflight"), and clears IsProcessing in its last
// record.
class Preflight {
 public:
  explicit Preflight(PreflightEnv env);

  void operator()(Msg& M);
  // Registers "preflight" as a run command (it runs on the App's run thread, so the page's read
  // loop goes on) and ends a check in progress at shutdown.
  void Install(App& app);
  // Ends the check in progress at its next row or lookup query. Any thread.
  void Stop();

 private:
  bool stopped();

  PreflightEnv env_;
  std::mutex mu_;
  bool stop_ = false;
};

// The environment of the product: the lookup through WhatsApp(), its link state, Google's
// sign-in on `M` (read under its lock), the given journal and pause.
PreflightEnv ProductPreflightEnv(Msg& M, std::shared_ptr<journal::Journal> journal, PauseFn pause);

// The device lookup through the client `client()` gives at each call (null: "no WhatsApp client").
std::function<zindle::Result<std::vector<zindle::types::JID>>(std::span<const zindle::types::JID>)>
ClientDeviceLookup(std::function<zindle::Client*()> client);
// The link state of that client.
WhatsappLink ClientLinkState(zindle::Client* client);

}  // namespace quillmate
