// Small text utilities for messages: strict UTF-8 decoding, quoting of raw
// values, Unicode white-space trimming, decimal parsing, and the exponent form
// of a double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorix_core::text {

// Decodes strict UTF-8 into code points; nothing when the bytes are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// The value between double quotes as UTF-8, with quotes, backslashes and
// unprintable characters escaped (\" \\ \t \r \n \0, else \u{hex}).
std::string quoted(const std::u32string& value);

// The text without leading and trailing Unicode White_Space.
std::u32string trim(std::u32string_view text);

// An optional single "+" and one or more decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(const std::u32string& text);

// Exponent form of a double: the shortest round-trip mantissa with one digit
// before the point, then "e" and the plain decimal exponent (1e-10, 2.5e3,
// 1e0, 0e0); "inf", "-inf" and "NaN" for the non-finite values.
std::string exponent_text(double value);

}  // namespace quorix_core::text
