// Base64 of plug-in states: round trips of every length class, the strict
// decoding rules and their two error texts.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/errors.hpp"

namespace qm {
namespace {

TEST(Base64, RoundTripsEveryRemainderAndEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The lengths cover all three remainders modulo 3, so no padding, two signs and one sign each
  // occur.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    const std::string bytes = all.substr(0, n);
    const std::string text = base64_encode(bytes);
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
  EXPECT_EQ(base64_encode("QMV1"), "UU1WMQ==");
  // The bits 111110 111111 1111(00) are 62, 63 and 60, which reaches the two characters of the
  // alphabet that are no letters or digits.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, DecodingSkipsForeignCharactersAndRefusesBadPadding) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused with `error`
    const char* error;
  };
  // Blanks and newlines do not count towards the groups of four, but an equals sign too few, too
  // many or too early is refused.
  const Case cases[] = {
      {"UU1WMQ==", "QMV1", nullptr},
      {"UU1W\nMQ==", "QMV1", nullptr},
      {" UU1W MQ== ", "QMV1", nullptr},
      {"", "", nullptr},
      {"UU1WMQ=", nullptr, "Incorrect padding"},
      {"UU1WMQ", nullptr, "Incorrect padding"},
      {"UU1=WMQ=", nullptr, "Invalid base64-encoded string"},
      {"UU1WM===", nullptr, "Invalid base64-encoded string"},
  };
  for (const Case& c : cases) {
    if (c.bytes != nullptr) {
      EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
      continue;
    }
    try {
      base64_decode(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm
