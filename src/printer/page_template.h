#pragma once

// The user templates of watermark pages: a small part of the double-brace
// HTML template language, every value escaped for the place in the HTML
// where it lands. A template is parsed once and run once per label page.
//
// Rules (anything else fails to parse: "template: <name>:<line>: <why>"):
//
//   syntax      {{ action }}; "{{- " trims the white space before the action, " -}}" the white
//               space after it (the dash needs a blank beside it); {{/* comment */}}, also with
//               the trim markers ({{- /* c */ -}})
//   values      .                the current value (the page record at the start)
//               $                the page record, wherever the dot has moved
//               .PageNum .Total  the page number (from 1) and the label's page count
//               .Data            the page's data (null when there is none)
//               .Data.k.m $.Data.k   key chains: an object's key; a missing key, or any key of
//                                null, gives null; a key of a text, number, truth value or list,
//                                and a field the page record lacks, fail when run
//               "text" `raw` 12 -1.5 true false nil       literals
//               (eq .a "x")      a call in parentheses as an argument, optionally followed by a
//                                key chain: (index .Data 0).name
//   functions   eq a b [c ...]   a equals b (or c, ...): numbers by value, texts and truth values
//                                exactly, null equals only null; a text against a number or a
//                                truth value, and any list or object, fail when run
//               ne a b           not eq
//               index x k [...]  element k (a whole number in range, else a failure) of a list,
//                                key k (a text) of an object (null when missing); null gives null
//   control     {{if p}} .. {{else if p}} .. {{else}} .. {{end}}
//               {{with p}} .. {{else}} .. {{end}}     the dot is p inside, when p is true
//               {{range p}} .. {{else}} .. {{end}}    the dot is each element of a list, each
//                                value of an object (keys in byte order); else when it is empty
//                                or null; a text, number or truth value fails when run
//   truth       false, 0, "", null, [] and {} are false; everything else is true
//   printing    null prints nothing; numbers in their shortest form (3, 1.5, 1e+21); true and
//               false; lists, objects and the page record as JSON
//   escaping    text and quoted attribute values: & < > " ' + NUL become &amp; &lt; &gt; &#34;
//               &#39; &#43; U+FFFD
//               URL attributes (href, src, action, formaction, poster, cite, background, data,
//               codebase, icon, longdesc, manifest, profile, usemap, xmlns): at the start of the
//               value, anything with a scheme other than http, https or data:image/ becomes
//               "#ZgotmplZ"; then characters outside URLs are %-escaped (after a literal "?" or
//               "#" all but the unreserved ones), then the HTML escaping above
//   refused     an action inside <script> or <style>, an HTML comment, a style, on* or srcset
//               attribute, an unquoted attribute value, or among a tag's names; if/with
//               branches or a range body that end elsewhere in the HTML than their other branch
//               or their start; a template that ends outside text; nesting deeper than 64;
//               pipelines "|", variables other than $, define, template, block, break, continue
//               and every other function
//   limits      the output of one run is at most kMaxTemplateOutput bytes

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/fields.h"
#include "base/error.h"

namespace printer {

// What a template sees for one page of the label.
struct PageData {
  int64_t PageNum = 0;  // from 1
  int64_t Total = 0;    // the label's page count
  api::Json Data;       // null when there is none
};

inline constexpr size_t kMaxTemplateOutput = 16 * 1024 * 1024;

class PageTemplate {
 public:
  struct Node;

  static base::Result<PageTemplate> Parse(std::string name, std::string_view text);
  base::Result<std::string> Execute(const PageData& page) const;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace printer
