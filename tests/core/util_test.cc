#include <gtest/gtest.h>

#include "util/coding.h"
#include "util/unicode.h"

namespace flowsieve {
namespace {

TEST(Varint, EncodesShortestFormAndDecodesBack) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_varint(&out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(varint_length(c.value), int(c.bytes.size()));
    uint64_t decoded = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data());
    ASSERT_TRUE(decode_varint(p, p + out.size(), &decoded));
    EXPECT_EQ(decoded, c.value);
  }
}

TEST(Varint, RefusesTruncatedAndOversizedNumbers) {
  const std::string cases[] = {
      "",                                          // nothing
      "\x80",                                      // continuation past the end
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02",  // tenth byte too large for 64 bits
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01",
  };
  for (const std::string& c : cases) {
    uint64_t v;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.data());
    EXPECT_FALSE(decode_varint(p, p + c.size(), &v)) << c.size();
  }
}

TEST(UnicodeLower, MatchesPythonStrLower) {
  // Expected values are what Python's str.lower() gives.
  const std::pair<std::string, std::string> cases[] = {
      {"SESSION", "session"},
      {"HostPair", "hostpair"},
      {"\xc4\xb0", "i\xcc\x87"},                      // U+0130 becomes two code points
      {"\xe2\x84\xaa", "k"},                          // KELVIN SIGN
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x82"},       // final sigma after a letter
      {"\xce\xa3", "\xcf\x83"},                       // lone sigma is not final
      {"\xce\x91\xce\xa3\xce\x91", "\xce\xb1\xcf\x83\xce\xb1"},  // sigma inside a word
      {"\xce\x91.\xce\xa3", "\xce\xb1.\xcf\x82"},     // '.' is case-ignorable
      {"\xc3\x84pfel", "\xc3\xa4pfel"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},       // DESERET CAPITAL LONG I
      {"json", "json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

TEST(UnicodeLower, LowersOnlyAsciiInInvalidUtf8) {
  EXPECT_EQ(unicode_lower("AB\xff\xc3"), "ab\xff\xc3");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("trace"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x84\xaa"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x84"));          // cut short
}

}  // namespace
}  // namespace flowsieve
