/*
 * Checks the hashing, hex and random helpers: SHA-256 digests shown as unpadded URL-safe Base64 or
 * hex, hex-text recognition, and that UUIDs and random bytes come back well formed and distinct.
 */
#include "base/crypto.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

TEST(Crypto, PkceChallengeOfTheKnownVerifier) {
  // The verifier/challenge pair published with the PKCE method S256.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(base::Base64RawURL(base::Sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base::HexEncode(base::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HexTextIsDigitsOfEitherCase) {
  const struct {
    const char* text;
    bool hex;
  } cases[] = {{"", true}, {"0123456789abcdef", true}, {"ABCDEF", true}, {"aBc9", true},
               {"abg", false}, {"12 34", false}, {"0x12", false}, {"-1", false}};
  // The empty string counts as hex, while a space, a sign or a 0x prefix makes text not hex.
  for (const auto& c : cases) EXPECT_EQ(base::IsHexText(c.text), c.hex) << c.text;
}

TEST(Crypto, RandomBytesAndUuidsDiffer) {
  // The version digit must be 4 and the variant digit one of 8, 9, a or b, all lower case.
  const std::regex uuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto uuid = base::NewUUID();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(std::regex_match(*uuid, uuidForm)) << *uuid;
    seen.insert(*uuid);
  }
  // All 50 in the set means no UUID repeated.
  EXPECT_EQ(seen.size(), 50u);
  auto a = base::RandomBytes(32);
  auto b = base::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
