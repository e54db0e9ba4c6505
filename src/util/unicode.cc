/*
 * Validation and lower-casing share one strict decoder, so they agree on which text is valid.
 * Lower-casing decodes the whole text before mapping anything, because the form of a sigma depends
 * on the characters on both sides of it. Each code point is then mapped and encoded again.
 */
#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace flowsieve {
namespace {

struct CaseMapping {
  uint32_t from, to;
};
struct CodeRange {
  uint32_t first, last;
};

#include "util/unicode_case_data.inc"

constexpr uint32_t kCapitalSigma = 0x3A3;
constexpr uint32_t kSmallSigma = 0x3C3;
constexpr uint32_t kFinalSigma = 0x3C2;
constexpr uint32_t kCapitalIWithDot = 0x130;

// The table must be sorted and free of overlaps: only the last range starting at or before cp can
// then hold it. With ranges 10-20 and 30-40, 25 leads back to 10-20 and fails against its end.
template <size_t N>
bool in_ranges(const CodeRange (&table)[N], uint32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](uint32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

uint32_t lower_one(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // This search needs the mappings sorted by their from value.
  auto it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), cp,
                             [](const CaseMapping& m, uint32_t v) { return m.from < v; });
  return (it != std::end(kLowerMappings) && it->from == cp) ? it->to : cp;
}

// Decodes text into code points; false when it is not valid UTF-8.
bool decode_utf8(std::string_view text, std::vector<uint32_t>* out) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = uint8_t(text[i]);
    uint32_t cp;
    int extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Lead bytes C0 and C1 are refused because they could only spell values below 0x80.
      cp = b & 0x1F;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // The loop keeps i below the size, so this subtraction cannot wrap.
    if (text.size() - i - 1 < size_t(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t c = uint8_t(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by the number of continuation bytes, this catches overlong forms the lead byte lets
    // through, such as E0 80 80, which decodes to 0.
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (out) out->push_back(cp);
    i += size_t(extra) + 1;
  }
  return true;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// A capital sigma becomes final when a cased letter precedes it and none
// follows it, case-ignorable characters being skipped on both sides.
bool is_final_sigma(const std::vector<uint32_t>& cps, size_t i) {
  size_t j = i;
  while (j > 0 && in_ranges(kCaseIgnorable, cps[j - 1])) --j;
  // A sigma with no cased letter before it, such as one standing alone, is not final.
  if (j == 0 || !in_ranges(kCased, cps[j - 1])) return false;
  size_t k = i + 1;
  while (k < cps.size() && in_ranges(kCaseIgnorable, cps[k])) ++k;
  return k == cps.size() || !in_ranges(kCased, cps[k]);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return decode_utf8(text, nullptr); }

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<uint32_t> cps;
  if (!decode_utf8(text, &cps)) {
    for (char c : text) out.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    return out;
  }
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t cp = cps[i];
    if (cp == kCapitalIWithDot) {
      // One code point becomes two here, and two bytes of input become three, so the output can
      // outgrow the reserved size.
      append_utf8(&out, 'i');
      append_utf8(&out, 0x307);
    } else if (cp == kCapitalSigma) {
      append_utf8(&out, is_final_sigma(cps, i) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(&out, lower_one(cp));
    }
  }
  return out;
}

}  // namespace flowsieve
