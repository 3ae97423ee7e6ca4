/*
 * Checks both Base64 forms and the SHA-256 hex digest: the URL alphabet without padding, the
 * standard padded form both ways, and which malformed inputs decoding rejects, with what message.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/digest.h"

namespace {

TEST(Base64, RawURLUsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // Lengths one to four show padding dropped: one byte gives two characters, two bytes give three.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // '+' and '/' in the standard alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base::Base64RawURL(c.bytes), c.encoded) << c.encoded;
}

TEST(Base64, EncodesAndDecodesStandardPaddedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xd8\xff\x00", 4), "/9j/AA=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), encoded);
    auto decoded = base::Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
  EXPECT_EQ(*base::Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are ignored
  // Rejected for missing padding, excess padding, data after padding, a character outside the
  // standard alphabet, or a length not a multiple of four.
  for (const char* bad : {"Zg", "Z===", "Zg==Zg==", "Zm9v!", "Zm-v", "Zm9vY"}) {
    auto decoded = base::Base64Decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().message().starts_with("illegal base64 data at input byte ")) << bad;
  }
}

TEST(Digest, SHA256InLowerCaseHex) {
  EXPECT_EQ(base::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input still gives a full 64-digit digest.
  EXPECT_EQ(base::SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
