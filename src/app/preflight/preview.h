#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/channel/channel.h"
#include "app/web/app.h"
#include "app/web/msg.h"

// One fetched row as the message its recipient would get: filled from its cells, with its
// attachments and whatever would keep it from leaving. Nothing is sent.
namespace quillmate {

struct RowPreview {
  struct File {
    std::string path;
    std::string kind;  // see Channel::Attachments
    std::uint64_t size = 0;
    std::string problem;
  };
  int row = 0;          // 1-based, as the run counts
  int total = 0;        // rows fetched
  std::string channel;  // the channel's name; "" for a type no channel sends
  std::string type, recipient, subject, body;
  bool html = false;  // the body is an e-mail's HTML
  std::vector<File> attachments;
  std::vector<std::string> problems;

  // The page's "preview" key.
  Json ToJson() const;
};

// Row `position` (from 1) of `rows`; an error text (Indonesian) when there is no such row.
zindle::Result<RowPreview> PreviewRow(const std::vector<std::vector<Json>>& rows,
                                      const std::optional<HeadingRow>& headings, const Channels& channels,
                                      std::int64_t position);

// The page's "preview_row" {"row": n}: answered with status "preview" and the "preview" key.
void InstallPreview(App& app, std::shared_ptr<const Channels> channels);

}  // namespace quillmate
