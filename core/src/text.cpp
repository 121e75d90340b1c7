/*
 * Small text helpers for messages. decode_utf8 strictly turns bytes into code points, quoted shows
 * such code points back as an escaped UTF-8 literal with is_printable and append_utf8, trim strips
 * Unicode White_Space, parse_unsigned reads a decimal count, and exponent_text writes a double in
 * a compact scientific form. No helper keeps any state.
 */
#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace quorix_core::text {

namespace {

// Writes one code point as UTF-8 in one to four bytes, chosen by size. For example, 0xE9 takes the
// two-byte branch: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters shown escaped: controls, separators other than the space,
// invisible format characters, private use and noncharacters.
bool is_printable(char32_t c) {
  // Controls are rejected first. The white-space test then rejects every separator except the
  // plain space.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c != 0x20 && is_white_space(c)) return false;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) {
    return false;
  }
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  // The mask looks only at the low 16 bits, so this matches the last two code points of every
  // plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE0FFF)) return false;
  return true;
}

}  // namespace

// The lead byte's high bits give the number of continuation bytes, its payload bits and the
// smallest code point that length may encode. A lone continuation byte or any other lead fails at
// once. Empty input gives an empty string.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The last continuation byte, at i + extra, must exist.
    if (i + extra >= bytes.size()) return std::nullopt;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // Overlong forms fail because they decode below the minimum. For example, C0 80 decodes to 0,
    // which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string quoted(const std::u32string& value) {
  std::string out = "\"";
  for (char32_t c : value) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        }
    }
  }
  out += '"';
  return out;
}

std::u32string trim(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

// Only one leading + is accepted, and "" and "+" both fail. Each digit is folded in with overflow
// checks, so 18446744073709551615 parses and one more fails instead of wrapping.
std::optional<std::uint64_t> parse_unsigned(const std::u32string& text) {
  std::size_t i = (!text.empty() && text[0] == U'+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, std::uint64_t{c - U'0'}, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::string exponent_text(double value) {
  // Non-finite values are named here, before to_chars, which would spell them in its own way.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with 64 bytes
  // to_chars writes the mantissa, 'e', a sign and at least two exponent digits.
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  // Keeps the mantissa and only a minus sign, then strips leading exponent zeros but keeps the
  // last digit: 1e+00 gives 1e0, 2.5e+03 gives 2.5e3, and 1e-10 stays 1e-10.
  std::string out(text.substr(0, e));
  out += 'e';
  std::size_t k = e + 1;
  if (text[k] == '-') out += '-';
  if (text[k] == '-' || text[k] == '+') ++k;
  while (k + 1 < text.size() && text[k] == '0') ++k;
  out.append(text.substr(k));
  return out;
}

}  // namespace quorix_core::text
