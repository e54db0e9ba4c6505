// The address text parser, fed arbitrary text, and the address text form,
// fed arbitrary address bytes.
//
// Whatever parses must print as a text that parses back to the same address
// and prints the same again. The C library's inet_pton accepts the same
// texts (dotted decimal without leading zeros; RFC 4291 IPv6 with one "::"
// for at least one zero group and an optional dotted tail), so it serves as
// a second opinion on every text without a NUL byte.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "packet/ip_address.h"

using namespace flowsieve;

namespace {

void check_round_trip(const IpAddress& a) {
  std::string text = ip_text(a);
  std::optional<IpAddress> back = parse_ip_address(text);
  FUZZ_CHECK(back && *back == a);
  FUZZ_CHECK(ip_text(*back) == text);
  std::string appended = "x";
  append_ip_text(&appended, a);
  FUZZ_CHECK(appended == "x" + text);
  // The stored 16-byte form: IPv6 as is, IPv4 in the mapped range.
  std::array<uint8_t, 16> stored = a.mapped16();
  if (a.is_v4()) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    FUZZ_CHECK(std::memcmp(stored.data(), kPrefix, 12) == 0);
    FUZZ_CHECK(std::memcmp(stored.data() + 12, a.bytes.data(), 4) == 0);
    for (size_t i = 4; i < 16; ++i) FUZZ_CHECK(a.bytes[i] == 0);
  } else {
    FUZZ_CHECK(stored == a.bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<IpAddress> parsed = parse_ip_address(text);
  if (parsed) {
    check_round_trip(*parsed);
    FUZZ_CHECK(parsed->is_v4() == (text.find(':') == std::string_view::npos));
  }

  if (text.find('\0') == std::string_view::npos) {
    std::string c_text(text);
    uint8_t out[16];
    bool v6 = text.find(':') != std::string_view::npos;
    int ok = inet_pton(v6 ? AF_INET6 : AF_INET, c_text.c_str(), out);
    FUZZ_CHECK((ok == 1) == parsed.has_value());
    if (parsed) FUZZ_CHECK(std::memcmp(out, parsed->bytes.data(), v6 ? 16 : 4) == 0);
  }

  // Every address prints as a text that parses back to it.
  if (size >= 4) check_round_trip(IpAddress::v4(data));
  if (size >= 16) check_round_trip(IpAddress::v6(data));
  return 0;
}
