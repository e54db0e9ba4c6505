// UTF-8 text helpers: validation and Python-compatible lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace flowsieve {

// Whether text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The full Unicode lower-case mapping of text, exactly as Python's str.lower()
// gives it (including the final-sigma rule). Text that is not valid UTF-8 has
// only its ASCII letters lowered.
std::string unicode_lower(std::string_view text);

}  // namespace flowsieve
