/*
 * Steps through byte strings as UTF-8, one sequence at a time, to check, repair, trim or shorten
 * them. maximal_subpart measures how far the bytes at an index follow a legal sequence, and
 * utf8_sequence_length turns that into a full length or 0. Validation, repair and trimming all
 * advance by that length, while utf8_prefix only counts bytes that are not continuations. The
 * functions taking an index read there unchecked, so it must lie inside the view.
 */
#include "base/utf8.hpp"

namespace mirval {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes of an ill-formed sequence at bytes[i] form one maximal subpart (at least 1).
std::size_t maximal_subpart(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t need = 0;
  // Bounds for the second byte alone, narrowed below for four leads: E0 and F0 would otherwise
  // admit overlong forms, ED surrogates, F4 values above U+10FFFF. ED A0 80 thus stops after one
  // byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[i + n]);
    if (k == 0 ? (c < lo || c > hi) : !is_continuation(c)) break;
    ++n;
  }
  return n;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (n == 1) return byte(i);
  // Keeps the lead's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, giving 0x2, then 0x82,
  // then 0x20AC.
  char32_t cp = byte(i) & (0xFFu >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) return 1;
  const std::size_t n = maximal_subpart(bytes, i);
  // A cut-off sequence has a subpart shorter than its lead promises: E2 82 at the end measures 2
  // against 3, so the answer is 0.
  const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return lead >= 0xC2 && lead <= 0xF4 && n == want ? n : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size()) {
      const std::size_t n = utf8_sequence_length(bytes, run);
      if (n == 0) break;
      run += n;
    }
    out.append(bytes, i, run - i);
    if (run == bytes.size()) break;
    out += kReplacement;
    // Moves on by at least one byte, so the loop ends.
    i = run + maximal_subpart(bytes, run);
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = utf8_sequence_length(text, begin);
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t n = utf8_sequence_length(text, start);
    // The length must reach exactly to `end`, or stray continuation bytes would be trimmed too. It
    // also keeps a length of 0 away from decode_at.
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Cuts before the next character's first byte, so the last one kept stays whole: C3 A9 61 with
    // count 1 gives C3 A9.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace mirval
