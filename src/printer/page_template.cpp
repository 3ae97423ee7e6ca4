/*
 * Compiles a page template made of literal HTML and {{ }} actions into a tree, then renders it
 * against a PageData. Parse runs three passes in a fixed order. cutItems splits the text into
 * literal and action items, handling the "{{- " / " -}}" trim markers and comments. TreeParser
 * tokenizes each action and nests if/with/range/else into Nodes. Escaper walks the tree following
 * the HTML state and stores each action's escaping, or rejects its position. Execute then has
 * Runner evaluate each expression against the page, escape the printed value as stored and append
 * it under an output limit. Every error reads "template: name:line: message".
 */
#include "printer/page_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "api/json.h"
#include "base/strings.h"

namespace printer {

namespace {

// Bounds both the depth of parenthesised expressions and the nesting of if/with/range blocks, so
// recursion stays limited for any input.
constexpr int kMaxNesting = 64;

// ---------------------------------------------------------------------------
// Expressions and nodes.

struct Expr {
  enum class Kind { Dot, Root, Literal, Call };
  Kind kind = Kind::Dot;
  // "{{.A.B}}" is a Dot with chain [A, B]; "{{$.Data}}" is a Root with chain [Data]. A Call gets a
  // chain from "(…).X".
  std::vector<std::string> chain;  // keys looked up after the base
  api::Json literal;
  std::string func;  // eq, ne, index
  std::vector<Expr> args;
};

enum class Escape { Html, UrlStart, UrlPath, UrlQuery };

}  // namespace

// Kind selects which fields matter: Text uses text; Action uses expr and escape; If, With and
// Range use expr as their condition or value, plus body and elseBody.
struct PageTemplate::Node {
  enum class Kind { Text, Action, If, With, Range };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;
  Expr expr;
  Escape escape = Escape::Html;
  std::vector<Node> body;
  // For "{{if A}}…{{else if B}}…{{end}}", elseBody holds one If node for B. That node owns the
  // rest of the chain.
  std::vector<Node> elseBody;  // an "else if" is an If node alone in here
};

namespace {

using Node = PageTemplate::Node;

// ---------------------------------------------------------------------------
// Cutting the text into literal text and actions.

struct Item {
  enum class Kind { Text, Action };
  Kind kind;
  std::string text;  // literal text, or the action's inside without the trim markers
  int line;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Keeps a reference to the template name, so that string must outlive every TemplateError made
// from it.
class TemplateError {
 public:
  TemplateError(const std::string& name, int line) : name_(name), line_(line) {}
  template <class... Args>
  base::Error operator()(fmt::format_string<Args...> format, Args&&... args) const {
    return base::Error(
        fmt::format("template: {}:{}: {}", name_, line_, fmt::format(format, std::forward<Args>(args)...)));
  }

 private:
  const std::string& name_;
  int line_;
};

// The end of the action that starts at `from` (just past "{{"): the index
// of its "}}", passing over quoted texts; npos when there is none.
size_t actionEnd(std::string_view text, size_t from) {
  // Holds the open quote character while inside a quoted text, or 0 outside one.
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // Only double-quoted texts have escapes. Skipping the character after a backslash keeps \"
      // from ending the text; backquoted texts end at the next backquote.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // A "}}" inside quotes does not close the action: in {{ "a}}b" }} the end found is the final
    // "}}".
    if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      return i;
    }
  }
  return std::string_view::npos;
}

base::Result<std::vector<Item>> cutItems(const std::string& name, std::string_view text) {
  std::vector<Item> items;
  size_t pos = 0;
  int line = 1;
  bool trimNext = false;
  // The loop runs while pos equals the size as well, so text after the last action is emitted
  // before the break.
  while (pos <= text.size()) {
    const size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // Lines are counted before any trimming, so newlines removed by a trim marker still advance
    // the line numbers.
    line += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    if (trimNext) literal = trimLeft(literal);
    if (open == std::string_view::npos) {
      if (!literal.empty()) items.push_back({Item::Kind::Text, std::string(literal), line});
      break;
    }
    size_t inner = open + 2;
    // The dash must be followed by a space, so "{{-3}}" stays an action holding the number -3
    // rather than a trim marker.
    if (inner + 1 < text.size() && text[inner] == '-' && isSpace(text[inner + 1])) {
      literal = trimRight(literal);
      inner += 2;
    }
    if (!literal.empty()) items.push_back({Item::Kind::Text, std::string(literal), line});
    const int actionLine = line;
    const TemplateError fail(name, actionLine);
    if (text.substr(inner).starts_with("/*")) {
      // A comment runs to "*/", which must close the action at once.
      const size_t end = text.find("*/", inner + 2);
      if (end == std::string_view::npos) return std::unexpected(fail("unclosed comment"));
      size_t close = end + 2;
      trimNext = text.substr(close).size() >= 2 && isSpace(text[close]) && text[close + 1] == '-';
      if (trimNext) close += 2;
      if (!text.substr(close).starts_with("}}")) return std::unexpected(fail("comment ends before closing delimiter"));
      line += static_cast<int>(std::count(text.begin() + inner, text.begin() + close, '\n'));
      pos = close + 2;
      continue;
    }
    const size_t close = actionEnd(text, inner);
    if (close == std::string_view::npos) return std::unexpected(fail("unclosed action"));
    std::string_view action = text.substr(inner, close - inner);
    trimNext = false;
    // " -}}" is detected on the action's tail; the marker is cut off so the tokenizer never sees
    // it.
    if (action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2])) {
      action.remove_suffix(2);
      trimNext = true;
    }
    line += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
    if (base::TrimSpace(action).starts_with("/*"))
      return std::unexpected(fail("a comment must follow the braces at once"));
    items.push_back({Item::Kind::Action, std::string(action), actionLine});
    pos = close + 2;
  }
  return items;
}

// ---------------------------------------------------------------------------
// Words of one action.

struct Token {
  enum class Kind { Field, Root, Word, Text, Number, Open, Close };
  Kind kind;
  std::string text;                // the word, the decoded text, the number as written
  std::vector<std::string> chain;  // Field and Root; Close when a chain follows the ")"
};

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }

// ".a.b" from text[i]: the keys; i ends past the chain.
bool readChain(std::string_view text, size_t& i, std::vector<std::string>& chain) {
  // Each dot must be followed by at least one word character: ".a.b" gives [a, b] with i just past
  // b, while "..a" or a trailing "." fails.
  while (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && isWordChar(text[j])) ++j;
    if (j == i + 1) return false;
    chain.emplace_back(text.substr(i + 1, j - i - 1));
    i = j;
  }
  return true;
}

base::Result<std::string> readQuoted(std::string_view text, size_t& i, const TemplateError& fail) {
  // On entry i points at the opening quote; on success i ends just past the closing quote.
  const char quote = text[i++];
  std::string out;
  while (i < text.size() && text[i] != quote) {
    char c = text[i++];
    if (c == '\\' && quote == '"') {
      if (i >= text.size()) break;
      c = text[i++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\':
        case '"':
        case '\'': out += c; break;
        default: return std::unexpected(fail("unknown escape sequence \\{}", c));
      }
      continue;
    }
    // A raw newline ends a double-quoted text, which is then reported as unterminated; backquoted
    // texts may span lines.
    if (c == '\n' && quote == '"') break;
    out += c;
  }
  if (i >= text.size() || text[i] != quote) return std::unexpected(fail("unterminated quoted string"));
  ++i;
  return out;
}

base::Result<std::vector<Token>> tokenize(std::string_view text, const TemplateError& fail) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '.') {
      // A lone "." is a Field with an empty chain, meaning the current value itself.
      Token token{Token::Kind::Field, ".", {}};
      if (i + 1 < text.size() && isWordChar(text[i + 1])) {
        if (!readChain(text, i, token.chain)) return std::unexpected(fail("bad field name"));
      } else {
        ++i;
      }
      tokens.push_back(std::move(token));
    } else if (c == '$') {
      ++i;
      // Only "$" and "$.a…" are accepted; any named variable such as "$x" is refused here.
      if (i < text.size() && isWordChar(text[i]))
        return std::unexpected(fail("variables other than $ are not supported"));
      Token token{Token::Kind::Root, "$", {}};
      if (!readChain(text, i, token.chain)) return std::unexpected(fail("bad field name"));
      tokens.push_back(std::move(token));
    } else if (c == '"' || c == '`') {
      auto quoted = readQuoted(text, i, fail);
      if (!quoted) return std::unexpected(quoted.error());
      tokens.push_back({Token::Kind::Text, std::move(*quoted), {}});
    } else if ((c >= '0' && c <= '9') ||
               ((c == '-' || c == '+') && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')) {
      // The token greedily takes word characters, dots and a sign right after e/E, so "1e-3" and
      // "0x1F" each become one token. numberLiteral decides later whether it is valid.
      size_t j = i + 1;
      while (j < text.size() && (isWordChar(text[j]) || text[j] == '.' ||
                                 ((text[j] == '-' || text[j] == '+') && (text[j - 1] == 'e' || text[j - 1] == 'E')))) {
        ++j;
      }
      tokens.push_back({Token::Kind::Number, std::string(text.substr(i, j - i)), {}});
      i = j;
    } else if (isWordStart(c)) {
      size_t j = i;
      while (j < text.size() && isWordChar(text[j])) ++j;
      tokens.push_back({Token::Kind::Word, std::string(text.substr(i, j - i)), {}});
      i = j;
    } else if (c == '(') {
      tokens.push_back({Token::Kind::Open, "(", {}});
      ++i;
    } else if (c == ')') {
      // A chain may follow the ")", as in "(index .L 0).Name"; it is stored on the Close token.
      ++i;
      Token token{Token::Kind::Close, ")", {}};
      if (!readChain(text, i, token.chain)) return std::unexpected(fail("bad field name"));
      tokens.push_back(std::move(token));
    } else if (c == '|') {
      return std::unexpected(fail("pipelines are not supported"));
    } else if (c == ':' || c == '=') {
      return std::unexpected(fail("variables other than $ are not supported"));
    } else {
      return std::unexpected(fail("unexpected {} in command", base::Quote(std::string(1, c))));
    }
  }
  return tokens;
}

bool isFunction(const std::string& word) { return word == "eq" || word == "ne" || word == "index"; }

base::Result<api::Json> numberLiteral(const std::string& text, const TemplateError& fail) {
  std::string_view digits = text;
  // std::from_chars accepts a leading "-" but not "+", so a "+" is removed before conversion.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  // Without ".", "e" or "E" the text must be a whole int64: "42" gives 42. Otherwise it becomes a
  // double: "1.5" gives 1.5. "0x10", an int64 overflow or an out-of-range double all fail.
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    int64_t whole = 0;
    auto [at, ec] = std::from_chars(digits.data(), end, whole);
    if (ec == std::errc() && at == end) return api::Json(whole);
  } else {
    double value = 0;
    auto [at, ec] = std::from_chars(digits.data(), end, value);
    if (ec == std::errc() && at == end && std::isfinite(value)) return api::Json(value);
  }
  return std::unexpected(fail("bad number syntax: {}", base::Quote(text)));
}

// Reads commands and operands from a run of tokens.
class ExprParser {
 public:
  ExprParser(const std::vector<Token>& tokens, size_t from, const TemplateError& fail)
      : tokens_(tokens), pos_(from), fail_(fail) {}

  // A whole command that must use up every token.
  base::Result<Expr> Command() {
    // Called with the position of the command's first token; an empty run is an error rather than
    // a null value.
    if (pos_ >= tokens_.size()) return std::unexpected(fail_("missing value for command"));
    auto expr = command(0);
    if (!expr) return expr;
    // Leftover tokens, such as a stray ")", mean the command did not use up the action.
    if (pos_ < tokens_.size())
      return std::unexpected(fail_("unexpected {} in operand", base::Quote(tokens_[pos_].text)));
    return expr;
  }

 private:
  base::Result<Expr> command(int depth) {
    const Token& first = tokens_[pos_];
    // A function takes operands until a ")" or the end of the tokens. The count is then checked:
    // index needs at least 1, eq at least 2, ne exactly 2.
    if (first.kind == Token::Kind::Word && isFunction(first.text)) {
      ++pos_;
      Expr call;
      call.kind = Expr::Kind::Call;
      call.func = first.text;
      while (pos_ < tokens_.size() && tokens_[pos_].kind != Token::Kind::Close) {
        auto arg = operand(depth);
        if (!arg) return arg;
        call.args.push_back(std::move(*arg));
      }
      const size_t want = call.func == "index" ? 1 : 2;
      if (call.args.size() < want || (call.func == "ne" && call.args.size() != 2)) {
        return std::unexpected(fail_("wrong number of args for {}: got {}", call.func, call.args.size()));
      }
      return call;
    }
    auto value = operand(depth);
    if (!value) return value;
    // A plain value followed by more operands is treated as an attempt to call a non-function.
    if (pos_ < tokens_.size() && tokens_[pos_].kind != Token::Kind::Close) {
      return std::unexpected(fail_("can't give argument to non-function {}", base::Quote(first.text)));
    }
    return value;
  }

  base::Result<Expr> operand(int depth) {
    // Advances past the token first, so every branch below has already consumed it.
    const Token& token = tokens_[pos_++];
    Expr expr;
    switch (token.kind) {
      case Token::Kind::Field:
        expr.kind = Expr::Kind::Dot;
        expr.chain = token.chain;
        return expr;
      case Token::Kind::Root:
        expr.kind = Expr::Kind::Root;
        expr.chain = token.chain;
        return expr;
      case Token::Kind::Text:
        expr.kind = Expr::Kind::Literal;
        expr.literal = token.text;
        return expr;
      case Token::Kind::Number: {
        auto number = numberLiteral(token.text, fail_);
        if (!number) return std::unexpected(number.error());
        expr.kind = Expr::Kind::Literal;
        expr.literal = std::move(*number);
        return expr;
      }
      case Token::Kind::Word:
        expr.kind = Expr::Kind::Literal;
        if (token.text == "true" || token.text == "false") {
          expr.literal = token.text == "true";
          return expr;
        }
        // nil leaves the default literal, which is a JSON null.
        if (token.text == "nil") return expr;
        if (isFunction(token.text)) return std::unexpected(fail_("{} needs parentheses to be an argument", token.text));
        if (token.text == "if" || token.text == "else" || token.text == "end" || token.text == "with" ||
            token.text == "range") {
          return std::unexpected(fail_("unexpected {} in operand", base::Quote(token.text)));
        }
        return std::unexpected(fail_("function {} not defined", base::Quote(token.text)));
      case Token::Kind::Open: {
        // Checked before recursing, so deep runs of "(" stop at kMaxNesting.
        if (depth >= kMaxNesting) return std::unexpected(fail_("expression nested too deeply"));
        if (pos_ >= tokens_.size()) return std::unexpected(fail_("unclosed left paren"));
        auto inner = command(depth + 1);
        if (!inner) return inner;
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != Token::Kind::Close) {
          return std::unexpected(fail_("unclosed left paren"));
        }
        const Token& close = tokens_[pos_++];
        // The chain after ")" is appended to the inner expression: "(index .Items 0).Name" becomes
        // an index Call with chain [Name].
        inner->chain.insert(inner->chain.end(), close.chain.begin(), close.chain.end());
        return inner;
      }
      // A ")" where an operand should be falls through to the error below.
      case Token::Kind::Close: break;
    }
    return std::unexpected(fail_("unexpected right paren"));
  }

  const std::vector<Token>& tokens_;
  size_t pos_;
  const TemplateError& fail_;
};

// ---------------------------------------------------------------------------
// The tree of nodes.

enum class Stop { Eof, End, Else, ElseIf };

// The result of one parseList: its nodes, why it stopped, the item index of an "else if", and the
// line for error messages.
struct Parsed {
  std::vector<Node> nodes;
  Stop stop = Stop::Eof;
  size_t elseIfItem = 0;  // the item of an "else if", to parse its condition
  int line = 0;
};

class TreeParser {
 public:
  TreeParser(const std::string& name, const std::vector<Item>& items) : name_(name), items_(items) {}

  base::Result<std::vector<Node>> Parse() {
    auto list = parseList(0);
    if (!list) return std::unexpected(list.error());
    // An end or else left over at the top level has no block to close.
    if (list->stop != Stop::Eof) {
      return std::unexpected(
          TemplateError(name_, list->line)("unexpected {}", list->stop == Stop::End ? "{{end}}" : "{{else}}"));
    }
    return std::move(list->nodes);
  }

 private:
  // Nodes up to the end of the text or the next end/else of this level.
  base::Result<Parsed> parseList(int depth) {
    if (depth > kMaxNesting)
      return std::unexpected(TemplateError(name_, line())("nesting deeper than {}", kMaxNesting));
    Parsed parsed;
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_++];
      if (item.kind == Item::Kind::Text) {
        Node text;
        text.kind = Node::Kind::Text;
        text.line = item.line;
        text.text = item.text;
        parsed.nodes.push_back(std::move(text));
        continue;
      }
      const TemplateError fail(name_, item.line);
      auto tokens = tokenize(item.text, fail);
      if (!tokens) return std::unexpected(tokens.error());
      if (tokens->empty()) return std::unexpected(fail("missing value for command"));
      const Token& first = tokens->front();
      const std::string keyword = first.kind == Token::Kind::Word ? first.text : "";
      // end and else stop the list. parseControl, the caller, decides whether that stop is allowed
      // there.
      if (keyword == "end" || keyword == "else") {
        parsed.line = item.line;
        if (keyword == "end") {
          if (tokens->size() != 1) return std::unexpected(fail("unexpected {} in end", base::Quote((*tokens)[1].text)));
          parsed.stop = Stop::End;
        } else if (tokens->size() == 1) {
          parsed.stop = Stop::Else;
        } else if ((*tokens)[1].kind == Token::Kind::Word && (*tokens)[1].text == "if") {
          parsed.stop = Stop::ElseIf;
          // pos_ is already past this item, so pos_ - 1 lets parseControl re-tokenize the "else
          // if" to get its condition.
          parsed.elseIfItem = pos_ - 1;
        } else {
          return std::unexpected(fail("unexpected {} in else", base::Quote((*tokens)[1].text)));
        }
        return parsed;
      }
      if (keyword == "if" || keyword == "with" || keyword == "range") {
        auto control = parseControl(keyword, *tokens, 1, item.line, depth);
        if (!control) return std::unexpected(control.error());
        parsed.nodes.push_back(std::move(*control));
        continue;
      }
      if (keyword == "define" || keyword == "template" || keyword == "block" || keyword == "break" ||
          keyword == "continue") {
        return std::unexpected(fail("{} is not supported", keyword));
      }
      // Any other action must be a single command that uses up every token.
      auto expr = ExprParser(*tokens, 0, fail).Command();
      if (!expr) return std::unexpected(expr.error());
      Node action;
      action.kind = Node::Kind::Action;
      action.line = item.line;
      action.expr = std::move(*expr);
      parsed.nodes.push_back(std::move(action));
    }
    // Reached only at the end of the items, so line() falls back to the last item's line.
    parsed.line = line();
    return parsed;
  }

  // if/with/range from its condition (tokens from `from`) to its end.
  base::Result<Node> parseControl(const std::string& keyword, const std::vector<Token>& tokens, size_t from, int line,
                                  int depth) {
    const TemplateError fail(name_, line);
    // Rejects "{{if}}", "{{with}}" or "{{range}}" with no value after the keyword.
    if (from >= tokens.size()) return std::unexpected(fail("missing value for {}", keyword));
    auto condition = ExprParser(tokens, from, fail).Command();
    if (!condition) return std::unexpected(condition.error());
    Node node;
    node.kind = keyword == "if" ? Node::Kind::If : keyword == "with" ? Node::Kind::With : Node::Kind::Range;
    node.line = line;
    node.expr = std::move(*condition);
    auto body = parseList(depth + 1);
    if (!body) return std::unexpected(body.error());
    node.body = std::move(body->nodes);
    if (body->stop == Stop::Eof) return std::unexpected(TemplateError(name_, body->line)("unexpected EOF"));
    if (body->stop == Stop::ElseIf) {
      if (node.kind != Node::Kind::If)
        return std::unexpected(TemplateError(name_, body->line)("else if outside an if"));
      const Item& elseIf = items_[body->elseIfItem];
      const TemplateError elseFail(name_, elseIf.line);
      auto elseTokens = tokenize(elseIf.text, elseFail);
      if (!elseTokens) return std::unexpected(elseTokens.error());
      // The "else if" takes this if's {{end}}: it parses as an if of its own.
      auto nested = parseControl("if", *elseTokens, 2, elseIf.line, depth + 1);
      if (!nested) return nested;
      node.elseBody.push_back(std::move(*nested));
      return node;
    }
    if (body->stop == Stop::Else) {
      auto otherwise = parseList(depth + 1);
      if (!otherwise) return std::unexpected(otherwise.error());
      // After a plain else, only {{end}} may follow. A second else or the end of the text is an
      // error.
      if (otherwise->stop != Stop::End) {
        const TemplateError fail(name_, otherwise->line);
        return std::unexpected(otherwise->stop == Stop::Eof ? fail("unexpected EOF")
                                                            : fail("expected end; found {{{{else}}}}"));
      }
      node.elseBody = std::move(otherwise->nodes);
    }
    return node;
  }

  // The line of the next unread item, else the last item's line, or 1 for an empty template.
  int line() const { return pos_ < items_.size() ? items_[pos_].line : (items_.empty() ? 1 : items_.back().line); }

  const std::string& name_;
  const std::vector<Item>& items_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Where in the HTML each action stands, and the escaping that follows.

enum class State { Text, Tag, AttrName, AfterAttrName, BeforeValue, Value, UnquotedValue, RawText, Comment };
enum class AttrKind { Plain, Url, Script, Srcset };
enum class UrlPart { None, PreQuery, QueryOrFrag };

// Defaulted equality compares every field, so two branch endpoints match only if the state,
// element, quote, attribute kind and URL part are all the same.
struct Context {
  State state = State::Text;
  std::string element;  // the tag being read, or the raw text element
  bool endTag = false;
  std::string attrName;
  char quote = 0;
  AttrKind attr = AttrKind::Plain;
  UrlPart urlPart = UrlPart::None;

  bool operator==(const Context&) const = default;
};

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

AttrKind attrKindOf(const std::string& name) {
  static const char* const kUrlAttributes[] = {"action",     "background", "cite", "codebase", "data",
                                               "formaction", "href",       "icon", "longdesc", "manifest",
                                               "poster",     "profile",    "src",  "usemap",   "xmlns"};
  // Every attribute starting with "on", as well as style, counts as script, so actions inside them
  // are rejected later.
  if (name.starts_with("on") || name == "style") return AttrKind::Script;
  if (name == "srcset") return AttrKind::Srcset;
  for (const char* url : kUrlAttributes) {
    if (name == url) return AttrKind::Url;
  }
  return AttrKind::Plain;
}

void toText(Context& c) { c = Context{}; }

void endOfTag(Context& c) {
  // Only a start tag of script or style switches to raw text; for it the element name is kept so
  // its end tag can be found.
  const bool raw = !c.endTag && (c.element == "script" || c.element == "style");
  const std::string element = c.element;
  toText(c);
  if (raw) {
    c.state = State::RawText;
    c.element = element;
  }
}

void startValue(Context& c, char quote) {
  c.state = quote != 0 ? State::Value : State::UnquotedValue;
  c.quote = quote;
  c.attr = attrKindOf(c.attrName);
  c.urlPart = UrlPart::None;
}

// In href="{{.X}}" nothing precedes the action, so it gets UrlStart. In href="/a/{{.X}}" it gets
// UrlPath, and in href="/a?q={{.X}}" UrlQuery. Once a "?" or "#" is seen, the part never moves
// back.
void notePart(Context& c, std::string_view literal) {
  if (c.attr != AttrKind::Url) return;
  if (literal.find_first_of("?#") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (!trimLeft(literal).empty() && c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
}

// Follows the literal text from the context it starts in.
void follow(Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::Text: {
        const size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return;
        i = lt + 1;
        // "<!--" opens a comment. A "<" followed by neither a letter nor "/letter", "!" or "?"
        // stays ordinary text, as in "a < 3".
        if (s.substr(lt).starts_with("<!--")) {
          c.state = State::Comment;
          i = lt + 4;
          break;
        }
        const bool end = i < s.size() && s[i] == '/';
        const size_t name = end ? i + 1 : i;
        if (name < s.size() && isAsciiAlpha(s[name])) {
          size_t k = name;
          while (k < s.size() && !isSpace(s[k]) && s[k] != '>' && s[k] != '/') ++k;
          c.state = State::Tag;
          c.element = base::ToLower(s.substr(name, k - name));
          c.endTag = end;
          i = k;
        } else if (!end && name < s.size() && (s[name] == '!' || s[name] == '?')) {
          c.state = State::Tag;
          c.element.clear();
          c.endTag = true;
          i = name + 1;
        }
        break;
      }
      case State::Tag:
        if (isSpace(s[i]) || s[i] == '/') {
          ++i;
        } else if (s[i] == '>') {
          ++i;
          endOfTag(c);
        } else {
          c.state = State::AttrName;
          c.attrName.clear();
        }
        break;
      case State::AttrName: {
        size_t k = i;
        while (k < s.size() && !isSpace(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') ++k;
        // The name is appended rather than replaced, so a name split across two text nodes is read
        // whole.
        c.attrName += base::ToLower(s.substr(i, k - i));
        i = k;
        if (i < s.size()) c.state = State::AfterAttrName;
        break;
      }
      case State::AfterAttrName:
        if (isSpace(s[i])) {
          ++i;
        } else if (s[i] == '=') {
          ++i;
          c.state = State::BeforeValue;
        } else {
          c.state = State::Tag;
        }
        break;
      case State::BeforeValue:
        if (isSpace(s[i])) {
          ++i;
        } else if (s[i] == '"' || s[i] == '\'') {
          startValue(c, s[i]);
          ++i;
        } else if (s[i] == '>') {
          ++i;
          endOfTag(c);
        } else {
          startValue(c, 0);
        }
        break;
      case State::Value: {
        // An unclosed value keeps its state, and notePart still sees its text, so an action later
        // in the same value is placed correctly.
        const size_t close = s.find(c.quote, i);
        notePart(c, s.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i));
        if (close == std::string_view::npos) return;
        i = close + 1;
        c.state = State::Tag;
        c.quote = 0;
        c.attr = AttrKind::Plain;
        c.urlPart = UrlPart::None;
        c.attrName.clear();
        break;
      }
      case State::UnquotedValue:
        // The space is not consumed here; the Tag state skips it next time round.
        if (isSpace(s[i])) {
          c.state = State::Tag;
          c.attr = AttrKind::Plain;
          c.attrName.clear();
        } else if (s[i] == '>') {
          ++i;
          endOfTag(c);
        } else {
          ++i;
        }
        break;
      case State::RawText: {
        // The end tag is found case-insensitively: in "<script>…</SCRIPT>" the match leaves the
        // Tag state with endTag set, so the following ">" returns to Text.
        const std::string lowered = base::ToLower(s.substr(i));
        const size_t close = lowered.find("</" + c.element);
        if (close == std::string::npos) return;
        i += close + 2 + c.element.size();
        c.state = State::Tag;
        c.endTag = true;
        break;
      }
      case State::Comment: {
        const size_t close = s.find("-->", i);
        if (close == std::string_view::npos) return;
        i = close + 3;
        toText(c);
        break;
      }
    }
  }
}

// Actions are allowed only in text and inside quoted attribute values that are neither script,
// style nor srcset; every other position is an error.
base::Result<Escape> escapeAt(const Context& c, const TemplateError& fail) {
  switch (c.state) {
    case State::Text: return Escape::Html;
    case State::Value:
      switch (c.attr) {
        case AttrKind::Plain: return Escape::Html;
        case AttrKind::Script:
          return std::unexpected(fail("action inside a script or style attribute ({})", c.attrName));
        case AttrKind::Srcset: return std::unexpected(fail("action inside a srcset attribute"));
        case AttrKind::Url: break;
      }
      if (c.urlPart == UrlPart::None) return Escape::UrlStart;
      return c.urlPart == UrlPart::PreQuery ? Escape::UrlPath : Escape::UrlQuery;
    case State::RawText: return std::unexpected(fail("action inside <{}>", c.element));
    case State::Comment: return std::unexpected(fail("action inside an HTML comment"));
    case State::BeforeValue:
    case State::UnquotedValue: return std::unexpected(fail("action in an unquoted attribute value"));
    case State::Tag:
    case State::AttrName:
    case State::AfterAttrName: break;
  }
  return std::unexpected(fail("action inside a tag outside a quoted attribute value"));
}

class Escaper {
 public:
  explicit Escaper(const std::string& name) : name_(name) {}

  // Threads the context through the nodes in order, so each node starts where the previous one
  // ended.
  base::Result<Context> Walk(std::vector<Node>& nodes, Context c) {
    for (Node& node : nodes) {
      auto next = walk(node, std::move(c));
      if (!next) return next;
      c = std::move(*next);
    }
    return c;
  }

 private:
  base::Result<Context> walk(Node& node, Context c) {
    const TemplateError fail(name_, node.line);
    switch (node.kind) {
      case Node::Kind::Text: follow(c, node.text); return c;
      case Node::Kind::Action: {
        auto escape = escapeAt(c, fail);
        if (!escape) return std::unexpected(escape.error());
        // Mutates the tree: Walk must run over the nodes before any Execute, and Parse runs it.
        node.escape = *escape;
        return c;
      }
      case Node::Kind::If:
      case Node::Kind::With:
      case Node::Kind::Range: break;
    }
    auto body = Walk(node.body, c);
    if (!body) return body;
    // Both branches start from the same context. An empty elseBody returns that context unchanged,
    // so an if without an else must leave the HTML state where it found it.
    auto otherwise = Walk(node.elseBody, c);
    if (!otherwise) return otherwise;
    // A range body may run zero or several times, so it must end in the same context it starts in.
    if (node.kind == Node::Kind::Range && !(*body == c)) {
      return std::unexpected(fail("on range loop re-entry: the body ends elsewhere in the HTML than it starts"));
    }
    if (!(*body == *otherwise)) {
      return std::unexpected(fail("{{{{{}}}}} branches end in different contexts", node.kind == Node::Kind::If ? "if"
                                                                                   : node.kind == Node::Kind::With
                                                                                       ? "with"
                                                                                       : "range"));
    }
    return body;
  }

  const std::string& name_;
};

// ---------------------------------------------------------------------------
// Running.

const api::Json kNull;

// A value met while running: a JSON value kept alive by `hold` when it was
// made here, or the page record itself.
struct Value {
  // Defaults to the static null. hold owns values made during evaluation, and record is set only
  // when the value is the page itself.
  const api::Json* json = &kNull;
  std::shared_ptr<const api::Json> hold;
  const PageData* record = nullptr;

  static Value Of(api::Json made) {
    Value value;
    value.hold = std::make_shared<const api::Json>(std::move(made));
    value.json = value.hold.get();
    return value;
  }
  // Passing the parent's hold keeps the value that owns this element alive for as long as the
  // element is used.
  static Value At(const api::Json& json, std::shared_ptr<const api::Json> hold) {
    Value value;
    value.json = &json;
    value.hold = std::move(hold);
    return value;
  }
};

std::string kindName(const api::Json& json) {
  if (json.is_string()) return "string";
  if (json.is_number()) return "number";
  if (json.is_boolean()) return "bool";
  if (json.is_array()) return "list";
  if (json.is_object()) return "object";
  return "null";
}

api::Json recordJSON(const PageData& page) {
  api::Json json = api::Json::object();
  json["PageNum"] = page.PageNum;
  json["Total"] = page.Total;
  json["Data"] = page.Data;
  return json;
}

// The page record is always true. Numbers are true when non-zero; strings, lists and objects when
// non-empty; null is false.
bool truth(const Value& value) {
  if (value.record != nullptr) return true;
  const api::Json& json = *value.json;
  if (json.is_boolean()) return json.get<bool>();
  if (json.is_number()) return json.get<double>() != 0;
  if (json.is_string()) return !json.get_ref<const std::string&>().empty();
  if (json.is_array() || json.is_object()) return !json.empty();
  return false;
}

// Null prints as nothing and strings print raw. Numbers, lists and objects print as JSON text; the
// page record prints as JSON of PageNum, Total and Data.
std::string printed(const Value& value) {
  if (value.record != nullptr) return api::EncodeJSON(recordJSON(*value.record));
  const api::Json& json = *value.json;
  if (json.is_null()) return "";
  if (json.is_string()) return json.get<std::string>();
  if (json.is_boolean()) return json.get<bool>() ? "true" : "false";
  return api::EncodeJSON(json);
}

// The usual entities, and "+" too (a value must never start a UTF-7 text),
// NUL as U+FFFD.
void appendHTML(std::string& out, std::string_view s) {
  std::string escaped = base::ReplaceAll(base::EscapeHTML(s), "+", "&#43;");
  out += base::ReplaceAll(std::move(escaped), std::string_view("\0", 1), "\xEF\xBF\xBD");
}

// Only http, https, data:image/ and addresses without a scheme may start a
// URL: a page address chosen by the data must never become a script.
bool safeURLStart(std::string_view url) {
  // Relative addresses pass: "a/b:c" has a "/" before the colon. "JavaScript:x" fails and
  // "data:image/png;…" passes, since both scheme and type are compared lowercased.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) return true;
  const std::string scheme = base::ToLower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return true;
  return scheme == "data" && base::ToLower(url.substr(colon + 1)).starts_with("image/");
}

// %-escapes what may not stand in a URL; with `all`, every byte but the
// unreserved ones (a query value).
std::string percentEscaped(std::string_view s, bool all) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    const bool reserved = std::string_view("!#$&*+,/:;=?@[]%").find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved || (!all && reserved)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string escaped(std::string_view text, Escape escape) {
  std::string out;
  switch (escape) {
    case Escape::Html: appendHTML(out, text); break;
    // An address whose start is not allowed is replaced by a fixed placeholder text, which is then
    // HTML-escaped like any other.
    case Escape::UrlStart: appendHTML(out, safeURLStart(text) ? percentEscaped(text, false) : "#ZgotmplZ"); break;
    case Escape::UrlPath: appendHTML(out, percentEscaped(text, false)); break;
    case Escape::UrlQuery: appendHTML(out, percentEscaped(text, true)); break;
  }
  return out;
}

class Runner {
 public:
  // root_ is what "$" evaluates to: the page record for the whole run.
  Runner(const std::string& name, const PageData& page) : name_(name), page_(page) { root_.record = &page_; }

  base::Status Run(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& node : nodes) {
      if (auto ran = run(node, dot); !ran) return ran;
    }
    return base::Ok();
  }

  std::string& output() { return out_; }

 private:
  base::Status run(const Node& node, const Value& dot) {
    const TemplateError fail(name_, node.line);
    switch (node.kind) {
      case Node::Kind::Text: return append(node.text, fail);
      case Node::Kind::Action: {
        auto value = eval(node.expr, dot, fail);
        if (!value) return std::unexpected(value.error());
        return append(escaped(printed(*value), node.escape), fail);
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        auto value = eval(node.expr, dot, fail);
        if (!value) return std::unexpected(value.error());
        // with rebinds the dot to its value inside its body; if keeps the current dot. A false
        // value runs the else body with the outer dot.
        if (!truth(*value)) return Run(node.elseBody, dot);
        return Run(node.body, node.kind == Node::Kind::With ? *value : dot);
      }
      case Node::Kind::Range: return range(node, dot, fail);
    }
    return base::Ok();
  }

  base::Status range(const Node& node, const Value& dot, const TemplateError& fail) {
    auto value = eval(node.expr, dot, fail);
    if (!value) return std::unexpected(value.error());
    const api::Json& json = *value->json;
    // Null is let through so the empty check below sends it, like an empty list or object, to the
    // else body.
    if (value->record != nullptr || !(json.is_null() || json.is_array() || json.is_object())) {
      return std::unexpected(
          fail("range can't iterate over {}", value->record != nullptr ? "the page record" : kindName(json)));
    }
    if (json.empty()) return Run(node.elseBody, dot);
    if (json.is_array()) {
      for (const api::Json& element : json) {
        if (auto ran = Run(node.body, Value::At(element, value->hold)); !ran) return ran;
      }
      return base::Ok();
    }
    std::vector<const std::string*> keys;
    // Object entries are visited in sorted key order, compared bytewise, with each value kept
    // alive by its container's hold.
    for (const auto& [key, item] : json.items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* key : keys) {
      if (auto ran = Run(node.body, Value::At(json.at(*key), value->hold)); !ran) return ran;
    }
    return base::Ok();
  }

  base::Status append(std::string_view text, const TemplateError& fail) {
    // Checked before appending, so the output never grows past kMaxTemplateOutput and a failed run
    // keeps none of the piece that did not fit.
    if (out_.size() + text.size() > kMaxTemplateOutput) {
      return std::unexpected(fail("output larger than {} bytes", kMaxTemplateOutput));
    }
    out_.append(text);
    return base::Ok();
  }

  base::Result<Value> field(Value value, const std::string& key, const TemplateError& fail) {
    if (value.record != nullptr) {
      if (key == "PageNum") return Value::Of(value.record->PageNum);
      if (key == "Total") return Value::Of(value.record->Total);
      // No hold is needed: Data lies inside the page, which outlives the run.
      if (key == "Data") return Value::At(value.record->Data, nullptr);
      return std::unexpected(fail("can't evaluate field {} in type printer.PageData", key));
    }
    const api::Json& json = *value.json;
    // A field of null, or a missing field, is null rather than an error, so ".A.B" with no A
    // prints as nothing.
    if (json.is_null()) return Value{};
    if (!json.is_object()) return std::unexpected(fail("can't evaluate field {} in type {}", key, kindName(json)));
    const auto it = json.find(key);
    if (it == json.end()) return Value{};
    return Value::At(*it, value.hold);
  }

  base::Result<Value> eval(const Expr& expr, const Value& dot, const TemplateError& fail) {
    base::Result<Value> value = Value{};
    switch (expr.kind) {
      case Expr::Kind::Dot: value = dot; break;
      case Expr::Kind::Root: value = root_; break;
      case Expr::Kind::Literal: value = Value::At(expr.literal, nullptr); break;
      case Expr::Kind::Call: value = call(expr, dot, fail); break;
    }
    for (const std::string& key : expr.chain) {
      // Stops at the first failing lookup and returns that error.
      if (!value) break;
      value = field(std::move(*value), key, fail);
    }
    return value;
  }

  base::Result<Value> call(const Expr& expr, const Value& dot, const TemplateError& fail) {
    std::vector<Value> args;
    for (const Expr& arg : expr.args) {
      auto value = eval(arg, dot, fail);
      if (!value) return value;
      args.push_back(std::move(*value));
    }
    // Every argument is evaluated before the function runs, so an error in any argument fails the
    // call even when an earlier one decides eq.
    if (expr.func == "index") return index(args, fail);
    bool equal = false;
    // eq is true when the first argument equals any later one, stopping at the first match; ne is
    // the negation with exactly two arguments.
    for (size_t i = 1; i < args.size() && !equal; ++i) {
      auto same = equals(args[0], args[i], fail);
      if (!same) return std::unexpected(same.error());
      equal = *same;
    }
    return Value::Of(expr.func == "eq" ? equal : !equal);
  }

  base::Result<bool> equals(const Value& a, const Value& b, const TemplateError& fail) {
    if (a.record != nullptr || b.record != nullptr)
      return std::unexpected(fail("error calling eq: non-comparable type"));
    const api::Json& x = *a.json;
    const api::Json& y = *b.json;
    // Null equals only null, whatever the other argument's kind.
    if (x.is_null() || y.is_null()) return x.is_null() && y.is_null();
    if (x.is_array() || x.is_object() || y.is_array() || y.is_object()) {
      return std::unexpected(fail("error calling eq: non-comparable type"));
    }
    // Numbers compare as doubles, so 1 and 1.0 are equal. Other mixed kinds, such as "1" and 1,
    // are an error rather than false.
    if (x.is_number() && y.is_number()) return x.get<double>() == y.get<double>();
    if (kindName(x) != kindName(y)) return std::unexpected(fail("error calling eq: incompatible types for comparison"));
    return x == y;
  }

  base::Result<Value> index(const std::vector<Value>& args, const TemplateError& fail) {
    Value current = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      if (current.record != nullptr) return std::unexpected(fail("error calling index: can't index the page record"));
      const api::Json& json = *current.json;
      const api::Json& key = *args[i].json;
      if (json.is_null()) return Value{};
      if (json.is_array()) {
        // Each further argument indexes one level. On a three-element list, index .L 2 gives the
        // third element, 2.5 is rejected as not whole, and 3 is out of range. A missing object key
        // gives null, and indexing null gives null.
        if (!key.is_number() || std::trunc(key.get<double>()) != key.get<double>()) {
          return std::unexpected(fail("error calling index: cannot index a list with {}", kindName(key)));
        }
        const double at = key.get<double>();
        if (at < 0 || at >= static_cast<double>(json.size())) {
          return std::unexpected(fail("error calling index: index out of range: {}", printed(args[i])));
        }
        current = Value::At(json[static_cast<size_t>(at)], current.hold);
      } else if (json.is_object()) {
        if (!key.is_string())
          return std::unexpected(fail("error calling index: cannot index an object with {}", kindName(key)));
        const auto it = json.find(key.get<std::string>());
        current = it == json.end() ? Value{} : Value::At(*it, current.hold);
      } else {
        return std::unexpected(fail("error calling index: can't index item of type {}", kindName(json)));
      }
    }
    return current;
  }

  const std::string& name_;
  const PageData& page_;
  Value root_;
  std::string out_;
};

}  // namespace

// The three passes must run in this order: items, then the tree, then the escaping that fills each
// action's escape.
base::Result<PageTemplate> PageTemplate::Parse(std::string name, std::string_view text) {
  auto items = cutItems(name, text);
  if (!items) return std::unexpected(items.error());
  auto nodes = TreeParser(name, *items).Parse();
  if (!nodes) return std::unexpected(nodes.error());
  auto end = Escaper(name).Walk(*nodes, Context{});
  if (!end) return std::unexpected(end.error());
  // Text left open at the end, such as an unclosed tag, comment or script, is an error reported at
  // the last item's line.
  if (end->state != State::Text) {
    const int line = items->empty() ? 1 : items->back().line;
    return std::unexpected(TemplateError(name, line)("the template ends inside a tag, comment, script or style"));
  }
  PageTemplate parsed;
  parsed.name_ = std::move(name);
  // The tree is held behind a shared pointer, so copies of a PageTemplate share one tree. Execute
  // only reads it.
  auto root = std::make_shared<Node>();
  root->body = std::move(*nodes);
  parsed.root_ = std::move(root);
  return parsed;
}

base::Result<std::string> PageTemplate::Execute(const PageData& page) const {
  Runner runner(name_, page);
  // The dot starts as the page record, the same value "$" gives, so ".Data" and "$.Data" agree at
  // the top level.
  Value dot;
  dot.record = &page;
  if (auto ran = runner.Run(root_->body, dot); !ran) return std::unexpected(ran.error());
  return std::move(runner.output());
}

}  // namespace printer
