#pragma once

// The indented form of the codec's JSON text, for files people may open:
// one member or element per line, the given indent per level, ": " after
// each key, empty objects and lists as {} and [], no final line feed.

#include <string>
#include <string_view>

#include "api/json.h"
#include "base/error.h"

namespace api {

// Re-lays compact JSON text (as TryEncodeJSON writes it) in the indented form,
// for a value that stands `depth` levels deep in the text around it (its
// inner lines are indented that much further).
std::string IndentJSON(std::string_view compact, std::string_view indent, int depth = 0);

template <class T>
base::Result<std::string> TryEncodeJSONIndent(const T& value, std::string_view indent) {
  auto compact = TryEncodeJSON(value);
  if (!compact) return compact;
  return IndentJSON(*compact, indent);
}

}  // namespace api
