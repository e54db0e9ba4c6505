/*
 * Converts addresses between their byte and text forms and widens IPv4 to the 16-byte stored form.
 * Formatting appends to the caller's string, so existing content is kept, and the family alone
 * picks the IPv4 or IPv6 writer. Parsing goes the other way: a colon anywhere in the text selects
 * the IPv6 parser, which hands a dotted tail to the IPv4 one. The parsers report failure by
 * returning false, possibly after writing part of their output, so the bytes count only on
 * success.
 */
#include "packet/ip_address.h"

#include <charconv>

namespace flowsieve {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_decimal(std::string* out, unsigned value) {
  // Room for eight digits; the result of to_chars is not checked, and callers pass single bytes,
  // so three are enough.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

void append_v4(std::string* out, const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (i) out->push_back('.');
    append_decimal(out, p[i]);
  }
}

void append_hex_group(std::string* out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nibble = (group >> shift) & 0xF;
    // The shift == 0 case makes a zero group print as "0"; 0x0db8 prints as "db8".
    if (nibble || started || shift == 0) {
      out->push_back(kHex[nibble]);
      started = true;
    }
  }
}

void append_v6(std::string* out, const uint8_t* p) {
  if (is_ipv4_mapped(p)) {
    out->append("::ffff:");
    append_v4(out, p + 12);
    return;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(p[2 * i] << 8 | p[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A lone zero group stays "0". In 2001:db8:0:0:1:0:0:1 both runs have length 2, so the first
    // wins and the text is 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out->append("::");
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // The group right after the run needs no colon, as "::" already ends in one. Without a run the
    // sum is -1, which matches no index.
    if (i > 0 && i != best_start + best_len) out->push_back(':');
    append_hex_group(out, groups[i]);
  }
}

// Parses exactly four dotted decimal numbers 0..255 without leading zeros.
bool parse_v4(std::string_view text, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less; a fourth digit then fails the check for
    // a dot or the end.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + unsigned(text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    out[part++] = uint8_t(value);
    if (part == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups before "::" collect in head and those after it in tail, because the size of the gap is
// known only once the whole text is read.
bool parse_v6(std::string_view text, uint8_t* out) {
  uint16_t head[8], tail[8];
  int head_n = 0, tail_n = 0;
  bool compressed = false;
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    // Bare "::" has to return here, since the loop rejects an empty piece.
    if (i == text.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (true) {
    uint16_t* groups = compressed ? tail : head;
    int& n = compressed ? tail_n : head_n;
    // A dotted IPv4 tail fills the last two groups.
    size_t colon = text.find(':', i);
    std::string_view piece = text.substr(i, colon == std::string_view::npos ? colon : colon - i);
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      // The group count is checked before storing, which also keeps the writes inside the
      // eight-element arrays.
      if (!parse_v4(piece, v4) || head_n + tail_n + 2 > 8) return false;
      groups[n++] = uint16_t(v4[0] << 8 | v4[1]);
      groups[n++] = uint16_t(v4[2] << 8 | v4[3]);
      break;
    }
    // Four digits at most, so value fits 16 bits. An empty piece comes from input such as "1:::2".
    if (piece.empty() || piece.size() > 4 || head_n + tail_n >= 8) return false;
    unsigned value = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + unsigned(h);
    }
    groups[n++] = uint16_t(value);
    if (colon == std::string_view::npos) break;
    i = colon + 1;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      // Text may end in "::", as in "fe80::", leaving tail empty.
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  int total = head_n + tail_n;
  // "::" stands for at least one zero group.
  if (compressed ? total > 7 : total != 8) return false;
  std::memset(out, 0, 16);
  for (int k = 0; k < head_n; ++k) {
    out[2 * k] = uint8_t(head[k] >> 8);
    out[2 * k + 1] = uint8_t(head[k]);
  }
  for (int k = 0; k < tail_n; ++k) {
    // Tail groups are right-aligned: for "fe80::1:2" tail_n is 2, so they land in groups 6 and 7,
    // and the memset leaves groups 1 to 5 zero.
    int g = 8 - tail_n + k;
    out[2 * g] = uint8_t(tail[k] >> 8);
    out[2 * g + 1] = uint8_t(tail[k]);
  }
  return true;
}

}  // namespace

std::array<uint8_t, 16> IpAddress::mapped16() const {
  // An IPv6 address already inside the mapped range passes through unchanged, so its result equals
  // that of the matching IPv4 address and from_mapped16 turns both into IPv4.
  if (!is_v4()) return bytes;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), kIpv4MappedPrefix.data(), kIpv4MappedPrefix.size());
  std::memcpy(out.data() + kIpv4MappedPrefix.size(), bytes.data(), 4);
  return out;
}

void append_ip_text(std::string* out, const IpAddress& address) {
  if (address.is_v4()) {
    append_v4(out, address.bytes.data());
  } else {
    append_v6(out, address.bytes.data());
  }
}

std::string ip_text(const IpAddress& address) {
  std::string out;
  append_ip_text(&out, address);
  return out;
}

void append_mac_text(std::string* out, const MacAddress& mac) {
  for (uint8_t b : mac.bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 0xF]);
  }
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  uint8_t bytes[16];
  if (text.find(':') == std::string_view::npos) {
    if (!parse_v4(text, bytes)) return std::nullopt;
    return IpAddress::v4(bytes);
  }
  if (!parse_v6(text, bytes)) return std::nullopt;
  return IpAddress::v6(bytes);
}

}  // namespace flowsieve
