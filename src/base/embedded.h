#pragma once

#include <span>
#include <string_view>

namespace base {

// A file built into the program (see cmake/Embed.cmake).
struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, '/'-separated
  std::string_view data;
};

}  // namespace base
