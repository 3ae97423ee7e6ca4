/*
 * Maps a file name's extension to a MIME type through a fixed table, ignoring case and any folder
 * part of the name.
 */
#include "web/content_type.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace web {

namespace {

// Searched by a linear scan for an exact match of the lowercased extension, dot included; an
// extension that is not in the table yields no type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypesByExtension = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

}  // namespace

std::string ContentTypeByName(std::string_view name) {
  // Folder names are cut off first, so the dot in "v1.2/readme" is not taken for an extension.
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the last dot counts: "a.tar.gz" looks up ".gz", which is not listed, so it gets "";
  // "Photo.JPG" gives "image/jpeg".
  const std::string extension = base::ToLower(name.substr(dot));
  for (const auto& [known, type] : kTypesByExtension) {
    if (extension == known) return std::string(type);
  }
  return "";
}

}  // namespace web
