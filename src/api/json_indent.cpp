/*
 * Re-lays JSON text in one pass over its bytes, adding a line break and `depth` copies of `indent`
 * after each comma and around non-empty brackets. String contents are copied untouched, with
 * escapes tracked so that brackets and commas inside strings are ignored. An opening bracket holds
 * back its break until the next byte shows whether the container is empty.
 */
#include "api/json_indent.h"

namespace api {

std::string IndentJSON(std::string_view compact, std::string_view indent, int depth) {
  std::string out;
  out.reserve(compact.size() * 2);
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  bool inString = false;
  bool escaped = false;
  // An opening bracket waits for the next character: a closing one right
  // after it keeps the pair on one line.
  bool openPending = false;
  for (const char c : compact) {
    if (inString) {
      out += c;
      // An escaped byte, even a quote, never ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // For example, with a two-space indent, "[1]" becomes "[\n  1\n]", while "[]" stays as it is.
    if (openPending && c != '}' && c != ']') {
      openPending = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        openPending = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // The container is empty and depth was never raised, so nothing is lowered and no break is
        // added.
        if (openPending) {
          openPending = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace api
