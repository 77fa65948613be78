/*
 * Checks the text encodings, digests, random bytes and UTF-8 helpers against fixed tables. Valid
 * input is encoded and, for base64, decoded again; malformed input must give an empty result, not
 * a partial one. The UTF-8 cases fix how broken bytes are counted and replaced.
 */
#include "util/encoding.hpp"

#include <gtest/gtest.h>

#include "util/crypto.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace velmora::util {
namespace {

// RFC 4648 test vectors.
TEST(Encoding, Vectors) {
  struct Case {
    std::string_view in, b64, b64url, b32;
  };
  // The last row yields the digits on which the two base64 alphabets differ: "+/" against "-_".
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "MY"},
      {"fo", "Zm8=", "Zm8", "MZXQ"},
      {"foo", "Zm9v", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
      {"\xfb\xff", "+/8=", "-_8", "7P7Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64Std(c.in), c.b64);
    EXPECT_EQ(base64URL(c.in), c.b64url);
    EXPECT_EQ(base32Std(c.in), c.b32);
    EXPECT_EQ(decodeBase64Std(c.b64), std::string(c.in));
    EXPECT_EQ(decodeBase64URL(c.b64url), std::string(c.in));
  }
  EXPECT_EQ(base32Lower("foobar"), "mzxw6ytboi");
  EXPECT_FALSE(decodeBase64URL("Zh"));  // non-zero leftover bits
  // One digit holds six bits, too few for a byte.
  EXPECT_FALSE(decodeBase64URL("Z"));
  // The standard form needs its full padding, "Zg==".
  EXPECT_FALSE(decodeBase64Std("Zg="));
  // "+" belongs to the standard alphabet only.
  EXPECT_FALSE(decodeBase64URL("Zm9v+"));
  EXPECT_EQ(hexLower("\x01\xab"), "01ab");
  // Upper case digits are read, though hexLower writes lower case.
  EXPECT_EQ(decodeHex("01AB"), std::string("\x01\xab"));
  EXPECT_FALSE(decodeHex("0g"));
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hexLower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hexLower(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_EQ(randomBytes(10).size(), 10u);
  // Two equal draws of 128 random bits are too unlikely to disturb the test.
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

TEST(Utf8, CountsInvalidBytesAsCharacters) {
  struct Case {
    std::string_view in;
    std::size_t runes;
    bool valid;
  };
  // Each byte that is not part of a valid sequence counts as one character. "a" with two bytes of
  // a cut-off sequence gives 1 + 2 = 3; an encoded surrogate gives 3, and a value above U+10FFFF
  // gives 4.
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"äöü", 3, true},
      {"😀x", 2, true},
      {"\xff", 1, false},
      {"a\xe2\x82", 3, false},
      {"\xed\xa0\x80", 3, false},
      {"\xf4\x90\x80\x80", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(runeCount(c.in), c.runes);
    EXPECT_EQ(validUtf8(c.in), c.valid);
  }
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\uFFFDz");
  // The limit counts characters: two of them are four bytes here.
  EXPECT_EQ(prefixRunes("äöü", 2), "äö");
}

}  // namespace
}  // namespace velmora::util
