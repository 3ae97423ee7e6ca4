#include "base/strings.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

TEST(Strings, FormatBytesInBinaryUnitsWithTwoDecimals) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {int64_t{1073741824} * 5 / 2, "2.50 GB"},
      {2147483648, "2.00 GB"},  // an adapter reporting -2147483648, taken as positive
      {17179869184, "16.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 40, "5.00 TB"},
      {int64_t{1} << 50, "1.00 PB"},
      {int64_t{1} << 62, "4.00 EB"},
      {std::numeric_limits<int64_t>::max(), "8.00 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base::FormatBytes(bytes), text) << bytes;
}

}  // namespace
