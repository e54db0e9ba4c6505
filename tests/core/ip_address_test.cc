#include <gtest/gtest.h>

#include "packet/ip_address.h"

namespace flowsieve {
namespace {

TEST(IpText, CanonicalForms) {
  // Input text (any valid form) -> canonical text.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // only the mapped range uses dotted form
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},  // equal runs: the first
  };
  for (const auto& [in, want] : cases) {
    std::optional<IpAddress> a = parse_ip_address(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(ip_text(*a), want) << in;
  }
}

TEST(IpParse, RefusesAnythingButPlainAddresses) {
  const std::string bad[] = {
      "", " 10.0.0.1", "10.0.0.1 ", "010.0.0.1", "10.0.0.256", "10.0.0", "10.0.0.1.1",
      "10.0.0.0/8", "1.2.3.04", "localhost", "1::2::3", ":::", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8:9", "1:2:3:4::5:6:7:8",  // "::" must stand for at least one group
      "12345::", "::g", "1:", ":1", "[::1]", "fe80::1%eth0", "::ffff:1.2.3.04",
      "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5",
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_ip_address(text)) << text;
}

TEST(IpParse, AcceptsEveryRfc4291Form) {
  const std::string good[] = {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6::8", "1::8", "::2:3:4:5:6:7:8",
                              "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4", "ABCD:ef01::", "0.0.0.0",
                              "255.255.255.255"};
  for (const std::string& text : good) EXPECT_TRUE(parse_ip_address(text)) << text;
}

TEST(IpAddress, OrdersNumericallyWithinFamilyAndV4FirstAcross) {
  auto a = [](const char* t) { return *parse_ip_address(t); };
  EXPECT_LT(a("9.0.0.1"), a("10.0.0.1"));
  EXPECT_LT(a("255.255.255.255"), a("::"));
  EXPECT_LT(a("2001:db8::1"), a("2001:db8::2"));
  EXPECT_NE(a("10.0.0.1"), a("::ffff:10.0.0.1"));
}

}  // namespace
}  // namespace flowsieve
