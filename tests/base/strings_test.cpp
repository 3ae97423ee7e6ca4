#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, EscapeHTMLShowsMarkupAsItsCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"Đã kết nối", "Đã kết nối"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {R"(a & "b" 'c')", "a &amp; &#34;b&#34; &#39;c&#39;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EscapeHTML(c.text), c.escaped) << c.text;
}

}  // namespace
