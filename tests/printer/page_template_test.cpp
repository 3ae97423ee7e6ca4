// The watermark page templates, one case per rule of page_template.h: each
// template runs on page 2 of a 3-page label with the given data.

#include "printer/page_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json.h"

namespace {

using printer::PageData;
using printer::PageTemplate;

// One template run: want is compared whole for Output and as a prefix of the error text otherwise,
// and outcome says whether the fault must come from Parse or from Execute.
struct Case {
  std::string rule;
  std::string text;
  std::string data;  // JSON; "" for none
  std::string want;  // the output, or the start of the error's text
  enum Outcome { Output, ParseError, RunError } outcome = Output;
};

// Parses under the name "userContent", which is why every error starts "template:
// userContent:<line>:", then runs the template on page 2 of 3. The flags tell the caller which
// stage was reached: parsed stays false when Parse fails, ran stays false when Execute fails, and
// the returned text is either the output or that stage's error message. With no data, Data is left
// as constructed, which the cases treat as null.
std::string run(const Case& test, bool& parsed, bool& ran) {
  parsed = ran = false;
  auto tmpl = PageTemplate::Parse("userContent", test.text);
  if (!tmpl) return tmpl.error().message();
  parsed = true;
  PageData page;
  page.PageNum = 2;
  page.Total = 3;
  // The parse result is dereferenced directly, so each case's data must be valid JSON.
  if (!test.data.empty()) page.Data = *api::ParseJSON(test.data);
  auto out = tmpl->Execute(page);
  if (!out) return out.error().message();
  ran = true;
  return *out;
}

TEST(PageTemplate, EveryRuleOfTheSubset) {
  // Expected outputs pin the escaping: text is HTML-escaped, "+" becomes &#43; and a double quote
  // &#34;, NUL becomes U+FFFD, 2.0 prints as 2, and lists or objects print as JSON that is then
  // escaped. In href or src, script, mail, file and non-image data addresses become "#ZgotmplZ",
  // while web, relative and image data addresses pass escaped. Two actions in one href are checked
  // as one address. Ranging an object visits values in key order, so b:2, a:1, c:3 gives 1,2,3.
  // Actions in scripts, styles, unquoted, event or srcset attributes and comments fail at parse
  // time.
  const std::vector<Case> cases = {
      // values
      {"page fields", "P{{.PageNum}}/{{.Total}}", "", "P2/3"},
      {"a text is escaped as text", "{{.Data.name}}", R"({"name":"<b>B</b> & 'x'"})",
       "&lt;b&gt;B&lt;/b&gt; &amp; &#39;x&#39;"},
      {"plus and quote", "{{.Data}}", R"("a+b\"c")", "a&#43;b&#34;c"},
      {"NUL", "{{.Data}}", R"("a\u0000b")",
       "a\xEF\xBF\xBD"
       "b"},
      {"key chain", "{{.Data.a.b}}", R"({"a":{"b":1.5}})", "1.5"},
      {"whole numbers", "{{.Data.n}} {{.Data.m}}", R"({"n":1000000,"m":2.0})", "1000000 2"},
      {"huge numbers", "{{.Data}}", "1e21", "1e&#43;21"},
      {"missing key", "[{{.Data.missing}}]", R"({"a":1})", "[]"},
      {"through null", "[{{.Data.a.b.c}}]", R"({"a":null})", "[]"},
      {"no data", "[{{.Data.x.y}}]", "", "[]"},
      {"key of a text", "{{.Data.s.x}}", R"({"s":"t"})",
       "template: userContent:1: can't evaluate field x in type string", Case::RunError},
      {"unknown field of the page", "{{.Foo}}", "",
       "template: userContent:1: can't evaluate field Foo in type printer.PageData", Case::RunError},
      {"root", "{{with .Data}}{{.name}} of {{$.Total}}{{end}}", R"({"name":"Ann"})", "Ann of 3"},
      {"literals", R"({{"a\"b"}} {{`r\n`}} {{-7}} {{2.5}} {{true}})", "", "a&#34;b r\\n -7 2.5 true"},
      {"lists and objects print as JSON", "{{.Data}}", R"({"a":[1,"<"]})", R"({&#34;a&#34;:[1,&#34;\u003c&#34;]})"},
      // functions
      {"eq by value", "{{eq .Data.n 2}} {{eq .PageNum 1 3 2}} {{eq .Data.s `a`}}", R"({"n":2.0,"s":"a"})",
       "true true true"},
      {"ne", "{{ne .Data.s \"a\"}} {{ne .PageNum 3}}", R"({"s":"a"})", "false true"},
      {"null equals only null", "{{eq .Data.none nil}} {{eq .Data.none \"x\"}}", "{}", "true false"},
      {"text against number", "{{eq .Data.s 1}}", R"({"s":"1"})",
       "template: userContent:1: error calling eq: incompatible types for comparison", Case::RunError},
      {"lists do not compare", "{{eq .Data 1}}", "[1]",
       "template: userContent:1: error calling eq: non-comparable type", Case::RunError},
      {"index of a list", "{{index .Data 1}}", R"(["a","b"])", "b"},
      {"index of an object", "[{{index .Data \"k\"}}][{{index .Data \"none\"}}]", R"({"k":"v"})", "[v][]"},
      {"index in depth", "{{index .Data \"a\" 0}}", R"({"a":["x"]})", "x"},
      {"index out of range", "{{index .Data 5}}", "[1]",
       "template: userContent:1: error calling index: index out of range: 5", Case::RunError},
      {"index of null", "[{{index .Data 0}}]", "", "[]"},
      {"call with a key chain", "{{(index .Data 0).name}}", R"([{"name":"n"}])", "n"},
      {"call as an argument", "{{if eq (index .Data 0) \"x\"}}yes{{end}}", R"(["x"])", "yes"},
      // control
      {"if else if else", "{{if eq .PageNum 1}}first{{else if eq .PageNum 2}}second{{else}}other{{end}}", "", "second"},
      {"with", "{{with .Data.who}}by {{.}}{{else}}nobody{{end}}", R"({"who":"Bo"})", "by Bo"},
      {"with else", "{{with .Data}}has{{else}}none{{end}}", "", "none"},
      {"range a list", "{{range .Data}}[{{.}}]{{end}}", R"([1,"a",true])", "[1][a][true]"},
      {"range an object by key", "{{range .Data}}{{.}},{{end}}", R"({"b":2,"a":1,"c":3})", "1,2,3,"},
      {"range else", "{{range .Data}}x{{else}}empty{{end}}", "[]", "empty"},
      {"range null", "{{range .Data}}x{{else}}empty{{end}}", "", "empty"},
      {"range a text", "{{range .Data}}x{{end}}", R"("abc")",
       "template: userContent:1: range can't iterate over string", Case::RunError},
      // truth
      {"false", "{{if .Data}}T{{else}}F{{end}}", "false", "F"},
      {"zero", "{{if .Data}}T{{else}}F{{end}}", "0", "F"},
      {"empty text", "{{if .Data}}T{{else}}F{{end}}", R"("")", "F"},
      {"null", "{{if .Data}}T{{else}}F{{end}}", "", "F"},
      {"empty list", "{{if .Data}}T{{else}}F{{end}}", "[]", "F"},
      {"empty object", "{{if .Data}}T{{else}}F{{end}}", "{}", "F"},
      {"true", "{{if .Data}}T{{else}}F{{end}}", "true", "T"},
      {"a number", "{{if .Data}}T{{else}}F{{end}}", "-0.5", "T"},
      {"a text", "{{if .Data}}T{{else}}F{{end}}", R"("0")", "T"},
      {"a list", "{{if .Data}}T{{else}}F{{end}}", "[0]", "T"},
      {"an object", "{{if .Data}}T{{else}}F{{end}}", R"({"a":0})", "T"},
      // syntax
      {"trim markers", "a  {{- .PageNum -}}  b", "", "a2b"},
      {"a dash without a blank is a number", "{{-3}}", "", "-3"},
      {"comments", "x{{/* note {{ */}}y {{- /* trimmed */ -}} z", "", "xyz"},
      // escaping by place
      {"quoted attribute", R"(<div title="{{.Data}}" class='{{.Data}}'>)", R"("\"><script>")",
       R"(<div title="&#34;&gt;&lt;script&gt;" class='&#34;&gt;&lt;script&gt;'>)"},
      {"script address", R"(<a href="{{.Data}}">x</a>)", R"x("javascript:alert(1)")x", R"(<a href="#ZgotmplZ">x</a>)"},
      {"script address, any case, blanks", R"(<img src="{{.Data}}">)", R"x(" JavaScript:alert(1)")x",
       R"(<img src="#ZgotmplZ">)"},
      {"mail address", R"(<a href="{{.Data}}">)", R"("mailto:a@b.test")", R"(<a href="#ZgotmplZ">)"},
      {"file address", R"(<img src="{{.Data}}">)", R"("file:///etc/passwd")", R"(<img src="#ZgotmplZ">)"},
      {"web address", R"(<img src="{{.Data}}">)", R"("https://x.test/a b?q=1&r=2")",
       R"(<img src="https://x.test/a%20b?q=1&amp;r=2">)"},
      {"relative address", R"(<a href="{{.Data}}">)", R"("/labels/a.pdf#p2")", R"(<a href="/labels/a.pdf#p2">)"},
      {"picture data", R"(<img src="{{.Data}}">)", R"("data:image/png;base64,iV+B/=")",
       R"(<img src="data:image/png;base64,iV&#43;B/=">)"},
      {"other data", R"(<img src="{{.Data}}">)", R"("data:text/html,<b>")", R"(<img src="#ZgotmplZ">)"},
      {"after literal text", R"(<a href="/shop/{{.Data}}">)", R"("a b:c")", R"(<a href="/shop/a%20b:c">)"},
      {"in the query", R"(<a href="https://x.test/?q={{.Data}}">)", R"("a&b c/d")",
       R"(<a href="https://x.test/?q=a%26b%20c%2Fd">)"},
      {"two actions both start the address", R"(<a href="{{.Data.a}}{{.Data.b}}">)",
       R"x({"a":"javascript","b":":alert(1)"})x", R"(<a href="javascript#ZgotmplZ">)"},
      {"a script element without actions", "<script>var a = 1;</script><b>{{.PageNum}}</b>", "",
       "<script>var a = 1;</script><b>2</b>"},
      {"inside script", "<script>var x = {{.Data}};</script>", "1", "template: userContent:1: action inside <script>",
       Case::ParseError},
      {"inside style", "<STYLE>p { color: {{.Data}} }</STYLE>", "1", "template: userContent:1: action inside <style>",
       Case::ParseError},
      {"unquoted attribute", "<div class={{.Data}}>", "1",
       "template: userContent:1: action in an unquoted attribute value", Case::ParseError},
      {"among a tag's names", "<div {{.Data}}>", "1", "template: userContent:1: action inside a tag outside a quoted",
       Case::ParseError},
      {"event attribute", R"(<a onclick="{{.Data}}">)", "1",
       "template: userContent:1: action inside a script or style attribute (onclick)", Case::ParseError},
      {"style attribute", R"(<p style="color: {{.Data}}">)", "1",
       "template: userContent:1: action inside a script or style attribute (style)", Case::ParseError},
      {"srcset", R"(<img srcset="{{.Data}}">)", "1", "template: userContent:1: action inside a srcset attribute",
       Case::ParseError},
      {"HTML comment", "<!-- {{.Data}} -->", "1", "template: userContent:1: action inside an HTML comment",
       Case::ParseError},
      {"branches end apart", R"({{if .Data}}<a href="{{else}}<b>{{end}}">)", "1",
       "template: userContent:1: {{if}} branches end in different contexts", Case::ParseError},
      {"range body ends apart", R"({{range .Data}}<a title="{{end}}">)", "1",
       "template: userContent:1: on range loop re-entry", Case::ParseError},
      {"ends inside a tag", "<div title=\"{{.PageNum}}", "", "template: userContent:1: the template ends inside a tag",
       Case::ParseError},
      // outside the subset and broken templates
      {"pipelines", "{{.Data | printf}}", "", "template: userContent:1: pipelines are not supported", Case::ParseError},
      {"other functions", "{{printf \"%d\" 1}}", "", "template: userContent:1: function \"printf\" not defined",
       Case::ParseError},
      {"variables", "{{$x := 1}}", "", "template: userContent:1: variables other than $ are not supported",
       Case::ParseError},
      {"define", "{{define \"x\"}}{{end}}", "", "template: userContent:1: define is not supported", Case::ParseError},
      {"template", "{{template \"x\"}}", "", "template: userContent:1: template is not supported", Case::ParseError},
      {"break", "{{range .Data}}{{break}}{{end}}", "", "template: userContent:1: break is not supported",
       Case::ParseError},
      {"unclosed if", "{{if .Data}}x", "", "template: userContent:1: unexpected EOF", Case::ParseError},
      {"stray end", "x{{end}}", "", "template: userContent:1: unexpected {{end}}", Case::ParseError},
      {"else if after with", "{{with .Data}}{{else if .Data}}{{end}}", "",
       "template: userContent:1: else if outside an if", Case::ParseError},
      {"unclosed action", "{{.PageNum", "", "template: userContent:1: unclosed action", Case::ParseError},
      {"empty action", "{{ }}", "", "template: userContent:1: missing value for command", Case::ParseError},
      {"argument to a value", "{{.Data 1}}", "", "template: userContent:1: can't give argument to non-function",
       Case::ParseError},
      {"too few arguments", "{{eq .Data}}", "", "template: userContent:1: wrong number of args for eq: got 1",
       Case::ParseError},
      {"bad number", "{{12abc}}", "", "template: userContent:1: bad number syntax", Case::ParseError},
      {"the line of the fault", "a\nb\n{{nope}}", "", "template: userContent:3: function \"nope\" not defined",
       Case::ParseError},
  };
  // Each case is traced with its rule and template text, so a failure names the case.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule + ": " + test.text);
    bool parsed = false;
    bool ran = false;
    const std::string got = run(test, parsed, ran);
    // Output requires the run to have finished, ParseError requires Parse itself to fail, and
    // RunError requires a template that parsed but failed while running. A case listed under the
    // wrong outcome therefore fails even when its text matches.
    switch (test.outcome) {
      case Case::Output:
        EXPECT_TRUE(ran) << got;
        EXPECT_EQ(got, test.want);
        break;
      case Case::ParseError:
        EXPECT_FALSE(parsed);
        EXPECT_TRUE(got.starts_with(test.want)) << got;
        break;
      case Case::RunError:
        EXPECT_TRUE(parsed && !ran) << got;
        EXPECT_TRUE(got.starts_with(test.want)) << got;
        break;
    }
  }
}

// Seventy nested ifs go past the limit of 64, and the error must name that limit.
TEST(PageTemplate, NestingAndOutputAreBounded) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "{{if 1}}";
  deep += "x";
  for (int i = 0; i < 70; ++i) deep += "{{end}}";
  auto tooDeep = PageTemplate::Parse("userContent", deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().message().find("nesting deeper than 64"), std::string::npos) << tooDeep.error().message();

  // A hundred nested calls in parentheses are refused too; only the failure is checked, not its
  // message.
  std::string parens = "{{eq ";
  for (int i = 0; i < 100; ++i) parens += "(eq ";
  auto tooDeepCall = PageTemplate::Parse("userContent", parens + "1 1" + std::string(100, ')') + " true}}");
  ASSERT_FALSE(tooDeepCall);

  // Ranges within ranges multiply: the run stops at the output limit.
  auto wide = PageTemplate::Parse("userContent",
                                  "{{range .Data}}{{range $.Data}}{{range $.Data}}{{$.Data}}{{end}}{{end}}{{end}}");
  ASSERT_TRUE(wide) << wide.error().message();
  PageData page;
  page.Data = api::Json::array();
  // With 200 elements the three ranges reach the innermost action 200 × 200 × 200 = 8,000,000
  // times, each printing the whole list as JSON, so the run must stop with an error rather than
  // build that output.
  for (int i = 0; i < 200; ++i) page.Data.push_back(i);
  auto out = wide->Execute(page);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("output larger than"), std::string::npos) << out.error().message();
}

}  // namespace
