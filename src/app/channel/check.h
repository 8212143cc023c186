#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/msg.h"

// The check before a run, as a channel takes part in it: the findings of one row, and what the
// check lends each channel's part (the rows' findings, the attachments it has looked at, the
// sheet's problems, progress and stop).
namespace quillmate {

struct RowMessage;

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

// Where the check is. Step "rows": `done` of `total` rows looked at. Step "whatsapp": `done` of
// `total` distinct numbers looked up.
struct PreflightProgress {
  std::string_view step;
  int done = 0;
  int total = 0;
};

// One attachment as the senders will find it: opened the way they open it (without blocking on
// a pipe), not read.
struct FileInfo {
  std::string problem;  // empty when it can be read; else why not, as the check says it
  std::uint64_t size = 0;
};
FileInfo InspectFile(const std::string& path);

// Rounded up, so a file over a limit never reads as the limit itself: "16.1 MB".
std::string Megabytes(std::uint64_t bytes);

// Blanks and line breaks around a text.
std::string_view TrimBlanks(std::string_view s);

class CheckHost {
 public:
  virtual ~CheckHost() = default;
  // The findings of row `index` (from 0).
  virtual PreflightRow& Row(std::size_t index) = 0;
  // An attachment, looked at once however many rows name it.
  virtual const FileInfo& File(const std::string& path) = 0;
  // What keeps the channel's rows from leaving at all ("WhatsApp belum ditautkan : ...").
  virtual void SheetProblem(std::string text) = 0;
  // Why recipients could not be looked up; they are noted as unchecked.
  virtual void LookupFailed(std::string why) = 0;
  // How many distinct recipients were to be looked up.
  virtual void DistinctRecipients(int n) = 0;
  virtual void Progress(const PreflightProgress& p) = 0;
  // Whether the check was asked to stop (asked anew each time); a part that ends early for it
  // says so with Stop.
  virtual bool Stopped() = 0;
  virtual void Stop() = 0;
};

// A channel's part of one check.
class ChannelCheck {
 public:
  virtual ~ChannelCheck() = default;
  // Row `index` (from 0) as it will leave; `cells` as the sheet gave them.
  virtual void Row(std::size_t index, const RowMessage& row, const std::vector<Json>& cells,
                   CheckHost& host) = 0;
  // Once the rows were looked at (all of them unless `stopped`): whether the channel can send at
  // all, and, unless stopped, what needs many rows at once (looking recipients up).
  virtual void Finish(CheckHost& host, bool stopped) = 0;
};

}  // namespace quillmate
