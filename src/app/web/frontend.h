#pragma once

#include <span>
#include <string_view>

// The page folder built into the program (generated from src/frontend at build time).
namespace quillmate::frontend {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder, "/"-separated
  std::string_view data;
};

std::span<const EmbeddedFile> Files();

}  // namespace quillmate::frontend
