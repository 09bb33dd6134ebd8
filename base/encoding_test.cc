/*
 * Checks the base64, base64url and hexadecimal codecs from two sides. Round trips cover many
 * lengths, but would still pass if an encoder and its decoder shared one mistake. Fixed texts
 * therefore pin the alphabets and the padding, and malformed inputs pin what each decoder must
 * refuse.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    auto std = base64Decode(base64Encode(data));
    ASSERT_TRUE(std);
    EXPECT_EQ(toString(*std), data);
    auto url = base64URLDecode(base64URLEncode(data));
    ASSERT_TRUE(url);
    EXPECT_EQ(toString(*url), data);
    // Growing the data after the checks makes the first pass test empty input and the last 39
    // bytes. Cut to a byte, the values run 250, 31, 68 and so on, with a zero at n = 14 (768), so
    // bytes above 127 and embedded zeros are covered.
    data += static_cast<char>(n * 37 + 250);
  }
}

TEST(Base64Test, KnownTexts) {
  // These bytes split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  EXPECT_EQ(base64Encode(std::string_view("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64URLEncode(std::string_view("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64Encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64URLEncode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64Test, RefusesMalformedText) {
  struct Case {
    const char* text;
    bool std;  // standard alphabet with padding, else base64url raw
  } cases[] = {
      {"Zg", true},                          // padding required
      {"Zg=", true},                         // short padding
      {"Zg===", true},                       // too much padding
      {"Z===", true},                        // one sextet
      {"Zm8=Zg==", true},                    // data after padding
      {"-_-_", true},                        // url alphabet
      {"Zm9v YmFy", true}, {"Zg==", false},  // no padding in raw url
      {"+/+/", false},                       // std alphabet
      {"Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.std ? base64Decode(c.text).has_value() : base64URLDecode(c.text).has_value());
  }
}

TEST(Base64Test, SkipsLineBreaks) {
  auto b = base64Decode("Zm9v\r\nYmFy");
  ASSERT_TRUE(b);
  EXPECT_EQ(toString(*b), "foobar");
}

TEST(HexTest, EncodesAndDecodes) {
  Bytes b{0x00, 0xab, 0x1f};
  EXPECT_EQ(hexEncode(b), "00ab1f");
  EXPECT_EQ(hexEncode(b, true), "00AB1F");
  EXPECT_EQ(*hexDecode("00AB1f"), b);
  // An odd number of digits cannot form whole bytes.
  EXPECT_FALSE(hexDecode("0"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace qm
