// JSON text: the reader of the first value of a text and the compact writer.
// Both follow the bytes and messages the web interface and the peers have
// always seen from this service.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "api/json.h"
#include "base/strings.h"

namespace api {

namespace {

// Nesting deeper than this is refused rather than risking the stack: the
// reader and the writer recurse once per level, and a level takes a few
// hundred bytes of stack (more under sanitizers), so 1,000 levels fit with
// room to spare in the 2 MB stacks that threads get under tight limits.
// Nothing the service is sent nests more than a handful of levels.
constexpr int kMaxDepth = 1000;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr uint32_t kReplacementRune = 0xFFFD;

// ---------------------------------------------------------------------------
// Writing.

// Shortest digits that read back as the same double: a plain decimal
// between 1e-6 and 1e21 (padded with zeros, 1e20 is 100000000000000000000),
// exponent form outside, with one-digit negative exponents written without
// padding (1e-7, but 1e+21).
void appendFloat(std::string& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
    out.append(text);
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t exponentAt = text.find('e');
  std::string digits(1, text[0]);
  if (exponentAt > 1) digits.append(text.substr(2, exponentAt - 2));
  std::string_view exponentText = text.substr(exponentAt + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  const int wholeDigits = exponent + 1;
  if (wholeDigits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-wholeDigits), '0');
    out += digits;
  } else if (static_cast<size_t>(wholeDigits) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(wholeDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(wholeDigits));
    out += '.';
    out.append(digits, static_cast<size_t>(wholeDigits));
  }
}

// The bytes a text is written as they are: printable ASCII other than the
// quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<size_t>(b)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flushPlain = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flushPlain();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters, and <, >, & so that a reply pasted
          // into HTML cannot open a tag.
          out += "\\u00";
          out += kHexDigits[b >> 4];
          out += kHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = base::DecodeRune(s, i, rune);
    if (len == 0) {
      flushPlain();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      flushPlain();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flushPlain();
  out += '"';
}

std::string nonFiniteName(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// ---------------------------------------------------------------------------
// Reading.

// A byte as syntax errors show it: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  // A byte above 0x7F is shown as the Latin-1 character of that value.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string out = "'";
  base::AppendRune(out, c);
  out += '\'';
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a number too large or too small for a double: infinity or
// zero, with the sign of the text.
double outOfRangeNumber(std::string_view text) {
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t exponentAt = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponentAt);
  long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view digits = text.substr(exponentAt + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range) exponent = digits.front() == '-' ? -1000000 : 1000000;
  }
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  long magnitude = 0;
  if (whole != "0") {
    magnitude = static_cast<long>(whole.size()) - 1 + exponent;
  } else {
    const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
    const size_t firstNonZero = fraction.find_first_not_of('0');
    magnitude = -static_cast<long>(firstNonZero == std::string_view::npos ? 0 : firstNonZero) - 1 + exponent;
  }
  const double value = magnitude > 0 ? HUGE_VAL : 0.0;
  return negative ? -value : value;
}

// Reads JSON text. Checking the syntax of the first value of a text and
// building a JSON value from it are the same walk; the second is left out
// when no value is wanted (out is null).
class Reader {
 public:
  explicit Reader(std::string_view text, size_t pos = 0) : text_(text), pos_(pos) {}

  // Where the first value starts and ends, or its syntax error; the value
  // goes to out when given.
  base::Result<std::string_view> CheckFirstValue(Json* out = nullptr) {
    skipSpace();
    if (atEnd()) return base::Fail("EOF");
    const size_t start = pos_;
    if (!readValue(out, 0)) return std::unexpected(base::Error(std::move(error_)));
    return text_.substr(start, pos_ - start);
  }

  // The value at the reading position of a checked text. A number too large
  // for a double is null, and a type error in errors when given.
  Json Value(detail::DecodeState* errors) {
    numberErrors_ = errors;
    Json value;
    readValue(&value, 0);
    return value;
  }

  std::string String() {
    std::string text;
    readString(&text);
    return text;
  }

  void Skip() { readValue(nullptr, 0); }

  size_t pos() const { return pos_; }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  bool unexpectedEnd() {
    error_ = "unexpected EOF";
    return false;
  }

  bool invalid(unsigned char c, std::string_view context) {
    error_ = fmt::format("invalid character {} {}", quoteChar(c), context);
    return false;
  }

  // Skips space and makes sure a byte follows.
  bool nextToken() {
    skipSpace();
    return atEnd() ? unexpectedEnd() : true;
  }

  bool readValue(Json* out, int depth) {
    const unsigned char c = peek();
    switch (c) {
      case '{': return readObject(out, depth + 1);
      case '[': return readArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!readString(out != nullptr ? &text : nullptr)) return false;
        if (out != nullptr) *out = std::move(text);
        return true;
      }
      case 't': return readLiteral("true", Json(true), out);
      case 'f': return readLiteral("false", Json(false), out);
      case 'n': return readLiteral("null", Json(nullptr), out);
    }
    if (c == '-' || isDigit(static_cast<char>(c))) return readNumber(out);
    return invalid(c, "looking for beginning of value");
  }

  bool readLiteral(std::string_view word, Json value, Json* out) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      if (text_[pos_] != word[i]) {
        return invalid(peek(), fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  bool readObject(Json* out, int depth) {
    if (depth > kMaxDepth) return invalid(peek(), "exceeded max depth");
    ++pos_;
    Json::object_t::Container* entries = nullptr;
    if (out != nullptr) {
      *out = Json::object();
      entries = &detail::objectEntries(*out);
    }
    std::unordered_map<std::string, size_t> index;  // only for large objects
    if (!nextToken()) return false;
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (peek() != '"') return invalid(peek(), "looking for beginning of object key string");
      std::string key;
      if (!readString(entries != nullptr ? &key : nullptr) || !nextToken()) return false;
      if (peek() != ':') return invalid(peek(), "after object key");
      ++pos_;
      Json value;
      if (!nextToken() || !readValue(entries != nullptr ? &value : nullptr, depth)) return false;
      if (entries != nullptr) addMember(*entries, index, std::move(key), std::move(value));
      if (!nextToken()) return false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return invalid(peek(), "after object key:value pair");
      ++pos_;
      if (!nextToken()) return false;
    }
  }

  // A repeated key keeps its first place and takes the last value.
  static void addMember(Json::object_t::Container& entries, std::unordered_map<std::string, size_t>& index,
                        std::string key, Json value) {
    constexpr size_t kLinearSearchLimit = 32;
    if (entries.size() < kLinearSearchLimit) {
      for (auto& entry : entries) {
        if (entry.first == key) {
          entry.second = std::move(value);
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
      }
      if (auto it = index.find(key); it != index.end()) {
        entries[it->second].second = std::move(value);
        return;
      }
      index.emplace(key, entries.size());
    }
    entries.emplace_back(std::move(key), std::move(value));
  }

  bool readArray(Json* out, int depth) {
    if (depth > kMaxDepth) return invalid(peek(), "exceeded max depth");
    ++pos_;
    Json::array_t* items = nullptr;
    if (out != nullptr) {
      *out = Json::array();
      items = &out->get_ref<Json::array_t&>();
    }
    if (!nextToken()) return false;
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json item;
      if (!readValue(items != nullptr ? &item : nullptr, depth)) return false;
      if (items != nullptr) items->push_back(std::move(item));
      if (!nextToken()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return invalid(peek(), "after array element");
      ++pos_;
      if (!nextToken()) return false;
    }
  }

  bool readHex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      const int digit = hexValue(text_[pos_]);
      if (digit < 0) return invalid(peek(), "in \\u hexadecimal character escape");
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // After "\u" and its four digits: a surrogate pair becomes one character,
  // a lone surrogate becomes U+FFFD.
  bool readUnicodeEscape(std::string& out) {
    uint32_t rune = 0;
    if (!readHex4(rune)) return false;
    if (rune >= 0xD800 && rune <= 0xDFFF) {
      const bool pairFollows =
          rune < 0xDC00 && pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
      if (pairFollows) {
        const size_t escapeAt = pos_;
        pos_ += 2;
        uint32_t low = 0;
        if (!readHex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          base::AppendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        pos_ = escapeAt;  // the second escape stands on its own
      }
      rune = kReplacementRune;
    }
    base::AppendRune(out, rune);
    return true;
  }

  // Reads a string literal; its text goes to out when given.
  bool readString(std::string* out) {
    std::string scratch;
    std::string& text = out != nullptr ? *out : scratch;
    ++pos_;
    while (true) {
      if (atEnd()) return unexpectedEnd();
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return invalid(c, "in string literal");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return unexpectedEnd();
        const char e = text_[pos_++];
        switch (e) {
          case '"': text += '"'; break;
          case '\\': text += '\\'; break;
          case '/': text += '/'; break;
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case 'u':
            if (!readUnicodeEscape(text)) return false;
            break;
          default: --pos_; return invalid(peek(), "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        const size_t start = pos_;
        while (!atEnd() && peek() >= 0x20 && peek() < 0x80 && peek() != '"' && peek() != '\\') ++pos_;
        text.append(text_.substr(start, pos_ - start));
        continue;
      }
      uint32_t rune = 0;
      const size_t len = base::DecodeRune(text_, pos_, rune);
      if (len == 0) {
        base::AppendRune(text, kReplacementRune);
        ++pos_;
      } else {
        text.append(text_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  void readDigits() {
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
  }

  bool readNumber(Json* out) {
    const size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(text_[pos_])) return invalid(peek(), "in numeric literal");
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      readDigits();
    }
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(text_[pos_])) return invalid(peek(), "after decimal point in numeric literal");
      readDigits();
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(text_[pos_])) return invalid(peek(), "in exponent of numeric literal");
      readDigits();
    }
    if (out != nullptr) *out = numberValue(text_.substr(start, pos_ - start));
    return true;
  }

  // Whole numbers that fit a signed 64-bit integer stay exact, so that a
  // record read through a JSON value (a job file's entry, a stored setting)
  // keeps the last digits of a nanosecond time or a file size; every other
  // number is a double, as it always was (readers of whole numbers take
  // anything larger as out of range). "-0" stays the double it reads as.
  Json numberValue(std::string_view literal) {
    int64_t whole = 0;
    if (literal.find_first_of(".eE") == std::string_view::npos && literal != "-0" &&
        detail::wholeNumber(literal, whole)) {
      return Json(whole);
    }
    double value = 0;
    if (detail::floatNumber(literal, value)) return Json(value);
    if (numberErrors_ != nullptr) numberErrors_->numberMismatch(literal, "float64");
    return Json(nullptr);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  detail::DecodeState* numberErrors_ = nullptr;
};

// A number's text as a float of the given width: false when it is too large
// for it; one too small for it is zero.
template <class F>
bool parseFloat(std::string_view literal, F& value) {
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc()) return ptr == literal.data() + literal.size();
  if (ec != std::errc::result_out_of_range) return false;
  const double outside = outOfRangeNumber(literal);
  if (std::isinf(outside)) return false;
  value = static_cast<F>(outside);
  return true;
}

}  // namespace

namespace detail {

bool floatNumber(std::string_view literal, double& value) { return parseFloat(literal, value); }
bool floatNumber(std::string_view literal, float& value) { return parseFloat(literal, value); }

base::Result<std::string_view> firstValueText(std::string_view text) { return Reader(text).CheckFirstValue(); }

std::string syntaxErrorChar(unsigned char c) { return quoteChar(c); }

void Cursor::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

char Cursor::peek() {
  skipSpace();
  return text_[pos_];
}

void Cursor::enterObject() {
  skipSpace();
  ++pos_;
}

bool Cursor::nextItem(char closing) {
  skipSpace();
  if (text_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (text_[pos_] != closing) return true;
  ++pos_;
  return false;
}

bool Cursor::nextKey(std::string& key) {
  if (!nextItem('}')) return false;
  key = readString();
  skipSpace();
  ++pos_;  // the colon
  return true;
}

void Cursor::enterArray() { enterObject(); }

bool Cursor::nextElement() { return nextItem(']'); }

std::string Cursor::readString() {
  skipSpace();
  Reader reader(text_, pos_);
  std::string text = reader.String();
  pos_ = reader.pos();
  return text;
}

std::string_view Cursor::skipValue() {
  skipSpace();
  const size_t start = pos_;
  Reader reader(text_, pos_);
  reader.Skip();
  pos_ = reader.pos();
  return text_.substr(start, pos_ - start);
}

void TextWriter::writeString(std::string_view text) { appendString(out, text); }

bool TextWriter::writeFloat(double value) {
  if (std::isfinite(value)) {
    appendFloat(out, value);
    return true;
  }
  if (nonFiniteAsNull) {
    out += "null";
    return true;
  }
  error = base::Error("json: unsupported value: " + nonFiniteName(value));
  return false;
}

bool TextWriter::writeJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: writeInteger(value.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: writeInteger(value.get<uint64_t>()); return true;
    case Json::value_t::number_float: return writeFloat(value.get<double>());
    case Json::value_t::string: appendString(out, value.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        if (!writeJson(item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        if (!writeJson(it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  error = base::Error(fmt::format("json: unsupported type: {}", value.type_name()));
  return false;
}

void TextWriter::writeInteger(int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void TextWriter::writeInteger(uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void TextWriter::writeTime(base::Time value) {
  // Digits, signs, "T", ":", "." and "Z" only: nothing to escape.
  out += '"';
  base::AppendRFC3339Nano(out, value);
  out += '"';
}

void TextWriter::writeKey(std::string_view key, bool first) {
  if (std::all_of(key.begin(), key.end(), [](char c) { return kPlainByte[static_cast<unsigned char>(c)]; })) {
    return writePlainKey(key, first);
  }
  if (!first) out += ',';
  appendString(out, key);
  out += ':';
}

void TextWriter::writePlainKey(std::string_view key, bool first) {
  const size_t at = out.size();
  out.resize(at + key.size() + (first ? 3 : 4));
  char* p = out.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  p = std::copy(key.begin(), key.end(), p);
  *p++ = '"';
  *p = ':';
}

void Cursor::readAny(Json& target, DecodeState& state) {
  skipSpace();
  Reader reader(text_, pos_);
  Json value = reader.Value(&state);
  const bool overflowedNumber = value.is_null() && text_[pos_] != 'n';
  pos_ = reader.pos();
  if (!overflowedNumber) target = std::move(value);
}

}  // namespace detail

base::Result<Json> ParseJSON(std::string_view text) {
  Json value;
  auto checked = Reader(text).CheckFirstValue(&value);
  if (!checked) return std::unexpected(checked.error());
  return value;
}

base::Result<std::string> TryEncodeJSON(const Json& value) {
  std::string out;
  detail::TextWriter writer{out, false, std::nullopt};
  if (!writer.writeJson(value)) return std::unexpected(*writer.error);
  return out;
}

std::string EncodeJSON(const Json& value) {
  std::string out;
  detail::TextWriter writer{out, true, std::nullopt};
  if (!writer.writeJson(value)) return "null";
  return out;
}

}  // namespace api
