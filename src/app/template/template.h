#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zindle/base/error.h"

// Messages filled from a row's own cells: `{{Heading}}` in a subject, a body or an attachment
// name stands for the row's cell under that heading, `{{Heading|text}}` gives a text for an empty
// cell, and `{{{{` writes `{{` itself. A template is read once and bound to the headings, so
// filling a row is a walk over its pieces with each cell found by its column.
namespace quillmate {

// Where a filled text goes, which decides how a value is written into it.
enum class FillContext {
  Text,      // a subject or a WhatsApp text: the value as it is
  Html,      // an e-mail body: the value escaped, its line breaks kept as <br>
  FileName,  // an attachment name: the value must be one file name inside the attachment folder
};

// Why a row's template cannot be filled.
struct FillProblem {
  enum class Kind {
    NoHeadings,      // the sheet has no heading row (detail: why)
    UnknownHeading,  // no column carries the heading
    EmptyCell,       // the cell is empty and the placeholder gives no text for it
    BadFileName,     // the value would not stay one file name (detail: why)
  };
  Kind kind;
  std::string heading;  // as the placeholder writes it
  std::string detail;
  bool operator==(const FillProblem&) const = default;
};

// The problem as the row's line and the check say it, in Indonesian: the row (1-based, as the run
// counts), the field ("subjek", "isi pesan", "lampiran") and the heading.
std::string DescribeFill(const FillProblem& problem, int row, std::string_view field);

// A heading as placeholders match it: surrounding blanks gone, every run of inner blanks one space,
// A-Z as a-z. Blanks are spaces, tabs, line breaks and the no-break space spreadsheets paste.
std::string HeadingKey(std::string_view heading);

// The heading row of a sheet: which column each heading names.
class Headings {
 public:
  // No heading row: every placeholder fails with `why`.
  static Headings None(std::string why);
  // `cells` from the first column of the range on (`firstColumn`, 0 for A, names columns in
  // warnings); empty cells name no column. When two columns carry the same heading the leftmost
  // wins (it is the one a reader sees first), with a warning.
  explicit Headings(std::span<const std::string> cells, std::size_t firstColumn = 0);

  std::optional<std::size_t> Find(std::string_view heading) const;
  // Why there are no headings; empty when there are.
  const std::string& Missing() const { return missing_; }
  // One line per heading that two or more columns share.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  Headings() = default;
  std::unordered_map<std::string, std::size_t> columns_;
  std::vector<std::string> warnings_;
  std::string missing_;
};

class MessageTemplate {
 public:
  // Reads `text` once; a placeholder's heading is looked up now. An error (in Indonesian) for a
  // `{{` that is never closed or a placeholder without a heading.
  static zindle::Result<MessageTemplate> Parse(std::string_view text, const Headings& headings);

  bool HasPlaceholders() const { return placeholders_ > 0; }
  // Appends the text with the row's `cells` in place (cells from the first column of the range
  // on; missing cells are empty). The first problem instead, leaving `out` half-written.
  std::optional<FillProblem> Render(std::span<const std::string> cells, FillContext context,
                                    std::string& out) const;

 private:
  struct Piece {
    std::string text;  // the literal text, or the heading as written
    bool placeholder = false;
    std::optional<std::string> fallback;
    std::optional<std::size_t> column;
  };
  std::vector<Piece> pieces_;
  std::size_t placeholders_ = 0;
  std::string missing_;  // the headings' Missing(), for a placeholder
};

// The templates of one run: each distinct text is read once however many rows carry it.
class TemplateSet {
 public:
  explicit TemplateSet(std::shared_ptr<const Headings> headings);
  const zindle::Result<MessageTemplate>& Get(const std::string& text);
  const Headings& GetHeadings() const { return *headings_; }

 private:
  std::shared_ptr<const Headings> headings_;
  std::unordered_map<std::string, zindle::Result<MessageTemplate>> parsed_;
};

// Whether a text holds "{{": only such a text is filled, every other goes out as it is.
inline bool HasTemplate(std::string_view text) { return text.find("{{") != std::string_view::npos; }

}  // namespace quillmate
