#include "playback/text_overlays.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "base/time.h"

namespace playback {

namespace {

constexpr std::string_view kClockTag = "@time(";
constexpr std::string_view kFilterPrefix = "drawtext=";
constexpr std::string_view kWhitespace = " \n\t\r";
// Stands for the clock's expansion while the entry is taken apart; removed
// from what the caller sent.
constexpr char kClockMark = '\x1f';

// The options of drawtext a caller may set: none reads a file (fontfile,
// textfile) or anything else outside the picture.
constexpr std::string_view kHarmlessOptions[] = {
    "text",         "x",         "y",          "fontsize", "fontcolor",    "fontcolor_expr", "font",    "alpha",
    "bordercolor",  "borderw",   "box",        "boxcolor", "boxborderw",   "shadowcolor",    "shadowx", "shadowy",
    "line_spacing", "expansion", "fix_bounds", "tabsize",  "start_number", "enable"};

struct Place {
  std::string x;
  std::string y;
};

struct CornerTag {
  std::string_view tag;
  Place place;
};
const CornerTag kCornerTags[] = {
    {"@tr(", {"w-tw-10", "10"}}, {"@br(", {"w-tw-10", "h-th-10"}}, {"@bl(", {"10", "h-th-10"}}, {"@tl(", {"10", "10"}}};

Place automaticPlace(int k, int lineStep) {
  switch (k) {
    case 0: return {"10", "10"};
    case 1: return {"w-tw-10", "10"};
    case 2: return {"w-tw-10", "h-th-10"};
    case 3: return {"10", "h-th-10"};
    default: return {"10", std::to_string(static_cast<int64_t>(k - 3) * lineStep + 10)};
  }
}

// One token the way FFmpeg reads it: blanks skipped at the start, "\" takes
// the next character as it is, '…' is taken as it is, ended by an unquoted
// terminator. Tells where it ended and whether a quote or an escape was left
// open (they would swallow what follows).
struct Token {
  std::string value;
  size_t end = 0;
  bool openQuote = false;
  bool danglingEscape = false;
};

Token readToken(std::string_view text, size_t from, std::string_view terminators) {
  Token token;
  size_t p = text.find_first_not_of(kWhitespace, from);
  if (p == std::string_view::npos) p = text.size();
  while (p < text.size() && terminators.find(text[p]) == std::string_view::npos) {
    const char c = text[p++];
    if (c == '\\') {
      if (p == text.size()) {
        token.danglingEscape = true;
        break;
      }
      token.value += text[p++];
    } else if (c == '\'') {
      const size_t close = text.find('\'', p);
      if (close == std::string_view::npos) {
        token.openQuote = true;
        p = text.size();
        break;
      }
      token.value.append(text.substr(p, close - p));
      p = close + 1;
    } else {
      token.value += c;
    }
  }
  token.end = p;
  return token;
}

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '.';
}

bool harmlessOption(std::string_view key) {
  return std::find(std::begin(kHarmlessOptions), std::end(kHarmlessOptions), key) != std::end(kHarmlessOptions);
}

// "key=value:key=value…" with every key named and harmless.
bool harmlessOptionList(std::string_view options) {
  size_t p = 0;
  while (p < options.size()) {
    p = options.find_first_not_of(kWhitespace, p);
    if (p == std::string_view::npos) return true;
    const size_t keyStart = p;
    while (p < options.size() && isKeyChar(options[p])) ++p;
    const std::string_view key = options.substr(keyStart, p - keyStart);
    p = std::min(options.find_first_not_of(kWhitespace, p), options.size());
    // An option without a name would be drawtext's first one, its font file.
    if (key.empty() || p >= options.size() || options[p] != '=' || !harmlessOption(key)) return false;
    const Token value = readToken(options, p + 1, ":");
    if (value.openQuote || value.danglingEscape) return false;
    p = value.end;
    if (p < options.size()) ++p;  // the ':'
  }
  return true;
}

std::optional<int64_t> unixTime(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// FFmpeg's running time, shown as local time from the instant on.
std::string clockExpansion(std::string_view number) {
  const int64_t start = unixTime(number).value_or(0);
  const int64_t offset = base::ToLocal(base::Time::FromUnix(start)).gmtOffsetSeconds;
  return "%{pts\\:gmtime\\:" + std::to_string(start + offset) + "}";
}

// The entry with its first clock tag replaced by kClockMark, and the
// expansion the mark stands for ("" when there is no tag).
struct Entry {
  std::string text;
  std::string clock;
};

Entry withClockMarked(std::string text) {
  std::erase(text, kClockMark);
  Entry entry{std::move(text), ""};
  const size_t tag = entry.text.find(kClockTag);
  if (tag == std::string::npos) return entry;
  const size_t close = entry.text.find(')', tag + kClockTag.size());
  if (close == std::string::npos) return entry;
  const size_t numberAt = tag + kClockTag.size();
  entry.clock = clockExpansion(std::string_view(entry.text).substr(numberAt, close - numberAt));
  entry.text.replace(tag, close + 1 - tag, 1, kClockMark);
  return entry;
}

std::string withClock(std::string_view text, const std::string& clock) {
  return base::ReplaceAll(std::string(text), std::string(1, kClockMark), clock);
}

// The plain text as drawtext's text value, quoted for the graph.
std::string quotedText(std::string_view text, const std::string& clock) {
  std::string value;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t mark = text.find(kClockMark, from);
    const std::string_view part =
        text.substr(from, mark == std::string_view::npos ? std::string_view::npos : mark - from);
    value += escapeOptionValue(part, base::Contains(part, "%{"));
    if (mark == std::string_view::npos) break;
    value += clock;
    from = mark + 1;
  }
  return "'" + base::ReplaceAll(value, "'", "'\\''") + "'";
}

std::string completedFilter(std::string filter, const std::optional<Place>& place, int fontSize) {
  if (place && !base::Contains(filter, "x=")) filter += ":x=" + place->x;
  if (place && !base::Contains(filter, "y=")) filter += ":y=" + place->y;
  if (!base::Contains(filter, "fontsize=")) filter += ":fontsize=" + std::to_string(fontSize);
  if (!base::Contains(filter, "fontcolor=")) filter += ":fontcolor=white";
  if (!base::Contains(filter, "bordercolor=")) filter += ":bordercolor=black:borderw=2";
  return filter;
}

}  // namespace

int overlayFontSize(int referenceWidth) { return referenceWidth > 0 ? referenceWidth / 50 : 25; }

int overlayLineStep(int fontSize) { return std::max(20, static_cast<int>(fontSize * 1.4)); }

bool safeDrawtextEntry(std::string_view entry) {
  if (!entry.starts_with(kFilterPrefix)) return false;
  const std::string_view options = entry.substr(kFilterPrefix.size());
  // The whole rest must be this filter's option list: a terminator would
  // start another filter or a link label.
  const Token list = readToken(options, 0, "[],;");
  if (list.end != options.size() || list.openQuote || list.danglingEscape) return false;
  return harmlessOptionList(list.value);
}

std::string escapeOptionValue(std::string_view text, bool keepEscapes) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (keepEscapes && c == '\\' && i + 1 < text.size()) {
      out += c;
      out += text[++i];
      continue;
    }
    if (c == '\\' || c == '\'' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

TextOverlays textOverlayFilters(const std::vector<std::string>& entries, int fontSize, int lineStep) {
  TextOverlays overlays;
  int placed = 0;
  for (const std::string& given : entries) {
    if (given.empty()) continue;
    Entry entry = withClockMarked(given);

    std::string_view body = entry.text;
    std::optional<Place> place;
    for (const CornerTag& corner : kCornerTags) {
      if (body.size() > corner.tag.size() && body.starts_with(corner.tag) && body.ends_with(')')) {
        body = body.substr(corner.tag.size(), body.size() - corner.tag.size() - 1);
        place = corner.place;
        break;
      }
    }

    // Only a whole entry is a filter: the text of a corner tag is drawn.
    const bool filter = !place && body.starts_with(kFilterPrefix);
    const std::string filterText = filter ? withClock(body, entry.clock) : "";
    if (filter && !safeDrawtextEntry(filterText)) {
      overlays.refused.push_back(given);
      continue;
    }

    const bool ownPlace = base::Contains(entry.text, "x=") || base::Contains(entry.text, "y=");
    if (!place && !ownPlace) place = automaticPlace(placed++, lineStep);

    if (filter) {
      overlays.filters.push_back(completedFilter(filterText, place, fontSize));
      continue;
    }
    const Place at = place.value_or(Place{"10", "10"});
    overlays.filters.push_back("drawtext=text=" + quotedText(body, entry.clock) +
                               ":fontcolor=white:fontsize=" + std::to_string(fontSize) + ":x=" + at.x +
                               ":y=" + at.y + ":bordercolor=black:borderw=2");
  }
  return overlays;
}

}  // namespace playback
